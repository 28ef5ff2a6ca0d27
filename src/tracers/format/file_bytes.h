// The ground floor of the program's own reading of a file: its bytes read
// with their bounds checked against the end the file declares, its
// little-endian numbers and undefined addresses, and the checksum of the
// format's newer structures. Every structure above reads the file through
// these. On the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the program reads of a file itself: where it is open, where its
// addresses count from, where it ends, and the widths of its addresses and
// lengths.
struct MappedFile {
    int fd;
    uint64_t base, declared_end;
    int offset_bytes, length_bytes;
};

// Whether `bytes` bytes at address `at` of the file (counted from its base)
// lie whole inside the end that the file declares.
bool inside(const MappedFile &file, uint64_t at, uint64_t bytes);

// Reads `bytes` bytes at address `at` of the file (counted from its base),
// which must lie whole inside the end that the file declares.
bool read_at(const MappedFile &file, uint64_t at, size_t bytes, std::vector<unsigned char> *out);

uint64_t little_endian(const unsigned char *bytes, int width);

// Whether `address` of `width` bytes is the undefined one (all bits set).
bool undefined(uint64_t address, int width);

// Bob Jenkins' lookup3 hash of `bytes` bytes, with an initial value of 0:
// the checksum of the format's newer structures.
uint32_t lookup3_checksum(const unsigned char *data, size_t bytes);

// Whether `block` ends in the checksum of the rest of it.
bool checksum_holds(const std::vector<unsigned char> &block);
