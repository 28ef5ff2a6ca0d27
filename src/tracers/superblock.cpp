#include "superblock.h"

#include <cstring>

#include "exact_read.h"

namespace {

// The file's signature; the superblock stands at 0 or after a user block of
// 512, 1024, 2048, ... bytes.
constexpr unsigned char HDF5_SIGNATURE[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Whether all `count` bytes were read; a failed read's errno in `*error`.
bool read_exactly(int fd, void *bytes, size_t count, uint64_t offset, int *error)
{
    const int status = read_fully(fd, bytes, count, offset);
    if (status > 0)
        *error = status;
    return status == 0;
}

uint64_t little_endian(const unsigned char *bytes, int width)
{
    uint64_t value = 0;
    for (int k = width - 1; k >= 0; k--)
        value = value << 8 | bytes[k];
    return value;
}

}  // namespace

int64_t superblock_offset(int fd, uint64_t file_bytes, int *error)
{
    *error = 0;
    unsigned char signature[sizeof HDF5_SIGNATURE];
    for (uint64_t offset = 0; offset + sizeof signature <= file_bytes && *error == 0;
         offset = offset == 0 ? 512 : offset * 2)
        if (read_exactly(fd, signature, sizeof signature, offset, error) &&
            memcmp(signature, HDF5_SIGNATURE, sizeof signature) == 0)
            return static_cast<int64_t>(offset);
    return -1;
}

uint64_t declared_end(int fd, uint64_t superblock, int *error)
{
    *error = 0;
    unsigned char head[96];
    if (!read_exactly(fd, head, 16, superblock, error))
        return 0;
    const int version = head[8];
    int offset_bytes = 0;
    uint64_t addresses = 0;  // where the base address stands
    if (version == 0 || version == 1) {
        offset_bytes = head[13];
        addresses = version == 0 ? 24 : 28;
    } else if (version == 2 || version == 3) {
        offset_bytes = head[9];
        addresses = 12;
    } else {
        return 0;
    }
    if (offset_bytes != 2 && offset_bytes != 4 && offset_bytes != 8)
        return 0;
    // Base address, then one address (free space or superblock extension),
    // then the end-of-file address. The base address is the user block's
    // size, already counted in the end-of-file address.
    if (!read_exactly(fd, head, 3 * static_cast<size_t>(offset_bytes), superblock + addresses,
                      error))
        return 0;
    const uint64_t end = little_endian(head + 2 * offset_bytes, offset_bytes);
    const uint64_t undefined = offset_bytes == 8 ? UINT64_MAX : (uint64_t{1} << (8 * offset_bytes)) - 1;
    return end == undefined ? 0 : end;
}

