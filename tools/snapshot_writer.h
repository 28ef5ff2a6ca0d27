// Writing of tracer snapshot files, for sample data and test fixtures.
#pragma once

#include <cstdint>
#include <string>

#include <hdf5.h>

enum class Layout { Contiguous, Chunked, Compact };

// Ends the process with a message on standard error unless `ok` holds.
void require(bool ok, const std::string &what);

// Latest format: the newest object headers, indexes and messages HDF5 writes.
hid_t create_snapshot(const std::string &path, bool latest_format = false);

// Writes `count` values as a one-dimensional dataset `name` in the root group,
// stored as `file_type`; chunked datasets are shuffled and deflated; compact
// ones (at most 64 KiB) live in their object header.
void write_dataset(hid_t file, const char *name, hid_t file_type, const float *values,
                   uint64_t count, Layout layout, uint64_t chunk_entries = 1 << 18);
