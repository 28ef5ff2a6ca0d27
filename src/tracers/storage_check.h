// Checks that a field's entries are numbers that the file really stores,
// before any of them is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

// Checks the first n entries of an open dataset (of chunks, those that hold
// the `count` entries from `first` on, this task's share); ends the run with
// a located report naming the file and the field unless they are numbers
// that the file stores, or that the library fills with the writer's own fill
// value. Returns the size of a stored element.
size_t check_contents(hid_t dataset, const char *file_name, const char *field, uint64_t n,
                      uint64_t first, uint64_t count);
