// Checks what the library would trust of a field before anything of it is
// read, by the program or the library: a damaged value there would have the
// library read past its buffers, or undo chunks by a parameter the file
// does not mean.
#pragma once

#include <hdf5.h>

#include "checks/storage_check.h"

// Fails the read with a located report unless the field's element type
// holds its bits inside its elements, and, chunked, each filter records the
// parameters that a writer takes from that type and those chunks.
void check_parameters(hid_t dataset, const StoredField &stored, const char *file_name,
                      const char *field);

// Where the library reads a field whose chunks the program mapped: fails
// the read unless every chunk that skips all of its filters holds the
// chunk's elements whole (the library would read past it).
void check_unfiltered_chunks(hid_t dataset, const StoredField &stored, const char *file_name,
                             const char *field);
