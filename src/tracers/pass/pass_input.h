// What a pass is given: the open snapshot file, the page size of the table
// it fills, and the reader's check that the file is still whole.
#pragma once

#include <cstdint>

#include <hdf5.h>

#include "format/file_bytes.h"

// The tables lie on huge pages of this size, and the workers' spans of
// them end on their boundaries, so that no two workers fault in one page.
constexpr uint64_t HUGE_PAGE_BYTES = uint64_t{2} << 20;

// An open snapshot file: the library's handle, and a descriptor of the
// program's own with the size of the file as this rank sees it.
struct SnapshotFile {
    const char *name;
    hid_t file;
    int fd;
    uint64_t bytes;
    uint64_t declared_end;  // the end of the file that its superblock declares
    uint64_t base;          // where the superblock lies: after the user block
    unsigned long number;   // the library's number for the file, which its objects carry
    int offset_bytes, length_bytes;  // the widths of the file's addresses and lengths
};

// The file as the program reads its bytes itself.
inline MappedFile bytes_of(const SnapshotFile &file)
{
    return {file.fd, file.base, file.declared_end, file.offset_bytes, file.length_bytes};
}

// The reader's check, on the main thread, that the file still holds every
// byte that it declares; a report naming `field` where it does not.
using WholeCheck = void (*)(const SnapshotFile &file, const char *field);
