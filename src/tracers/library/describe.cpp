// describe: what a snapshot holds, from its metadata alone: its datasets,
// found by a walk that checks each group's names first, and the root
// group's attributes.
#include "tracer_reader/tracer_reader.h"

#include <algorithm>
#include <vector>

#include <hdf5.h>

#include "base/float_environment.h"
#include "base/hdf5_handle.h"
#include "checks/group_walk.h"
#include "checks/library_guard.h"
#include "decode/filter_plugins.h"
#include "library/pair_maker.h"
#include "pass/read_plan.h"
#include "snapshot_file.h"

namespace tracer_reader {

namespace {

// Attributes of more values than this are described by their shape alone.
constexpr hssize_t MOST_ATTRIBUTE_VALUES = hssize_t{1} << 20;

// The classes whose datasets can be credited to a reader in `read_by`. Enums are let in because
// they are stored as integers.
bool is_number(H5T_class_t type_class)
{
    return type_class == H5T_INTEGER || type_class == H5T_FLOAT || type_class == H5T_ENUM;
}

// Builds a NumPy-style type string from byte order, kind and size: a little-endian 4-byte float
// gives "<f4", a big-endian signed 8-byte integer ">i8". Classes that don't fit this form get a
// plain word.
std::string dtype_of(hid_t type)
{
    const H5T_class_t type_class = H5Tget_class(type);
    const size_t bytes = H5Tget_size(type);
    // An enum is described by the integer type beneath it, so the recursion goes one level down
    // and ends in the branch below.
    if (type_class == H5T_ENUM) {
        const Handle base(H5Tget_super(type), H5Tclose);
        return dtype_of(base.get());
    }
    if (type_class == H5T_INTEGER || type_class == H5T_FLOAT) {
        // A single byte has no order, hence '|': an unsigned byte is "|u1".
        const char order = bytes == 1 ? '|' : H5Tget_order(type) == H5T_ORDER_BE ? '>' : '<';
        const char kind = type_class == H5T_FLOAT               ? 'f'
                          : H5Tget_sign(type) == H5T_SGN_NONE ? 'u'
                                                              : 'i';
        return std::string{order, kind} + std::to_string(bytes);
    }
    switch (type_class) {
    case H5T_STRING:
        return H5Tis_variable_str(type) > 0 ? "string" : "|S" + std::to_string(bytes);
    case H5T_COMPOUND: return "compound";
    case H5T_ARRAY: return "array";
    case H5T_OPAQUE: return "opaque";
    case H5T_REFERENCE: return "reference";
    case H5T_BITFIELD: return "bitfield";
    case H5T_TIME: return "time";
    case H5T_VLEN: return "vlen";
    default: return "unknown";
    }
}

// A filter not listed here goes by the name stored with it in the file, and where that is empty by
// its number, as in "filter 40000".
std::string filter_name(H5Z_filter_t filter, const char *stored)
{
    switch (filter) {
    case H5Z_FILTER_DEFLATE: return "deflate";
    case H5Z_FILTER_SHUFFLE: return "shuffle";
    case H5Z_FILTER_FLETCHER32: return "fletcher32";
    case H5Z_FILTER_SZIP: return "szip";
    case H5Z_FILTER_NBIT: return "nbit";
    case H5Z_FILTER_SCALEOFFSET: return "scaleoffset";
    case LZF_FILTER: return "lzf";
    case ZSTD_FILTER: return "zstd";
    case LZ4_FILTER: return "lz4";
    case BZIP2_FILTER: return "bzip2";
    case BITSHUFFLE_FILTER: return "bitshuffle";
    case BLOSC_FILTER: return "blosc";
    default: return stored[0] != '\0' ? stored : "filter " + std::to_string(filter);
    }
}

// The dimensions of a dataset. A scalar, a null dataspace and a dataspace that can't be opened all
// come back empty, so an empty shape alone doesn't tell them apart.
std::vector<uint64_t> extent_of(hid_t dataset)
{
    const Handle space(H5Dget_space(dataset), H5Sclose);
    const int rank = space.get() >= 0 ? H5Sget_simple_extent_ndims(space.get()) : -1;
    std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
    if (rank > 0)
        H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
    return {dims.begin(), dims.end()};
}

// Throws nothing of its own when HDF5 can't open or read part of a dataset: what is known so far
// is returned over the defaults, so one bad dataset doesn't cost the description of the others.
// `name` is the link opened within `group`; `path` is only recorded.
DatasetDescription dataset_description(hid_t group, const std::string &name,
                                       const std::string &path, bool in_file)
{
    DatasetDescription described{path, {}, "unknown", {}, {}, "none"};
    const Handle dataset(H5Dopen2(group, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (dataset.get() < 0)
        return described;
    const Handle type(H5Dget_type(dataset.get()), H5Tclose);
    const Handle properties(H5Dget_create_plist(dataset.get()), H5Pclose);
    // Taken before the type and properties are checked, so a dataset whose type can't be read
    // still shows its shape.
    described.shape = extent_of(dataset.get());
    if (type.get() < 0 || properties.get() < 0)
        return described;
    described.dtype = dtype_of(type.get());
    if (H5Pget_layout(properties.get()) == H5D_CHUNKED) {
        // The first call, given no room, only returns the chunk's rank; the second fills the
        // dimensions. If the two disagree `chunks` stays empty, as it does for a dataset that
        // isn't chunked.
        const int rank = H5Pget_chunk(properties.get(), 0, nullptr);
        std::vector<hsize_t> chunk(static_cast<size_t>(std::max(rank, 0)));
        if (rank > 0 && H5Pget_chunk(properties.get(), rank, chunk.data()) == rank)
            described.chunks.assign(chunk.begin(), chunk.end());
    }
    // Filters are listed in pipeline order, the order they are applied in on writing. A negative
    // count, from a failed call, runs the loop no times.
    for (int k = 0, count = H5Pget_nfilters(properties.get()); k < count; k++) {
        unsigned flags = 0;
        size_t values = 0;
        char stored[256] = "";
        const H5Z_filter_t filter = H5Pget_filter2(properties.get(), static_cast<unsigned>(k),
                                                   &flags, &values, nullptr, sizeof stored,
                                                   stored, nullptr);
        described.filters.push_back(filter_name(filter, stored));
    }
    const size_t rank = described.shape.size();
    // "none" stays for scalars, ranks above 2 and types that aren't numbers. `in_file` is tested
    // first, so the form of a dataset that lives in another file is never looked at: it is left to
    // the library.
    if ((rank == 1 || rank == 2) && is_number(H5Tget_class(type.get())))
        described.read_by = in_file && program_reads_form(dataset.get()) ? "reader" : "library";
    return described;
}

// Values of `count` elements of `attribute` converted to `memory`'s type.
template <typename Value>
std::vector<Value> values_of(hid_t attribute, hid_t memory, hssize_t count)
{
    // `count` must already be checked as neither negative nor huge, since it sizes the allocation.
    // A failed read gives an empty vector, just as an attribute of no elements does.
    std::vector<Value> values(static_cast<size_t>(count));
    if (H5Aread(attribute, memory, values.data()) < 0)
        return {};
    return values;
}

// A string attribute's text, of a single value.
std::string text_of(hid_t attribute, hid_t type, hid_t space)
{
    // The library allocates a variable-length string and stores one pointer into `text`, which is
    // why the caller must make sure that the attribute holds a single value.
    if (H5Tis_variable_str(type) > 0) {
        const Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(memory.get(), H5T_VARIABLE);
        H5Tset_cset(memory.get(), H5Tget_cset(type));  // UTF-8, as h5py writes it
        char *text = nullptr;
        if (H5Aread(attribute, memory.get(), &text) < 0 || text == nullptr)
            return "";
        std::string copied(text);
        // Gives the library's allocation back, after the copy was taken.
        H5Dvlen_reclaim(memory.get(), space, H5P_DEFAULT, &text);
        return copied;
    }
    // A fixed-length string may fill its whole size with no terminator, so the buffer is sized
    // from the type and cut at the first NUL: 5 bytes "abc\0\0" become "abc". With no NUL, find
    // gives npos and the minimum keeps the full size.
    std::string text(H5Tget_size(type), '\0');
    if (H5Aread(attribute, type, text.data()) < 0)
        return "";
    text.resize(std::min(text.find('\0'), text.size()));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();  // space-padded, as Fortran writers store it
    return text;
}

// As with datasets, what can't be read keeps its default and nothing is thrown. The handles are
// checked together, since a failed open makes the two calls after it fail as well.
AttributeDescription attribute_description(hid_t root, const std::string &name)
{
    AttributeDescription described{name, {}, {}};
    const Handle attribute(H5Aopen(root, name.c_str(), H5P_DEFAULT), H5Aclose);
    const Handle type(H5Aget_type(attribute.get()), H5Tclose);
    const Handle space(H5Aget_space(attribute.get()), H5Sclose);
    if (attribute.get() < 0 || type.get() < 0 || space.get() < 0)
        return described;
    const int rank = H5Sget_simple_extent_ndims(space.get());
    std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
    if (rank > 0)
        H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
    described.shape.assign(dims.begin(), dims.end());
    // The product of the dimensions, 1 for a scalar. It is checked before anything is allocated:
    // 1024 x 1024 values are still read, 1025 x 1024 are not.
    const hssize_t count = H5Sget_simple_extent_npoints(space.get());
    if (count < 0 || count > MOST_ATTRIBUTE_VALUES)
        return described;
    switch (H5Tget_class(type.get())) {
    case H5T_STRING:
        if (count == 1)
            described.value = text_of(attribute.get(), type.get(), space.get());
        break;
    // Signed and unsigned integers are widened separately, so that an unsigned value of 2^63 or
    // more isn't clamped to the signed maximum.
    case H5T_INTEGER:
        if (H5Tget_sign(type.get()) == H5T_SGN_NONE)
            described.value = values_of<uint64_t>(attribute.get(), H5T_NATIVE_UINT64, count);
        else
            described.value = values_of<int64_t>(attribute.get(), H5T_NATIVE_INT64, count);
        break;
    case H5T_FLOAT:
        described.value = values_of<double>(attribute.get(), H5T_NATIVE_DOUBLE, count);
        break;
    default: break;
    }
    return described;
}

// Called by HDF5 for each attribute; returning 0 lets the iteration go on. It only gathers names,
// and the attributes are opened once the iteration is over.
extern "C" herr_t collect_attribute(hid_t, const char *name, const H5A_info_t *, void *names)
{
    static_cast<std::vector<std::string> *>(names)->push_back(name);
    return 0;
}

}  // namespace

// The guard and the saved float environment are declared before the snapshot, so they are
// destroyed after it, also when a failure unwinds. Keep that order when adding locals.
Description describe(const std::filesystem::path &path)
{
    return as_a_read([&path] {
        const std::string name = path.string();
        const LibraryGuardScope guard;
        const FloatEnvironment caller;  // put back as it was afterwards
        use_default_float_environment();
        look_for_serial_plugins();
        ColdReads cold;
        OpenSnapshot snapshot(cold);
        Description description;
        try {
            open_snapshot(name.c_str(), true, snapshot, true);
            const SnapshotFile &file = snapshot.view;
            // A dataset reached through an external link has another file number than the
            // snapshot, which is how `dataset_description` learns that it isn't in this file.
            const bool walked = walk_groups(
                file.file, bytes_of(file), file.number,
                [&](hid_t group, const std::string &link, const std::string &at, const H5O_info_t &object) {
                    if (object.type == H5O_TYPE_DATASET)
                        description.datasets.push_back(
                            dataset_description(group, link, at, object.fileno == file.number));
                    return true;
                });
            Require(walked, "Can't describe snapshot file \"%s\": a group of it can't be read: the "
                    "file is damaged", name.c_str());
            std::vector<std::string> attributes;
            hsize_t at = 0;
            // Iterates by increasing name, so the attributes need no sort later, unlike the
            // datasets.
            H5Aiterate2(file.file, H5_INDEX_NAME, H5_ITER_INC, &at, collect_attribute, &attributes);
            for (const std::string &attribute : attributes)
                description.attrs.push_back(attribute_description(file.file, attribute));
            // Within the try, so that a ReadFailure from closing would carry the file's name too.
            snapshot.close_well();
        } catch (ReadFailure &failure) {
            // Caught by reference and thrown on with a bare `throw`, so the same failure leaves
            // with the name filled in.
            failure.file = name;
            throw;
        }
        // Sorted by full path, byte by byte ("/B" comes before "/a"), so the result doesn't depend
        // on the order of the walk.
        std::sort(description.datasets.begin(), description.datasets.end(),
                  [](const auto &a, const auto &b) { return a.path < b.path; });
        return description;
    });
}

}  // namespace tracer_reader
