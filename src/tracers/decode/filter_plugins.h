// The filters that the library undoes through plugins, and where it finds
// them: what a read that the library makes needs, and the remedy where a
// plugin is missing. On the main thread, with the library's calls.
#pragma once

#include <string>

#include <hdf5.h>

// h5py's LZF filter, which the library reads through its plugin
// (hdf5-plugin-lzf).
constexpr H5Z_filter_t LZF_FILTER = 32000;

// The Zstandard filter of the HDF5 ecosystem (hdf5plugin's and others'): a
// chunk is one Zstandard frame.
constexpr H5Z_filter_t ZSTD_FILTER = 32015;

// The LZ4 filter (Debian's hdf5-filter-plugin has it for the serial HDF5).
constexpr H5Z_filter_t LZ4_FILTER = 32004;

// The BZip2 filter (hdf5-filter-plugin, for the serial HDF5; PyTables' and
// hdf5plugin's alike): a chunk is one bzip2 stream.
constexpr H5Z_filter_t BZIP2_FILTER = 307;

// Bitshuffle and Blosc (block_codecs.h), as hdf5plugin and Debian's plugins
// for the serial HDF5 write them.
constexpr H5Z_filter_t BITSHUFFLE_FILTER = 32008;
constexpr H5Z_filter_t BLOSC_FILTER = 32001;

// "" where the library can undo every filter of `dcpl` (a plugin loaded
// where needed); else, for the first that it can't, "filter <id> (<name>),
// which this HDF5 can't undo: <remedy>", the remedy naming the Debian package
// that provides it where there is one.
std::string filter_the_library_lacks(hid_t dcpl);

// Has the library look for filter plugins in the serial HDF5's directory
// too, after its own, where Debian installs most of them: unless the user
// chose the directories with HDF5_PLUGIN_PATH. Once, before files open.
void look_for_serial_plugins();
