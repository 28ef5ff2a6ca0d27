#include "decode/byte_filters.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

std::string shuffle_damage(const unsigned *values, size_t count)
{
    return count > 0 && values[0] == 0 ? "its shuffle filter records elements of 0 bytes" : "";
}

// Gathers element i from byte k of every plane; 4- and 8-byte elements in
// one pass of whole words, which the compiler vectorises.
template <typename Word>
static void unshuffle_words(const unsigned char *shuffled, size_t count, unsigned char *elements)
{
    for (size_t i = 0; i < count; i++) {
        Word word = 0;
        for (size_t k = 0; k < sizeof(Word); k++)
            word |= static_cast<Word>(shuffled[k * count + i]) << (8 * k);
        memcpy(elements + i * sizeof(Word), &word, sizeof(Word));
    }
}

// As the library does it: a single element or byte is not shuffled at all.
void unshuffle(const unsigned char *shuffled, size_t bytes, size_t element_bytes,
               unsigned char *elements)
{
    const size_t count = bytes / element_bytes;
    if (element_bytes <= 1 || count <= 1) {
        memcpy(elements, shuffled, bytes);
        return;
    }
    if (element_bytes == 4) {
        unshuffle_words<uint32_t>(shuffled, count, elements);
    } else if (element_bytes == 8) {
        unshuffle_words<uint64_t>(shuffled, count, elements);
    } else {
        for (size_t k = 0; k < element_bytes; k++) {
            const unsigned char *plane = shuffled + k * count;
            for (size_t i = 0; i < count; i++)
                elements[i * element_bytes + k] = plane[i];
        }
    }
    const size_t whole = count * element_bytes;
    memcpy(elements + whole, shuffled + whole, bytes - whole);
}

// The library's Fletcher-32: 16-bit words, the first byte high, an odd last
// byte as a word of its own; sums folded to 16 bits every 360 words, before
// they can overflow.
static uint32_t fletcher32(const unsigned char *data, size_t bytes)
{
    uint32_t sum1 = 0, sum2 = 0;
    const auto fold = [&] {
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    };
    for (size_t words = bytes / 2; words > 0;) {
        const size_t run = std::min<size_t>(words, 360);
        words -= run;
        for (size_t k = 0; k < run; k++, data += 2) {
            sum1 += static_cast<uint32_t>(data[0]) << 8 | data[1];
            sum2 += sum1;
        }
        fold();
    }
    if (bytes % 2 != 0) {
        sum1 += static_cast<uint32_t>(data[0]) << 8;
        sum2 += sum1;
        fold();
    }
    fold();
    return sum2 << 16 | sum1;
}

// The library also takes the checksum with the bytes of each half swapped,
// as its releases before 1.6.3 wrote it on little-endian machines.
std::string fletcher_checked(const unsigned char *data, size_t bytes)
{
    if (bytes < 4)
        return "it is too short to hold its checksum";
    const size_t body = bytes - 4;
    const uint32_t stored = static_cast<uint32_t>(data[body]) |
                            static_cast<uint32_t>(data[body + 1]) << 8 |
                            static_cast<uint32_t>(data[body + 2]) << 16 |
                            static_cast<uint32_t>(data[body + 3]) << 24;
    const uint32_t sum = fletcher32(data, body);
    const uint32_t swapped = (sum & 0x00ff00ffu) << 8 | (sum & 0xff00ff00u) >> 8;
    return stored == sum || stored == swapped ? "" : "its Fletcher-32 checksum does not match its data";
}
