// Why a snapshot file that the HDF5 library could not open can't be read,
// found from the system and from the file's own first bytes.
#pragma once

#include <cstddef>

// Writes into `cause` a short clause a user understands ("it is a
// directory", ...), or the general words where no cause is found.
void open_failure_cause(const char *file_name, char *cause, size_t cause_bytes);
