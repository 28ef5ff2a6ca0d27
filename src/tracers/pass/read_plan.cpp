#include "pass/read_plan.h"

#include "base/hdf5_handle.h"

// Where the dataset's last chunk starts if it is a partial edge chunk
// (UINT64_MAX if it is whole); false where the extent can't be had.
static bool partial_edge_start(hid_t dataset, uint64_t chunk_entries, uint64_t *start)
{
    const Handle space(H5Dget_space(dataset), H5Sclose);
    hsize_t extent = 0;
    if (space.get() < 0 || H5Sget_simple_extent_ndims(space.get()) != 1 ||
        H5Sget_simple_extent_dims(space.get(), &extent, nullptr) != 1)
        return false;
    *start = extent % chunk_entries == 0 ? UINT64_MAX : extent - extent % chunk_entries;
    return true;
}
static bool one_dimensional(hid_t dataset)
{
    const Handle space(H5Dget_space(dataset), H5Sclose);
    return space.get() >= 0 && H5Sget_simple_extent_ndims(space.get()) == 1;
}

bool program_reads_form(hid_t dataset)
{
    const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
    StoredField stored;
    stored.layout = properties.get() >= 0 ? H5Pget_layout(properties.get()) : H5D_LAYOUT_ERROR;
    if (stored.layout == H5D_CHUNKED) {
        hsize_t chunk_entries = 0;
        if (H5Pget_chunk(properties.get(), 1, &chunk_entries) != 1 || chunk_entries == 0)
            return false;
        stored.chunk_entries = chunk_entries;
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
        // Chunks of two dimensions are the library's to gather.
        const bool known = properties.get() >= 0 && !stored.chunk_bytes.empty() &&
                           one_dimensional(dataset) &&
                           known_filter_pipeline(properties.get(), &plan.pipeline) &&
                           (!plan.pipeline.partial_edges_unfiltered ||
                            partial_edge_start(dataset, stored.chunk_entries, &plan.unfiltered_from));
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
