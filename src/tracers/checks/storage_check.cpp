#include "checks/storage_check.h"

#include <algorithm>
#include <cinttypes>

#include "base/read_failure.h"
#include "base/hdf5_handle.h"
#include "base/value_type.h"
#include "checks/library_guard.h"
#include "format/chunk_map.h"

namespace {

// A contiguous or compact dataset must store every byte of the entries read:
// the library would read storage that was never written as the fill value,
// and read a stored extent larger than the data past the data's end.
void check_contiguous_storage(hid_t dataset, const char *file_name, const char *field,
                              uint64_t n, size_t entry_bytes, bool library_fills)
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
    const bool fits = !__builtin_mul_overflow(n, uint64_t{entry_bytes}, &needed);
    Require(fits && stored >= needed,
           "Dataset \"%s\" in snapshot file \"%s\" stores %" PRIu64 " bytes, fewer than the %"
           PRIu64 " entries of %zu bytes to read: the file is damaged or incomplete",
           field, file_name, stored, n, entry_bytes);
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

// The chunks that hold entries [first, end) of a field of `columns` values
// an entry (0: of one dimension), in the order of the chunk index's
// coordinates: a row of chunks after another, each across the columns.
struct ChunkWalk {
    hsize_t rows, across;  // a chunk's entries, and (of two dimensions) its values of an entry
    uint64_t columns, end;
    hsize_t offset[2];

    ChunkWalk(hsize_t rows_, hsize_t across_, uint64_t columns_, uint64_t first, uint64_t end_)
        : rows(rows_), across(across_), columns(columns_), end(end_),
          offset{first - first % rows_, 0}
    {
    }
    // The next chunk; false after the last.
    bool next()
    {
        if (columns > 0 && across < columns - offset[1]) {
            offset[1] += across;
            return true;
        }
        offset[1] = 0;
        if (rows >= end - offset[0])
            return false;
        offset[0] += rows;
        return true;
    }
};

// Every chunk that holds one of the `count` entries from `first` on must be
// stored, unless the library fills unwritten chunks with the writer's value;
// records the stored size of each, or, where a chunk that the library fills
// is missing, none. A field of two dimensions (`columns` values an entry)
// is the library's to map.
void check_chunks(hid_t dataset, hid_t properties, const char *file_name, const char *field,
                  uint64_t first, uint64_t count, uint64_t columns, const FieldBytes *bytes,
                  StoredField *stored)
{
    const int rank = columns > 0 ? 2 : 1;
    hsize_t chunk[2] = {0, 1};
    Require(H5Pget_chunk(properties, rank, chunk) == rank && chunk[0] > 0 && chunk[1] > 0,
           "Dataset \"%s\" in snapshot file \"%s\" has a damaged chunk layout", field, file_name);
    stored->chunk_entries = chunk[0] * chunk[1];
    if (count == 0)
        return;
    if (bytes != nullptr && rank == 1)
        map_share(*bytes, file_name, field, first, count, stored);

    // A direct lookup per chunk (the library's chunk info queries walk the
    // whole index each time), all under one guard: a lookup takes well under
    // a microsecond. A missing chunk fails the lookup, so the lookups are
    // quiet and a failure is asked again, for its cause.
    const uint64_t end = first + count;
    ChunkWalk walk(chunk[0], chunk[1], columns, first, end);
    for (bool more = true; more; more = walk.next()) {
        bool missing = false;
        H5E_BEGIN_TRY
        {
            arm_library_guard(__func__, __FILE__, __LINE__, "measuring", file_name, field);
            for (; more; more = walk.next()) {
                hsize_t chunk_bytes = 0;
                if (H5Dget_chunk_storage_size(dataset, walk.offset, &chunk_bytes) < 0 ||
                    chunk_bytes == 0) {
                    missing = true;
                    break;
                }
                stored->chunk_bytes.push_back(chunk_bytes);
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
        hsize_t chunk_bytes = 0;
        const herr_t status = GUARDED("measuring", file_name, field,
                                      H5Dget_chunk_info_by_coord(dataset, walk.offset, &filter_mask,
                                                                 &address, &chunk_bytes));
        const uint64_t row = walk.offset[0];
        Require(status >= 0, "Can't get the chunk at entry %" PRIu64 " of dataset \"%s\" in "
               "snapshot file \"%s\"", row, field, file_name);
        Require(address != HADDR_UNDEF && chunk_bytes > 0,
               "Dataset \"%s\" in snapshot file \"%s\" has no stored chunk for entries %"
               PRIu64 " to %" PRIu64 ": the file is damaged or incomplete", field, file_name,
               std::max<uint64_t>(row, first), uint64_t{std::min<uint64_t>(row + chunk[0], end) - 1});
        stored->chunk_bytes.push_back(chunk_bytes);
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
                           uint64_t first, uint64_t count, const FieldBytes *bytes,
                           uint64_t columns)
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
    case H5D_COMPACT: {
        // Of two dimensions, an entry is a row of `columns` elements.
        size_t entry_bytes = element_bytes;
        Require(!__builtin_mul_overflow(element_bytes, values_an_entry(columns), &entry_bytes),
               "Dataset \"%s\" in snapshot file \"%s\" holds entries of more bytes than the address "
               "space", field, file_name);
        check_contiguous_storage(dataset, file_name, field, n, entry_bytes, stored.library_fills);
        break;
    }
    case H5D_CHUNKED:
        check_chunks(dataset, properties.get(), file_name, field, first, count, columns, bytes,
                     &stored);
        break;
    case H5D_VIRTUAL:  // its source datasets are the library's to find
        break;
    default:
        Require(false, "Can't get the storage layout of dataset \"%s\" in snapshot file \"%s\"",
               field, file_name);
    }
    return stored;
}
