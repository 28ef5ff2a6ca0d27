#include "pass/read_plan.h"

#include "base/hdf5_handle.h"

// The dataset's extent and (where asked) its chunks in values, where its chunks are of
// whole entries: of one dimension, or of two whose chunks span every column
// (a chunk then holds whole rows, which lie one after another as the
// entries of one dimension do); false otherwise.
static bool whole_entry_chunks(hid_t dataset, hid_t properties, uint64_t *values,
                               uint64_t *chunk_values)
{
    const Handle space(H5Dget_space(dataset), H5Sclose);
    hsize_t extent[2] = {0, 1}, chunk[2] = {0, 1};
    const int rank = space.get() >= 0 ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if ((rank != 1 && rank != 2) || H5Sget_simple_extent_dims(space.get(), extent, nullptr) != rank ||
        H5Pget_chunk(properties, rank, chunk) != rank || chunk[0] == 0 ||
        (rank == 2 && chunk[1] != extent[1]))
        return false;
    *values = extent[0] * extent[1];  // a dataspace counts its values in 64 bits
    if (chunk_values != nullptr)
        *chunk_values = chunk[0] * chunk[1];
    return true;
}

// Where the dataset's last chunk starts if it is a partial edge chunk
// (UINT64_MAX if it is whole), of `extent` values in chunks of `chunk_values`.
static uint64_t partial_edge_start(uint64_t extent, uint64_t chunk_values)
{
    return extent % chunk_values == 0 ? UINT64_MAX : extent - extent % chunk_values;
}

bool program_reads_form(hid_t dataset)
{
    const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
    StoredField stored;
    stored.layout = properties.get() >= 0 ? H5Pget_layout(properties.get()) : H5D_LAYOUT_ERROR;
    uint64_t extent = 0;
    if (stored.layout == H5D_CHUNKED) {
        if (!whole_entry_chunks(dataset, properties.get(), &extent, &stored.chunk_entries))
            return false;
        stored.chunk_bytes = {1};  // as though every chunk were stored
    }
    return plan_own_read(dataset, stored, 1).own;
}

OwnReadPlan plan_own_read(hid_t dataset, const StoredField &stored, uint64_t count,
                          ValueType out)
{
    OwnReadPlan plan;
    if (count == 0)
        return plan;
    const Handle type(H5Dget_type(dataset), H5Tclose);
    // A type that the program does not convert to `out` as the library does
    // is the library's to convert.
    const bool known_type = type.get() >= 0 &&
                            stored_element_of(type.get(), &plan.element, &plan.packed) &&
                            converts_to(plan.element, out);

    if (stored.layout == H5D_CHUNKED) {
        const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
        // Chunks of two dimensions that split rows are the library's to gather.
        uint64_t extent = 0;
        const bool known = properties.get() >= 0 && !stored.chunk_bytes.empty() &&
                           whole_entry_chunks(dataset, properties.get(), &extent, nullptr) &&
                           known_filter_pipeline(properties.get(), &plan.pipeline);
        if (known && plan.pipeline.partial_edges_unfiltered)
            plan.unfiltered_from = partial_edge_start(extent, stored.chunk_entries);
        plan.own = known && known_type;
        plan.check_chunks = known && !known_type;
    }
    if (!known_type)
        return plan;
    if (stored.layout == H5D_CONTIGUOUS) {
        const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
        const haddr_t offset = H5Dget_offset(dataset);
        plan.own = properties.get() >= 0 && H5Pget_external_count(properties.get()) == 0 &&
                   offset != HADDR_UNDEF;
        plan.data_offset = offset;
    }
    return plan;
}
