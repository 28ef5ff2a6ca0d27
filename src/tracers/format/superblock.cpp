#include "format/superblock.h"

#include <cstring>

#include "format/exact_read.h"
#include "format/file_bytes.h"

namespace {

// The file's signature; the superblock stands at 0 or after a user block of
// 512, 1024, 2048, ... bytes.
constexpr unsigned char HDF5_SIGNATURE[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// The file consistency flags of versions 2 and 3 that the library refuses
// a reader: open for writing, open for writing single-writer/multiple-reader.
constexpr unsigned char OPEN_FOR_WRITING = 0x01 | 0x04;

// Whether all `count` bytes were read; a failed read's errno in `*error`.
bool read_bytes(int fd, void *bytes, size_t count, uint64_t offset, int *error)
{
    const int status = read_fully(fd, bytes, count, offset);
    if (status > 0)
        *error = status;
    return status == 0;
}

int64_t find_signature(int fd, uint64_t file_bytes, int *error)
{
    unsigned char signature[sizeof HDF5_SIGNATURE];
    for (uint64_t offset = 0; offset + sizeof signature <= file_bytes && *error == 0;
         offset = offset == 0 ? 512 : offset * 2)
        if (read_bytes(fd, signature, sizeof signature, offset, error) &&
            memcmp(signature, HDF5_SIGNATURE, sizeof signature) == 0)
            return static_cast<int64_t>(offset);
    return -1;
}

// Reads the end-of-file address and the flags of the superblock at
// `superblock.offset`.
void read_end(int fd, Superblock &superblock, int *error)
{
    const auto at = static_cast<uint64_t>(superblock.offset);
    unsigned char head[24];
    if (!read_bytes(fd, head, 16, at, error))
        return;
    const int version = head[8];
    int offset_bytes = 0;
    uint64_t addresses = 0;  // where the base address stands
    if (version == 0 || version == 1) {
        offset_bytes = head[13];
        superblock.length_bytes = head[14];
        addresses = version == 0 ? 24 : 28;
    } else if (version == 2 || version == 3) {
        offset_bytes = head[9];
        superblock.length_bytes = head[10];
        addresses = 12;
        superblock.marked_open = (head[11] & OPEN_FOR_WRITING) != 0;
    } else {
        return;
    }
    if (offset_bytes != 2 && offset_bytes != 4 && offset_bytes != 8)
        return;
    superblock.offset_bytes = offset_bytes;
    // Base address, then one address (free space or superblock extension),
    // then the end-of-file address.
    if (!read_bytes(fd, head, 3 * static_cast<size_t>(offset_bytes), at + addresses, error))
        return;
    const uint64_t base = little_endian(head, offset_bytes);
    const uint64_t end = little_endian(head + 2 * offset_bytes, offset_bytes);
    if (undefined(end, offset_bytes)) {
        superblock.end_undefined = true;
        return;
    }
    // The library takes the superblock's place for the base address where
    // they differ (a user block added or taken away after the file was
    // written, as h5jam and h5unjam do), and moves the end with it: the end
    // counts from the start of the file, the user block included.
    uint64_t moved = 0;
    if (!__builtin_add_overflow(end, at, &moved) && moved >= base)
        superblock.declared_end = moved - base;
}

}  // namespace

Superblock read_superblock(int fd, uint64_t file_bytes, int *error)
{
    *error = 0;
    Superblock superblock;
    superblock.offset = find_signature(fd, file_bytes, error);
    if (superblock.offset >= 0)
        read_end(fd, superblock, error);
    return superblock;
}
