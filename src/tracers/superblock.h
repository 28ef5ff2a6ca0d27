// The first bytes of an HDF5 file, read by the program itself: where its
// superblock stands and where the file declares that it ends.
#pragma once

#include <cstdint>

// Where the superblock starts in the file of `file_bytes` open at `fd`, or
// -1 where the file has no HDF5 signature or can't be read (`*error`: the
// errno of the read that failed, else 0).
int64_t superblock_offset(int fd, uint64_t file_bytes, int *error);

// The end of the file that the superblock at `superblock` declares: its
// end-of-file address, which counts from the start of the file, a user block
// before the superblock included. 0 where it can't be read (`*error`: the
// errno of the read that failed, else 0) or is undefined.
uint64_t declared_end(int fd, uint64_t superblock, int *error);
