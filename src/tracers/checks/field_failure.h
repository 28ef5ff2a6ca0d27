// Why a field that the HDF5 library could not open can't be read, found
// from what the snapshot file holds.
#pragma once

#include <cstddef>

#include <hdf5.h>

#include "format/file_bytes.h"

// Writes into `cause` a short clause a user understands: the file holds no
// object of that name (with the nearest names it does hold in its root
// group, or the group where it holds such a dataset), the name is a group
// or a datatype, a link that leads nowhere, or the root group can't be read
// (then nothing more of the file is walked). Each group of the file (`bytes`,
// the library's file `file_number`) has its names checked before the
// library lists them. The library's calls here are quiet; on the main
// thread, as every call of the library.
void field_failure_cause(hid_t file, const MappedFile &bytes, unsigned long file_number,
                         const char *field, char *cause, size_t cause_bytes);
