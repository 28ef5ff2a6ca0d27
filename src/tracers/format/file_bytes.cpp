/*
 * Reads byte ranges of an open file and decodes what they hold. A range is refused unless, moved
 * by the base, it ends by the declared end; the bytes read can then be checked against their
 * trailing checksum and taken apart as little-endian numbers. No state is kept between calls.
 */
#include "format/file_bytes.h"

#include "format/exact_read.h"

namespace {

uint32_t rotate(uint32_t x, int k) { return x << k | x >> (32 - k); }

}  // namespace

bool inside(const MappedFile &file, uint64_t at, uint64_t bytes)
{
    uint64_t start = 0, end = 0;
    // Both sums are tested for wrapping, since a damaged address near 2^64 would otherwise come
    // out small and pass.
    return !__builtin_add_overflow(file.base, at, &start) &&
           !__builtin_add_overflow(start, bytes, &end) && end <= file.declared_end;
}

bool read_at(const MappedFile &file, uint64_t at, size_t bytes, std::vector<unsigned char> *out)
{
    if (!inside(file, at, bytes))
        return false;
    // Sized only once the range is known to fit, so a damaged length can't ask for more memory
    // than the file declares.
    out->resize(bytes);
    return read_fully(file.fd, out->data(), bytes, file.base + at) == 0;
}

uint64_t little_endian(const unsigned char *bytes, int width)
{
    uint64_t value = 0;
    for (int k = width - 1; k >= 0; k--)
        value = value << 8 | bytes[k];
    return value;
}

bool undefined(uint64_t address, int width)
{
    // Width 8 stands apart because shifting a 64-bit value by 64 is undefined.
    return address == (width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1);
}

uint32_t lookup3_checksum(const unsigned char *data, size_t bytes)
{
    uint32_t a = 0xdeadbeef + static_cast<uint32_t>(bytes), b = a, c = a;
    const auto word = [&](size_t at, size_t available) {
        uint32_t value = 0;
        for (size_t k = 0; k < 4 && k < available; k++)
            value |= static_cast<uint32_t>(data[at + k]) << (8 * k);
        return value;
    };
    size_t at = 0;
    // Strictly more than 12, so that the last 1 to 12 bytes are left for the final mix: 24 bytes
    // take one round here.
    for (; bytes - at > 12; at += 12) {
        a += word(at, 4);
        b += word(at + 4, 4);
        c += word(at + 8, 4);
        a -= c, a ^= rotate(c, 4), c += b;
        b -= a, b ^= rotate(a, 6), a += c;
        c -= b, c ^= rotate(b, 8), b += a;
        a -= c, a ^= rotate(c, 16), c += b;
        b -= a, b ^= rotate(a, 19), a += c;
        c -= b, c ^= rotate(b, 4), b += a;
    }
    const size_t left = bytes - at;
    if (left == 0)
        return c;
    a += word(at, left);
    b += left > 4 ? word(at + 4, left - 4) : 0;
    c += left > 8 ? word(at + 8, left - 8) : 0;
    c ^= b, c -= rotate(b, 14);
    a ^= c, a -= rotate(c, 11);
    b ^= a, b -= rotate(a, 25);
    c ^= b, c -= rotate(b, 16);
    a ^= c, a -= rotate(c, 4);
    b ^= a, b -= rotate(a, 14);
    c ^= b, c -= rotate(b, 24);
    return c;
}

bool checksum_holds(const std::vector<unsigned char> &block)
{
    return block.size() >= 4 &&
           lookup3_checksum(block.data(), block.size() - 4) ==
               little_endian(&block[block.size() - 4], 4);
}
