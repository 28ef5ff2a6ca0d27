// The first bytes of an HDF5 file, read by the program itself: where its
// superblock stands, where the file declares that it ends, and whether a
// writer marked it open.
#pragma once

#include <cstdint>

struct Superblock {
    int64_t offset = -1;  // where it starts; -1 where the file has no HDF5 signature
    // The end of the file that it declares, counted from the start of the
    // file as the library counts it; 0 where it can't be read or is undefined.
    uint64_t declared_end = 0;
    bool end_undefined = false;  // the end-of-file address is the undefined one
    // Versions 2 and 3: a writer has the file open, or was stopped before it
    // closed it (the library then refuses the file until `h5clear -s`).
    bool marked_open = false;
    int offset_bytes = 0, length_bytes = 0;  // the widths of its addresses and lengths
};

// The superblock of the file of `file_bytes` open at `fd`; `*error` is the
// errno of a read that failed, else 0.
Superblock read_superblock(int fd, uint64_t file_bytes, int *error);
