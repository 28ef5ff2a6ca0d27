#include "checks/storage_check.h"

#include <algorithm>
#include <cinttypes>

#include "base/read_failure.h"
#include "base/hdf5_handle.h"
#include "checks/library_guard.h"
#include "format/chunk_map.h"

namespace {

// A contiguous or compact dataset must store every byte of the entries read:
// the library would read storage that was never written as the fill value,
// and read a stored extent larger than the data past the data's end.
void check_contiguous_storage(hid_t dataset, const char *file_name, const char *field,
                              uint64_t n, size_t element_bytes, bool library_fills)
{
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    Require(GUARDED("measuring", file_name, field, H5Dget_space_status(dataset, &status)) >= 0,
           "Can't get the storage of dataset \"%s\" in snapshot file \"%s\"", field, file_name);
    // A writer may mean its own fill value for data it never wrote.
    if (status == H5D_SPACE_STATUS_NOT_ALLOCATED && library_fills)
        return;
    Require(status != H5D_SPACE_STATUS_NOT_ALLOCATED,
           "Dataset \"%s\" in snapshot file \"%s\" was never written: it has no storage and no "
           "fill value of its own", field, file_name);

    const uint64_t stored = GUARDED("measuring", file_name, field, H5Dget_storage_size(dataset));
    uint64_t needed = 0;
    const bool fits = !__builtin_mul_overflow(n, uint64_t{element_bytes}, &needed);
    Require(fits && stored >= needed,
           "Dataset \"%s\" in snapshot file \"%s\" stores %" PRIu64 " bytes, fewer than the %"
           PRIu64 " entries of %zu bytes to read: the file is damaged or incomplete",
           field, file_name, stored, n, element_bytes);
}

// The program's own map of the chunks that hold the `count` entries from
// `first` on, where it knows the index's form and every chunk is stored.
void map_share(const FieldBytes &bytes, const char *file_name, const char *field, uint64_t first,
               uint64_t count, StoredField *stored)
{
    const uint64_t chunk_entries = stored->chunk_entries;
    const uint64_t first_chunk = first / chunk_entries;
    const uint64_t chunks = (first + count - 1) / chunk_entries - first_chunk + 1;
    const char *damage = nullptr;
    stored->mapped = map_chunks(bytes.file, bytes.header, chunk_entries, stored->element_bytes,
                                first_chunk, chunks, &stored->places, &damage);
    Require(damage == nullptr, "Dataset \"%s\" in snapshot file \"%s\" has a damaged chunk index, "
           "in its %s: the file is damaged", field, file_name, damage);
}

// Every chunk that holds one of the `count` entries from `first` on must be
// stored, unless the library fills unwritten chunks with the writer's value;
// records the stored size of each, or, where a chunk that the library fills
// is missing, none.
void check_chunks(hid_t dataset, hid_t properties, const char *file_name, const char *field,
                  uint64_t first, uint64_t count, const FieldBytes *bytes, StoredField *stored)
{
    hsize_t chunk_entries = 0;
    Require(H5Pget_chunk(properties, 1, &chunk_entries) == 1 && chunk_entries > 0,
           "Dataset \"%s\" in snapshot file \"%s\" has a damaged chunk layout", field, file_name);
    stored->chunk_entries = chunk_entries;
    if (count == 0)
        return;
    if (bytes != nullptr)
        map_share(*bytes, file_name, field, first, count, stored);

    // A direct lookup per chunk (the library's chunk info queries walk the
    // whole index each time), all under one guard: a lookup takes well under
    // a microsecond. A missing chunk fails the lookup, so the lookups are
    // quiet and a failure is asked again, for its cause.
    const uint64_t end = first + count;
    for (hsize_t offset = first - first % chunk_entries;; offset += chunk_entries) {
        bool missing = false;
        H5E_BEGIN_TRY
        {
            arm_library_guard(__func__, __FILE__, __LINE__, "measuring", file_name, field);
            for (;; offset += chunk_entries) {
                hsize_t bytes = 0;
                if (H5Dget_chunk_storage_size(dataset, &offset, &bytes) < 0 || bytes == 0) {
                    missing = true;
                    break;
                }
                stored->chunk_bytes.push_back(bytes);
                if (chunk_entries >= end - offset)
                    break;
            }
            disarm_library_guard();
        }
        H5E_END_TRY;
        if (!missing)
            return;
        if (stored->library_fills) {
            stored->chunk_bytes.clear();
            return;
        }
        // No chunk stored at all: as a contiguous field with no storage.
        H5D_space_status_t space = H5D_SPACE_STATUS_ERROR;
        const bool told = H5Dget_space_status(dataset, &space) >= 0;
        Require(!told || space != H5D_SPACE_STATUS_NOT_ALLOCATED,
               "Dataset \"%s\" in snapshot file \"%s\" was never written: it has no storage and no "
               "fill value of its own", field, file_name);
        unsigned filter_mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t bytes = 0;
        const herr_t status =
            GUARDED("measuring", file_name, field,
                    H5Dget_chunk_info_by_coord(dataset, &offset, &filter_mask, &address, &bytes));
        Require(status >= 0, "Can't get the chunk at entry %" PRIu64 " of dataset \"%s\" in "
               "snapshot file \"%s\"", uint64_t{offset}, field, file_name);
        Require(address != HADDR_UNDEF && bytes > 0,
               "Dataset \"%s\" in snapshot file \"%s\" has no stored chunk for entries %"
               PRIu64 " to %" PRIu64 ": the file is damaged or incomplete", field, file_name,
               std::max<uint64_t>(offset, first),
               uint64_t{std::min<uint64_t>(offset + chunk_entries, end) - 1});
        stored->chunk_bytes.push_back(bytes);
        if (chunk_entries >= end - offset)
            return;
    }
}

// Whether the library fills storage that was never allocated with a value
// the writer gave: only then does such storage read as data. With the fill
// time "never" the library leaves the reader's buffer as it was.
bool library_fills_unwritten(hid_t properties, const char *file_name, const char *field)
{
    H5D_fill_value_t fill = H5D_FILL_VALUE_ERROR;
    H5D_fill_time_t fill_time = H5D_FILL_TIME_ERROR;
    Require(H5Pfill_value_defined(properties, &fill) >= 0 &&
               H5Pget_fill_time(properties, &fill_time) >= 0,
           "Can't get the fill value of dataset \"%s\" in snapshot file \"%s\"", field,
           file_name);
    return fill == H5D_FILL_VALUE_USER_DEFINED && fill_time != H5D_FILL_TIME_NEVER;
}

}  // namespace

StoredField check_contents(hid_t dataset, const char *file_name, const char *field, uint64_t n,
                           uint64_t first, uint64_t count, const FieldBytes *bytes)
{
    StoredField stored;
    const Handle type(H5Dget_type(dataset), H5Tclose);
    Require(type.get() >= 0,
           "Can't get the element type of dataset \"%s\" in snapshot file \"%s\"", field,
           file_name);
    const H5T_class_t type_class = H5Tget_class(type.get());
    // An enumeration's values are integers, which the library converts.
    Require(type_class == H5T_INTEGER || type_class == H5T_FLOAT || type_class == H5T_ENUM,
           "Dataset \"%s\" in snapshot file \"%s\" does not hold numbers", field, file_name);
    const size_t element_bytes = H5Tget_size(type.get());
    stored.element_bytes = element_bytes;
    Require(element_bytes > 0,
           "Can't get the element size of dataset \"%s\" in snapshot file \"%s\"", field,
           file_name);
    if (n == 0)
        return stored;

    const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
    Require(properties.get() >= 0,
           "Can't get the storage of dataset \"%s\" in snapshot file \"%s\"", field, file_name);
    stored.library_fills = library_fills_unwritten(properties.get(), file_name, field);

    stored.layout = H5Pget_layout(properties.get());
    switch (stored.layout) {
    case H5D_CONTIGUOUS:
    case H5D_COMPACT:
        check_contiguous_storage(dataset, file_name, field, n, element_bytes,
                                 stored.library_fills);
        break;
    case H5D_CHUNKED:
        check_chunks(dataset, properties.get(), file_name, field, first, count, bytes, &stored);
        break;
    case H5D_VIRTUAL:  // its source datasets are the library's to find
        break;
    default:
        Require(false, "Can't get the storage layout of dataset \"%s\" in snapshot file \"%s\"",
               field, file_name);
    }
    return stored;
}
