// The program's map of a chunked field against the library's own account of
// its chunks (H5Dget_chunk_info_by_coord), chunk by chunk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <hdf5.h>

#include "format/chunk_map.h"
#include "format/superblock.h"

struct Opened {
    MappedFile file;
    uint64_t header;
};

// The file's view for the map, from its superblock.
inline MappedFile mapped_file(const std::filesystem::path &path, int fd)
{
    int error = 0;
    const Superblock superblock = read_superblock(fd, std::filesystem::file_size(path), &error);
    return {fd, static_cast<uint64_t>(superblock.offset), superblock.declared_end,
            superblock.offset_bytes, superblock.length_bytes};
}

// Where the object header of `dataset` lies.
inline uint64_t object_header(hid_t dataset)
{
    H5O_info_t object;
    H5Oget_info2(dataset, &object, H5O_INFO_BASIC);
    return object.addr;
}

// The file's view for the map, and the object header of its dataset `name`.
inline Opened open_for_map(const std::filesystem::path &path, int fd, const char *name = "f")
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, name, H5P_DEFAULT);
    const uint64_t header = object_header(dataset);
    H5Dclose(dataset);
    H5Fclose(file);
    return {mapped_file(path, fd), header};
}

// How the program's map of chunks [first, first + count) of the chunked
// dataset `name` (to its last chunk at most) differs from the library's
// account: "" where it does not, "no map" where the program has none, and
// "not chunked" for another layout.
inline std::string map_differences(const std::filesystem::path &path, const char *name,
                                   uint64_t first, uint64_t count)
{
    const int fd = open(path.c_str(), O_RDONLY);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, name, H5P_DEFAULT);
    const Opened opened = {mapped_file(path, fd), object_header(dataset)};
    const hid_t properties = H5Dget_create_plist(dataset);
    const hid_t space = H5Dget_space(dataset), type = H5Dget_type(dataset);
    hsize_t entries = 0, chunk_entries = 0;
    H5Sget_simple_extent_dims(space, &entries, nullptr);
    const bool chunked = H5Pget_layout(properties) == H5D_CHUNKED &&
                         H5Pget_chunk(properties, 1, &chunk_entries) == 1;
    const uint64_t chunks = chunked ? (entries + chunk_entries - 1) / chunk_entries : 0;
    count = std::min(count, chunks - std::min(first, chunks));
    std::string differences = chunked ? "" : "not chunked";
    std::vector<ChunkPlace> places;
    if (chunked && count > 0 &&
        !map_chunks(opened.file, opened.header, chunk_entries, H5Tget_size(type), first, count,
                    &places))
        differences = "no map";
    for (uint64_t k = 0; differences.empty() && k < count; k++) {
        const hsize_t start[1] = {(first + k) * chunk_entries};
        haddr_t address = HADDR_UNDEF;
        hsize_t bytes = 0;
        unsigned mask = 0;
        H5Dget_chunk_info_by_coord(dataset, start, &mask, &address, &bytes);
        const ChunkPlace &place = places[k];
        if (place.address != opened.file.base + address || place.bytes != bytes ||
            place.mask != mask)
            differences = "chunk " + std::to_string(first + k) + ": mapped at " +
                          std::to_string(place.address) + ", " + std::to_string(place.bytes) +
                          " bytes, mask " + std::to_string(place.mask) + "; the library's at " +
                          std::to_string(opened.file.base + address) + ", " +
                          std::to_string(bytes) + " bytes, mask " + std::to_string(mask);
    }
    H5Tclose(type);
    H5Sclose(space);
    H5Pclose(properties);
    H5Dclose(dataset);
    H5Fclose(file);
    close(fd);
    return differences;
}
