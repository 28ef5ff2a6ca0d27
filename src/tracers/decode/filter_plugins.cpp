/*
 * Holds a dataset's filter pipeline against what the running HDF5 can undo, and words the first
 * filter it can't as a sentence with a remedy. A table of packaged filters gives the names and
 * packages. Whether HDF5_PLUGIN_PATH is set decides two things alike: whether the serial directory
 * joins the library's search, and which remedy is told. The directory helps only lookups made
 * after it was added.
 */
#include "decode/filter_plugins.h"

#include <cstdlib>

namespace {

// Filters of HDF5's plugins that Debian packages. All but LZF are built for
// the serial HDF5 only, and serve this one from the serial one's directory,
// where the library looks unless HDF5_PLUGIN_PATH says where to.
struct PackagedFilter {
    H5Z_filter_t filter;
    const char *name, *package;
    bool serial_only;
};

constexpr PackagedFilter PACKAGED_FILTERS[] = {
    {LZF_FILTER, "LZF", "hdf5-plugin-lzf", false},
    {LZ4_FILTER, "LZ4", "hdf5-filter-plugin", true},
    {BZIP2_FILTER, "BZip2", "hdf5-filter-plugin", true},
    {BITSHUFFLE_FILTER, "Bitshuffle", "hdf5-filter-plugin", true},
    {BLOSC_FILTER, "Blosc", "hdf5-filter-plugin-blosc-serial", true},
    {32013, "ZFP", "hdf5-filter-plugin-zfp-serial", true},
};

bool library_undoes(H5Z_filter_t filter)
{
    // The availability call is the one that loads a plugin, so it comes first. Decoding is then
    // asked for apart, since a registered filter may be able to encode only.
    unsigned config = 0;
    return H5Zfilter_avail(filter) > 0 && H5Zget_filter_info(filter, &config) >= 0 &&
           (config & H5Z_FILTER_CONFIG_DECODE_ENABLED) != 0;
}

}  // namespace

void look_for_serial_plugins()
{
    // Set only once the append succeeds: later calls then add no second entry, while a failed one
    // is tried again.
    static bool looking = false;
    if (!looking && getenv("HDF5_PLUGIN_PATH") == nullptr)
        looking = H5PLappend(SERIAL_PLUGIN_DIR) >= 0;
}

std::string filter_the_library_lacks(hid_t dcpl)
{
    const int count = H5Pget_nfilters(dcpl);
    for (int k = 0; k < count; k++) {
        unsigned flags = 0;
        size_t value_count = 0;
        char stored_name[256] = "";
        const H5Z_filter_t filter = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags,
                                                   &value_count, nullptr, sizeof stored_name,
                                                   stored_name, nullptr);
        if (filter < 0 || library_undoes(filter))
            continue;
        const PackagedFilter *packaged = nullptr;
        // By reference, since `packaged` keeps the row's address after the loop.
        for (const PackagedFilter &known : PACKAGED_FILTERS)
            if (known.filter == filter)
                packaged = &known;
        const char *name = packaged != nullptr ? packaged->name
                           : stored_name[0] != '\0' ? stored_name
                                                    : "unnamed";
        std::string remedy;
        // ZSTD_FILTER, 32015, has no row and gets the first remedy. LZ4_FILTER, 32004, gets the
        // second with the variable unset and the third with it set, as look_for_serial_plugins
        // then adds nothing and the user's path must name both directories.
        if (packaged == nullptr)
            remedy = "set HDF5_PLUGIN_PATH to the directory of a plugin that provides it";
        else if (!packaged->serial_only || getenv("HDF5_PLUGIN_PATH") == nullptr)
            remedy = std::string("install Debian's ") + packaged->package;
        else
            remedy = std::string("install Debian's ") + packaged->package +
                     ", whose plugin this HDF5 loads from the serial one's directory: "
                     "HDF5_PLUGIN_PATH=" DEFAULT_PLUGIN_DIR ":" SERIAL_PLUGIN_DIR;
        return "filter " + std::to_string(filter) + " (" + name + "), which this HDF5 can't undo: " +
               remedy;
    }
    return "";
}
