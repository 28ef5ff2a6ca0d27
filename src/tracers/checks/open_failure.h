// Why a snapshot file that the HDF5 library could not open can't be read,
// found from the system and from the file's own first bytes.
#pragma once

#include <cstddef>

// Writes into `cause` a short clause a user understands ("it is a
// directory", ...), or the general words where no cause is found.
void open_failure_cause(const char *file_name, char *cause, size_t cause_bytes);

// Whether a descriptor of this very process has the file open for writing
// (h5py's File in mode 'r+', say): what it wrote may not be in the file
// yet, and an HDF5 library that holds it open would share it with the read.
bool held_for_writing_here(const char *file_name);

// The clause for such a file.
inline constexpr const char *HELD_HERE_CAUSE =
    "this process holds it open for writing (an h5py File in mode 'r+', 'a' or 'w'?): "
    "close it before reading it";
