// Damage done to valid snapshot files at test time, byte by byte, the way a
// failing disk or a changed byte in transfer would do it.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <hdf5.h>

#include "format/file_bytes.h"
#include "snapshot_fixture.h"

// Address of the object header of `name` (a dataset or "/").
inline uint64_t object_header(const fs::path &path, const char *name)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    H5O_info_t info{};
    const herr_t status = H5Oget_info_by_name2(file, name, &info, H5O_INFO_BASIC, H5P_DEFAULT);
    H5Fclose(file);
    require(status >= 0, std::string("no object ") + name + " in " + path.string());
    return info.addr;
}

// Where the data of contiguous dataset `field` starts in the file.
inline uint64_t data_offset(const fs::path &path, const char *field)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, field, H5P_DEFAULT);
    const haddr_t offset = H5Dget_offset(dataset);
    H5Dclose(dataset);
    H5Fclose(file);
    require(offset != HADDR_UNDEF, std::string("no contiguous data for ") + field);
    return offset;
}

inline std::string little_endian(uint64_t value)
{
    std::string bytes(8, '\0');
    for (int k = 0; k < 8; k++)
        bytes[k] = static_cast<char>(value >> (8 * k));
    return bytes;
}

// Replaces the first `pattern` at or after `from` by `replacement` (same length).
inline void patch_first(const fs::path &path, const std::string &pattern, uint64_t from,
                        const std::string &replacement)
{
    std::string bytes = file_text(path);
    const size_t at = bytes.find(pattern, from);
    require(at != std::string::npos, "pattern not found in " + path.string());
    bytes.replace(at, replacement.size(), replacement);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Raises the declared extent of one-dimensional `field` from `entries` to
// `raised` in its dataspace message (version 1: version, rank, flags, five
// reserved bytes, then the extent and the maximum extent), leaving its data
// as it is.
inline void raise_extent(const fs::path &path, const char *field, uint64_t entries,
                         uint64_t raised)
{
    const std::string header("\x01\x01\x01\0\0\0\0\0", 8);
    patch_first(path, header + little_endian(entries) + little_endian(entries),
                object_header(path, field),
                header + little_endian(raised) + little_endian(raised));
}

// Turns the contiguous layout message of `field` (version 3, class 1, data
// address) into a chunked one of no dimensions: the library's own checks
// miss it and it divides by zero while opening the dataset.
inline void break_layout(const fs::path &path, const char *field)
{
    const std::string address = little_endian(data_offset(path, field));
    patch_first(path, std::string("\x03\x01", 2) + address, object_header(path, field),
                std::string("\x03\x02", 2) + std::string(8, '\0'));
}

// Rewrites `field` of `snapshot` (0 or 1) chunked, four entries a chunk, with
// its known values in every chunk but the last (entries 8 and 9), which is
// never written: the library reads it as the fill value.
inline void write_all_but_last_chunk(const ScratchDirectory &dir, int snapshot, const char *field,
                                     const float *fill_value,
                                     H5D_fill_time_t fill_time = H5D_FILL_TIME_IFSET)
{
    const char *name = snapshot == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT;
    const hid_t file = H5Fopen((dir / name).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Ldelete(file, field, H5P_DEFAULT);
    const hsize_t entries[1] = {10}, chunk[1] = {4}, start[1] = {0}, written[1] = {8};
    const hid_t space = H5Screate_simple(1, entries, nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(properties, 1, chunk);
    if (fill_value != nullptr)
        H5Pset_fill_value(properties, H5T_NATIVE_FLOAT, fill_value);
    H5Pset_fill_time(properties, fill_time);
    const hid_t dataset =
        H5Dcreate2(file, field, H5T_IEEE_F32LE, space, H5P_DEFAULT, properties, H5P_DEFAULT);

    const int j = static_cast<int>(
        std::find_if(std::begin(FIELD_NAMES), std::end(FIELD_NAMES),
                     [&](const char *name) { return std::string(name) == field; }) -
        std::begin(FIELD_NAMES));
    std::vector<float> values;
    for (uint64_t i = 0; i < written[0]; i++)
        values.push_back(known_value(snapshot, j, i));
    const hid_t memory = H5Screate_simple(1, written, nullptr);
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, written, nullptr);
    require(H5Dwrite(dataset, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, values.data()) >= 0,
            "can't write the chunks");
    H5Sclose(memory);
    H5Dclose(dataset);
    H5Pclose(properties);
    H5Sclose(space);
    H5Fclose(file);
}

// Rewrites contiguous `field` of `snapshot` (0 or 1), ten entries, with a
// fill value of its own and fill time `fill_time`, and never writes it.
inline void write_unwritten_contiguous(const ScratchDirectory &dir, int snapshot,
                                       const char *field, float fill_value,
                                       H5D_fill_time_t fill_time)
{
    const char *name = snapshot == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT;
    const hid_t file = H5Fopen((dir / name).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Ldelete(file, field, H5P_DEFAULT);
    const hsize_t entries[1] = {10};
    const hid_t space = H5Screate_simple(1, entries, nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_fill_value(properties, H5T_NATIVE_FLOAT, &fill_value);
    H5Pset_fill_time(properties, fill_time);
    const hid_t dataset =
        H5Dcreate2(file, field, H5T_IEEE_F32LE, space, H5P_DEFAULT, properties, H5P_DEFAULT);
    require(dataset >= 0, std::string("can't create ") + field);
    H5Dclose(dataset);
    H5Pclose(properties);
    H5Sclose(space);
    H5Fclose(file);
}

// Address and stored size of the chunk at `entry` of `field`.
inline void chunk_at(const fs::path &path, const char *field, hsize_t entry, haddr_t *address,
                     hsize_t *bytes)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, field, H5P_DEFAULT);
    unsigned mask = 0;
    const herr_t status = H5Dget_chunk_info_by_coord(dataset, &entry, &mask, address, bytes);
    H5Dclose(dataset);
    H5Fclose(file);
    require(status >= 0 && *address != HADDR_UNDEF, std::string("no chunk in ") + field);
}

// Stores the chunk at `entry` of `field` again with only its first `keep`
// bytes, as a writer cut short would leave it: the index agrees, the data
// is incomplete.
inline void cut_chunk(const fs::path &path, const char *field, hsize_t entry, size_t keep)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, field, H5P_DEFAULT);
    hsize_t bytes = 0;
    H5Dget_chunk_storage_size(dataset, &entry, &bytes);
    std::vector<unsigned char> stored(bytes);
    uint32_t mask = 0;
    require(H5Dread_chunk(dataset, H5P_DEFAULT, &entry, &mask, stored.data()) >= 0 &&
                H5Dwrite_chunk(dataset, H5P_DEFAULT, mask, &entry, keep, stored.data()) >= 0,
            std::string("can't cut a chunk of ") + field);
    H5Dclose(dataset);
    H5Fclose(file);
}

// Points the index entry of the chunk at `entry` of `field` past the end of
// the file.
inline void move_chunk_past_end(const fs::path &path, const char *field, hsize_t entry)
{
    haddr_t address = HADDR_UNDEF;
    hsize_t bytes = 0;
    chunk_at(path, field, entry, &address, &bytes);
    patch_first(path, little_endian(address), object_header(path, field),
                little_endian(fs::file_size(path) + 4096));
}

// Changes one byte in the middle of the stored chunk at `entry` of `field`.
inline void corrupt_chunk(const fs::path &path, const char *field, hsize_t entry)
{
    haddr_t address = HADDR_UNDEF;
    hsize_t bytes = 0;
    chunk_at(path, field, entry, &address, &bytes);
    std::string contents = file_text(path);
    contents[address + bytes / 2] = static_cast<char>(contents[address + bytes / 2] ^ 0x5a);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Rewrites `field` chunked (`chunk_entries` a chunk) with `entries` zeros
// through filter `filter`, a filter of the test's own that the caller has
// registered: what the filter does when the library undoes it, it does
// while the field is read.
inline void rewrite_through_filter(const fs::path &path, const char *field, H5Z_filter_t filter,
                                   hsize_t entries, hsize_t chunk_entries)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (H5Lexists(file, field, H5P_DEFAULT) > 0)
        H5Ldelete(file, field, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(1, &entries, nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(properties, 1, &chunk_entries);
    H5Pset_filter(properties, filter, H5Z_FLAG_MANDATORY, 0, nullptr);
    const hid_t dataset =
        H5Dcreate2(file, field, H5T_IEEE_F32LE, space, H5P_DEFAULT, properties, H5P_DEFAULT);
    const std::vector<float> values(entries, 0.0f);
    require(H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0,
            std::string("can't write ") + field + " through a test filter");
    H5Dclose(dataset);
    H5Pclose(properties);
    H5Sclose(space);
    H5Fclose(file);
}

// Changes the byte at `offset` of the file.
inline void flip_byte(const fs::path &path, uint64_t offset)
{
    std::string contents = file_text(path);
    contents.at(offset) = static_cast<char>(contents[offset] ^ 0x5a);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline std::string little_endian32(uint32_t value)
{
    return little_endian(value).substr(0, 4);
}

// Raises the chunk dimension of one-dimensional `field` from `entries` to
// `raised` in its layout message (version 3, class 2, rank + 1 dimensions,
// the index address, then the dimensions: the chunk's and the element's).
inline void raise_chunk_dimension(const fs::path &path, const char *field, uint32_t entries,
                                  uint32_t raised, uint32_t element_bytes)
{
    std::string contents = file_text(path);
    const std::string dimensions = little_endian32(entries) + little_endian32(element_bytes);
    for (size_t at = contents.find(std::string("\x03\x02\x02", 3), object_header(path, field));
         at != std::string::npos; at = contents.find(std::string("\x03\x02\x02", 3), at + 1))
        if (contents.compare(at + 11, 8, dimensions) == 0) {
            contents.replace(at + 11, 4, little_endian32(raised));
            std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
            return;
        }
    require(false, std::string("no chunked layout message for ") + field);
}

// Cuts the file `bytes_off` bytes after the start of the data of the chunk at
// `entry` of chunked `field`, or of contiguous `field` (entry ignored).
inline void cut_inside(const fs::path &path, const char *field, bool chunked, hsize_t entry,
                       uint64_t bytes_off)
{
    uint64_t start = 0;
    if (chunked) {
        haddr_t address = HADDR_UNDEF;
        hsize_t bytes = 0;
        chunk_at(path, field, entry, &address, &bytes);
        start = address;
    } else {
        start = data_offset(path, field);
    }
    require(start + bytes_off < fs::file_size(path), "the cut lies past the file's end");
    fs::resize_file(path, start + bytes_off);
}

// Points the data of contiguous `field` (in its layout message) at the
// file's last `overhang` bytes, so that it runs past the end of the file.
inline void move_data_past_end(const fs::path &path, const char *field, uint64_t overhang)
{
    patch_first(path, little_endian(data_offset(path, field)), object_header(path, field),
                little_endian(fs::file_size(path) - overhang));
}

// Sets the stored size in the first key of the `node`-th leaf of the
// file's version 1 chunk B-trees (in the order of the file) to `bytes`, in
// a file of `offset_bytes` addresses: the index then disagrees with the
// chunk it points at. Signature, type, level, entries, two siblings; a key
// begins with the size.
inline void set_key_size(const fs::path &path, size_t offset_bytes, int node, uint32_t bytes)
{
    const std::string contents = file_text(path);
    size_t at = std::string::npos;
    for (size_t found = contents.find("TREE"); found != std::string::npos && node >= 0;
         found = contents.find("TREE", found + 1))
        if (contents[found + 4] == 1 && contents[found + 5] == 0 && node-- == 0)
            at = found;
    require(at != std::string::npos, "no such chunk B-tree leaf in " + path.string());
    patch_first(path, contents.substr(at, 8 + 2 * offset_bytes + 4), at,
                contents.substr(at, 8 + 2 * offset_bytes) + little_endian32(bytes));
}

// Writes at `at` of `contents` the checksum of its bytes [from, at), as the
// newer structures of the format end: a damaged structure that still holds.
inline void set_checksum(std::string &contents, size_t from, size_t at)
{
    contents.replace(at, 4, little_endian32(lookup3_checksum(
                                reinterpret_cast<const unsigned char *>(&contents[from]), at - from)));
}

// Appends a whole copy of the chunk at `entry` of `field`, and room after
// it, past the end that the file declares: the chunk's address, then the
// copy's.
inline std::pair<uint64_t, uint64_t> copy_chunk_past_end(const fs::path &path, const char *field,
                                                         hsize_t entry)
{
    haddr_t address = HADDR_UNDEF;
    hsize_t bytes = 0;
    chunk_at(path, field, entry, &address, &bytes);
    const std::string contents = file_text(path);
    std::ofstream(path, std::ios::binary | std::ios::app)
        << contents.substr(address, bytes) << std::string(4096, '\0');
    return {address, contents.size()};
}
