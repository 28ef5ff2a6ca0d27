// The table of bad input: pairs spoiled one way each, with the words of the
// report that each must end in, for the program's tests and the library's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <hdf5.h>

#include "chunk_map_check.h"
#include "damaged_files.h"
#include "snapshot_fixture.h"

// How often `part` stands in `text` (value lines in an account, say).
inline int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Stored forms that bad pairs start from.
static const SnapshotSpec chunked4 = {.layout = Layout::Chunked, .chunk_entries = 4};
static const SnapshotSpec latest_chunked4 = {.layout = Layout::Chunked, .chunk_entries = 4,
                                             .format = {.low_bound = H5F_LIBVER_LATEST}};
static const SnapshotSpec unfiltered10 = {.layout = Layout::Chunked, .chunk_entries = 10,
                                          .filters = ChunkFilters::None};

static hid_t dataset_of_shape(hid_t file, const char *field, std::vector<hsize_t> dims,
                              hid_t type = H5T_IEEE_F32LE)
{
    const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                     : H5Screate_simple(static_cast<int>(dims.size()),
                                                        dims.data(), nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    if (!dims.empty() && dims[0] > (1u << 20)) {
        // Never written, so the file stays small; its own fill value makes it valid.
        const hsize_t chunk[1] = {1024};
        H5Pset_chunk(properties, 1, chunk);
        const float fill = 1.5f;
        H5Pset_fill_value(properties, H5T_NATIVE_FLOAT, &fill);
    }
    const hid_t dataset = H5Dcreate2(file, field, type, space, H5P_DEFAULT, properties,
                                     H5P_DEFAULT);
    H5Pclose(properties);
    H5Sclose(space);
    return dataset;
}

using Spoil = std::function<void(const ScratchDirectory &)>;

// Bad files are made from good ones: field `field` of `snapshot` taken away
// and `make` given the file to put what it likes under that name.
static Spoil in_place_of(const char *snapshot, const char *field,
                         std::function<void(hid_t file)> make)
{
    return [=](const ScratchDirectory &dir) {
        const hid_t file = H5Fopen((dir / snapshot).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        H5Ldelete(file, field, H5P_DEFAULT);
        make(file);
        H5Fclose(file);
    };
}

// A dataset of another shape (none: scalar) or element type in place of one.
static Spoil replaced(const char *snapshot, const char *field, std::vector<hsize_t> dims,
                      hid_t type = H5T_IEEE_F32LE)
{
    return in_place_of(snapshot, field, [=](hid_t file) {
        H5Dclose(dataset_of_shape(file, field, dims, type));
    });
}

// Field `field` of `snapshot` under the name `name`.
static Spoil renamed(const char *snapshot, const char *field, const char *name)
{
    return [=](const ScratchDirectory &dir) {
        const hid_t file = H5Fopen((dir / snapshot).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        H5Lmove(file, field, file, name, H5P_DEFAULT, H5P_DEFAULT);
        H5Fclose(file);
    };
}

struct BadCase {
    const char *name;
    Spoil spoil;
    std::vector<std::string> report_words;
    int value_lines;  // fields read before the failure
    std::string printed = "";  // words of the account before the failure
};

inline void PrintTo(const BadCase &value, std::ostream *out) { *out << value.name; }

static const std::string FIRST = std::string("snapshot file \"") + FIRST_SNAPSHOT + "\"";
static const std::string SECOND = std::string("snapshot file \"") + SECOND_SNAPSHOT + "\"";

static const BadCase bad_cases[] = {
    {"FirstFileMissing", [](auto &dir) { fs::remove(dir / FIRST_SNAPSHOT); },
     {"Can't open " + FIRST + ": it does not exist (or is a dangling symbolic link)\n"}, 0},
    {"FirstFileNotHdf5",
     [](auto &dir) { std::ofstream(dir / FIRST_SNAPSHOT) << "xcoord,ycoord\n1,2\n"; },
     {"Can't open " + FIRST + ": it is not an HDF5 file (no HDF5 signature)\n"}, 0},
    {"FirstFileTruncated",
     [](auto &dir) { fs::resize_file(dir / FIRST_SNAPSHOT, 3000); },
     {"Can't open " + FIRST + ": it is truncated: the file has 3000 bytes, the snapshot "
      "declares "}, 0},
    // Superblock version 0: the end-of-file address follows the base address
    // and the free-space address, at byte 40.
    {"EndOfFileUndefined",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         const uint64_t end = fs::file_size(path);
         patch_first(path, little_endian(end), 40, std::string(8, '\xff'));
     },
     {"Can't open " + SECOND + ": its superblock declares no end of the file (an undefined "
      "end-of-file address): the file is damaged\n"}, 12},
    {"SecondFileDanglingSymlink",
     [](auto &dir) {
         fs::remove(dir / SECOND_SNAPSHOT);
         fs::create_symlink("gone.h5", dir / SECOND_SNAPSHOT);
     },
     {"Can't open " + SECOND + ": it does not exist (or is a dangling symbolic link)\n"}, 12},
    {"SecondFileIsADirectory",
     [](auto &dir) {
         fs::remove(dir / SECOND_SNAPSHOT);
         fs::create_directory(dir / SECOND_SNAPSHOT);
     },
     {"Can't open " + SECOND + ": it is a directory\n"}, 12},
    {"SecondFileSymlinkLoop",
     [](auto &dir) {
         fs::remove(dir / SECOND_SNAPSHOT);
         fs::create_symlink(SECOND_SNAPSHOT, dir / SECOND_SNAPSHOT);
     },
     {"Can't open " + SECOND + ": too many levels of symbolic links\n"}, 12},
    {"FirstFieldMissing",
     [](auto &dir) { write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.skip_field = "xcoord"}); },
     {"Can't open dataset \"xcoord\" in " + FIRST + ": the file holds no object of that name in "
      "its root group; the nearest names it holds there: \"ycoord\", \"zcoord\"\n"}, 0},
    // The root group's local heap (the first of the file) names a free
    // block past its data: the library can't look up a name in it, and the
    // diagnosis must not walk it either.
    {"RootGroupHeapDamaged",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         const std::string bytes = file_text(path);
         const size_t heap = bytes.find("HEAP");
         require(heap != std::string::npos, "no local heap in " + path.string());
         uint64_t data_bytes = 0;
         memcpy(&data_bytes, &bytes[heap + 8], 8);
         patch_first(path, "HEAP", 0, bytes.substr(heap, 16) + little_endian(data_bytes + 8));
     },
     {"Can't open dataset \"xcoord\" in " + SECOND + ": the file's root group can't be read: "
      "the file is damaged\n"}, 12},
    // The heap's last bytes (its free block, now none) hold no NUL, and the first
    // field's entry names them: the library would copy that name past its
    // buffer while it lists the group.
    {"RootGroupNameUnterminated",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         std::string bytes = file_text(path);
         const size_t heap = bytes.find("HEAP");
         require(heap != std::string::npos, "no local heap in " + path.string());
         uint64_t data_bytes = 0, free = 0, data_at = 0;
         memcpy(&data_bytes, &bytes[heap + 8], 8);
         memcpy(&free, &bytes[heap + 16], 8);
         memcpy(&data_at, &bytes[heap + 24], 8);
         require(free < data_bytes, "no free block in the local heap of " + path.string());
         const size_t name = bytes.find(std::string("xcoord\0", 7), data_at) - data_at;
         const size_t entry = bytes.find(little_endian(name) +
                                         little_endian(object_header(path, "xcoord")));
         require(entry != std::string::npos, "no symbol of xcoord in " + path.string());
         bytes.replace(heap + 16, 8, little_endian(1));  // the end of the free list
         std::fill(bytes.begin() + data_at + free, bytes.begin() + data_at + data_bytes, 'x');
         bytes.replace(entry, 8, little_endian(free));
         std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
     },
     {"Can't open dataset \"xcoord\" in " + SECOND + ": the file's root group can't be read: "
      "the file is damaged\n"}, 12},
    // The B-tree's keys all name "B": a look-up finds no "xcoord", which the
    // group still lists. The report must not say that it holds none.
    {"RootGroupKeysDamaged",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         std::string bytes = file_text(path);
         const size_t heap = bytes.find("HEAP"), node = bytes.find("TREE");
         require(heap != std::string::npos && node != std::string::npos, "no root group");
         uint64_t data_at = 0;
         memcpy(&data_at, &bytes[heap + 24], 8);
         const size_t name = bytes.find(std::string("\0B\0", 3), data_at) + 1 - data_at;
         const size_t entries = static_cast<unsigned char>(bytes[node + 6]);
         for (size_t k = 1; k <= entries; k++)
             bytes.replace(node + 24 + 16 * k, 8, little_endian(name));
         std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
     },
     {"Can't open dataset \"xcoord\" in " + SECOND + ": the file's root group can't be read: "
      "the file is damaged\n"}, 12},
    {"FieldsUnderAGroup",
     [](auto &dir) {
         const fs::path path = dir / FIRST_SNAPSHOT;
         fs::remove(path);
         const hid_t file = create_snapshot(path);
         H5Gclose(H5Gcreate2(file, "PartType0", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
         const float values[10] = {};
         for (const char *field : FIELD_NAMES)
             write_dataset(file, ("PartType0/" + std::string(field)).c_str(), H5T_IEEE_F32LE,
                           values, 10, Layout::Contiguous);
         H5Fclose(file);
     },
     {"Can't open dataset \"xcoord\" in " + FIRST + ": the file holds no object of that name in "
      "its root group, but a dataset of that name in group \"/PartType0\"\n"}, 0},
    {"FieldMisspelt", renamed(SECOND_SNAPSHOT, "temperature", "temprature"),
     {"Can't open dataset \"temperature\" in " + SECOND + ": the file holds no object of that "
      "name in its root group; the nearest names it holds there: \"temprature\"\n"}, 19},
    // Three edits off an 11-letter name: the most a suggestion may be.
    {"FieldMisspeltAtTheBound", renamed(SECOND_SNAPSHOT, "temperature", "tmprture"),
     {"Can't open dataset \"temperature\" in " + SECOND + ": the file holds no object of that "
      "name in its root group; the nearest names it holds there: \"tmprture\"\n"}, 19},
    {"FieldIsAGroup",
     in_place_of(SECOND_SNAPSHOT, "B", [](hid_t file) {
         H5Gclose(H5Gcreate2(file, "B", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
     }),
     {"Can't open dataset \"B\" in " + SECOND + ": it is a group, not a dataset\n"}, 21},
    {"FieldIsADatatype",
     in_place_of(SECOND_SNAPSHOT, "B", [](hid_t file) {
         const hid_t type = H5Tcopy(H5T_IEEE_F32LE);
         H5Tcommit2(file, "B", type, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         H5Tclose(type);
     }),
     {"Can't open dataset \"B\" in " + SECOND + ": it is a named datatype, not a dataset\n"}, 21},
    {"FieldADanglingSoftLink",
     in_place_of(SECOND_SNAPSHOT, "B", [](hid_t file) {
         H5Lcreate_soft("/fields/B", file, "B", H5P_DEFAULT, H5P_DEFAULT);
     }),
     {"Can't open dataset \"B\" in " + SECOND + ": it is a soft link to \"/fields/B\", which "
      "leads to no object\n"}, 21},
    {"FieldAnExternalLinkToAMissingFile",
     in_place_of(SECOND_SNAPSHOT, "B", [](hid_t file) {
         H5Lcreate_external("gone.h5", "/B", file, "B", H5P_DEFAULT, H5P_DEFAULT);
     }),
     {"Can't open dataset \"B\" in " + SECOND + ": it is an external link to \"/B\" in file "
      "\"gone.h5\", which can't be opened\n"}, 21},
    {"FirstFieldTwoDimensional",
     replaced(FIRST_SNAPSHOT, "xcoord", {10, 3}),
     {"Dataset \"xcoord\" in " + FIRST + " has rank 2, not 1"}, 0},
    {"FirstFieldTooLargeForMemory",
     replaced(FIRST_SNAPSHOT, "xcoord", {1ull << 40}),
     {"Allocation failed", "1099511627776 tracers"}, 0, "\nSize of dataset = 1099511627776\n"},
    {"StringFieldInFirst",
     replaced(FIRST_SNAPSHOT, "B", {10}, H5T_C_S1),
     {"Dataset \"B\" in " + FIRST + " does not hold numbers"}, 9},
    {"ScalarFieldInFirst",
     replaced(FIRST_SNAPSHOT, "temperature", {}),
     {"Dataset \"temperature\" in " + FIRST + " has rank 0, not 1"}, 7},
    {"SecondFileMissing", [](auto &dir) { fs::remove(dir / SECOND_SNAPSHOT); },
     {"Can't open " + SECOND}, 12},
    {"FieldMissingInSecond",
     [](auto &dir) { write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.skip_field = "density"}); },
     {"Can't open dataset \"density\" in " + SECOND + ": the file holds no object of that name "
      "in its root group\n"}, 18},
    {"ShortFieldInSecond",
     replaced(SECOND_SNAPSHOT, "ycoord", {5}),
     {"Dataset \"ycoord\" in " + SECOND + " holds 5 entries, fewer than the 10 to read"}, 13},
    {"TwoDimensionalFieldInSecond",
     replaced(SECOND_SNAPSHOT, "rot_v", {10, 2}),
     {"Dataset \"rot_v\" in " + SECOND + " has rank 2, not 1"}, 23},
    {"NeverWrittenFieldInSecond",
     replaced(SECOND_SNAPSHOT, "zvelocity", {10}),
     {"Dataset \"zvelocity\" in " + SECOND + " was never written"}, 17},
    {"NeverWrittenChunkedFieldInSecond",
     in_place_of(SECOND_SNAPSHOT, "zvelocity", [](hid_t file) {
         const hsize_t entries[1] = {10}, chunk[1] = {4};
         const hid_t space = H5Screate_simple(1, entries, nullptr);
         const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_chunk(properties, 1, chunk);
         H5Dclose(H5Dcreate2(file, "zvelocity", H5T_IEEE_F32LE, space, H5P_DEFAULT, properties,
                             H5P_DEFAULT));
         H5Pclose(properties);
         H5Sclose(space);
     }),
     {"Dataset \"zvelocity\" in " + SECOND + " was never written: it has no storage and no fill "
      "value of its own\n"}, 17},
    {"MissingChunkInSecond",
     [](auto &dir) { write_all_but_last_chunk(dir, 1, "mach", nullptr); },
     {"Dataset \"mach\" in " + SECOND + " has no stored chunk for entries 8 to 9"}, 20},
    {"ContiguousExtentRaisedPastItsData",
     [](auto &dir) { raise_extent(dir / FIRST_SNAPSHOT, "xcoord", 10, 1000); },
     {"Dataset \"xcoord\" in " + FIRST + " stores 40 bytes, fewer than the 1000 entries of 4 "
      "bytes to read"}, 0},
    {"FirstExtentOneEntryPastItsData",
     [](auto &dir) { raise_extent(dir / FIRST_SNAPSHOT, "xcoord", 10, 11); },
     {"Dataset \"xcoord\" in " + FIRST + " stores 40 bytes, fewer than the 11 entries of 4 "
      "bytes to read"}, 0},
    {"ExtentWhoseBytesOverflow",
     [](auto &dir) { raise_extent(dir / FIRST_SNAPSHOT, "xcoord", 10, uint64_t{1} << 62); },
     {"Dataset \"xcoord\" in " + FIRST + " stores 40 bytes, fewer than the "
      "4611686018427387904 entries of 4 bytes to read"}, 0},
    // A chunked extent raised far past its chunks: more chunks than the
    // file could index, whose map is not made.
    {"ChunkedExtentRaisedPastItsChunks",
     [](auto &dir) {
         write_known_snapshot(dir / FIRST_SNAPSHOT, 0,
                              {.entries = 10, .layout = Layout::Chunked, .chunk_entries = 4});
         raise_extent(dir / FIRST_SNAPSHOT, "xcoord", 10, (uint64_t{1} << 40) + 8);
     },
     {"Dataset \"xcoord\" in " + FIRST + " has no stored chunk for entries 12 to 15"}, 0},
    {"FillTimeNeverContiguous",
     [](auto &dir) { write_unwritten_contiguous(dir, 1, "zvelocity", 2.5f, H5D_FILL_TIME_NEVER); },
     {"Dataset \"zvelocity\" in " + SECOND + " was never written"}, 17},
    {"FillTimeNeverChunk",
     [](auto &dir) {
         const float fill = 2.5f;
         write_all_but_last_chunk(dir, 1, "mach", &fill, H5D_FILL_TIME_NEVER);
     },
     {"Dataset \"mach\" in " + SECOND + " has no stored chunk for entries 8 to 9"}, 20},
    {"ChunkIndexDamaged",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         patch_first(dir / SECOND_SNAPSHOT, "TREE", object_header(dir / SECOND_SNAPSHOT, "mach"),
                     "TRE!");
     },
     {"Dataset \"mach\" in " + SECOND + " has a damaged chunk index, in its B-tree node: the "
      "file is damaged\n"}, 20},
    {"ChunkDimensionRaised",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         raise_chunk_dimension(dir / SECOND_SNAPSHOT, "mach", 4, 65540, 4);
     },
     // The B-tree's keys then stand off the chunks' boundaries.
     {"Dataset \"mach\" in " + SECOND + " has a damaged chunk index, in its B-tree node: the "
      "file is damaged\n"}, 20},
    {"ChunkOfAWidenedTypeInflatesShort",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         // The float's size in its datatype message, 4 bytes become 255.
         patch_first(dir / SECOND_SNAPSHOT, std::string("\x11\x20\x1f\x00\x04\x00\x00\x00", 8),
                     object_header(dir / SECOND_SNAPSHOT, "mach"),
                     std::string("\x11\x20\x1f\x00\xff\x00\x00\x00", 8));
     },
     {"Dataset \"mach\" in " + SECOND + " has a damaged chunk for entries 0 to 3: it "
      "inflates to fewer than its 1020 bytes: the file is damaged\n"}, 20},
    {"ChunkStoredSizeCut",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         cut_chunk(dir / SECOND_SNAPSHOT, "mach", 4, 6);
     },
     {"Dataset \"mach\" in " + SECOND + " has a damaged chunk for entries 4 to 7: "}, 20},
    // An unfiltered chunk of 40 bytes whose key says 4: with 8-byte
    // addresses the program maps the index itself, with 4-byte ones the
    // library reads the chunk (and writes only 4 bytes of it).
    {"ChunkKeySizeCut",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, unfiltered10);
         set_key_size(dir / SECOND_SNAPSHOT, 8, 1, 4);
     },
     {"Dataset \"ycoord\" in " + SECOND + " has a damaged chunk for entries 0 to 9: its index "
      "says 4 stored bytes, where the chunk takes 40: the file is damaged\n"}, 13},
    {"ChunkKeySizeCutFourByteAddresses",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1,
                              {.layout = Layout::Chunked, .chunk_entries = 10,
                               .filters = ChunkFilters::None, .format = {.offset_bytes = 4}});
         set_key_size(dir / SECOND_SNAPSHOT, 4, 1, 4);
     },
     {"Dataset \"ycoord\" in " + SECOND + " has a damaged chunk for entries 0 to 9: fewer than "
      "its 40 stored bytes could be read: the file is damaged\n"}, 13},
    // Super block 5 of the extensible array whose super block comes first in
    // the second file (zcoord's) pointed at the data blocks of its super
    // block 4 (its checksum made to hold): blocks of 64 entries that the
    // library would read as blocks of 128.
    {"ExtensibleArrayBlocksOfAnotherSuperBlock",
     [](auto &dir) {
         const SnapshotSpec spec = {.entries = 1100, .layout = Layout::Chunked, .chunk_entries = 1,
                                    .extensible = true, .format = {.low_bound = H5F_LIBVER_LATEST}};
         write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 1100});
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);
         std::string contents = file_text(dir / SECOND_SNAPSHOT);
         // Signature, version, client, the header's address, the offset in
         // the array (4 bytes), four data block addresses, the checksum.
         const auto super_block = [&](uint32_t offset) {
             return contents.find("EASB" + contents.substr(contents.find("EASB") + 4, 10) +
                                  little_endian32(offset));
         };
         const size_t fourth = super_block(240), fifth = super_block(496);
         require(fourth != std::string::npos && fifth != std::string::npos, "no super blocks");
         contents.replace(fifth + 18, 32, contents.substr(fourth + 18, 32));
         set_checksum(contents, fifth, fifth + 50);
         std::ofstream(dir / SECOND_SNAPSHOT, std::ios::binary | std::ios::trunc) << contents;
     },
     {"Dataset \"zcoord\" in " + SECOND + " has a damaged chunk index, in its extensible "
      "array's data block: the file is damaged\n"}, 14},
    {"ChunkPastTheEndOfTheFile",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         move_chunk_past_end(dir / SECOND_SNAPSHOT, "mach", 4);
     },
     {"Dataset \"mach\" in " + SECOND + " can't be read at entries 4 to 7"}, 20},
    // A whole copy of the chunk, but after the end that the file declares.
    {"ChunkPastTheDeclaredEnd",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         write_known_snapshot(path, 1, chunked4);
         const auto [address, copy] = copy_chunk_past_end(path, "mach", 4);
         patch_first(path, little_endian(address), object_header(path, "mach"), little_endian(copy));
     },
     {"Dataset \"mach\" in " + SECOND + " can't be read at entries 4 to 7"}, 20},
    // The same in a fixed array (the latest format), whose data block's
    // checksum is made to hold: the map leaves the chunk to the library.
    {"FixedArrayChunkPastTheDeclaredEnd",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         write_known_snapshot(path, 1, latest_chunked4);
         const auto [address, copy] = copy_chunk_past_end(path, "mach", 4);
         std::string contents = file_text(path);
         const size_t entry = contents.find(little_endian(address));
         // The data block: signature, version, client, the header's address,
         // the entries (their width in the header, 8 bytes on from "FAHD"), a checksum.
         const size_t block = contents.rfind("FADB", entry);
         const size_t header = contents.find("FAHD"), entries_at = block + 14;
         require(entry != std::string::npos && block != std::string::npos &&
                     header != std::string::npos, "no fixed array");
         const size_t entry_bytes = static_cast<unsigned char>(contents[header + 6]);
         uint64_t entries = 0;
         memcpy(&entries, &contents[header + 8], 8);
         contents.replace(entry, 8, little_endian(copy));
         set_checksum(contents, block, entries_at + entries * entry_bytes);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
     },
     {"Dataset \"mach\" in " + SECOND + " can't be read at entries 4 to 7"}, 20},
    // A fixed array's header that counts one entry where its dataset has
    // three chunks, its data block cut to one entry to match, both
    // checksums made to hold: reading the second chunk's entry would read
    // past the block.
    {"FixedArrayOfTooFewEntries",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         write_known_snapshot(path, 1, latest_chunked4);
         std::string contents = file_text(path);
         // The header: signature, version, client, entry width, page bits,
         // entries (8 bytes), the data block's address (8), the checksum.
         const size_t header = contents.find("FAHD");
         require(header != std::string::npos, "no fixed array");
         const size_t entry_bytes = static_cast<unsigned char>(contents[header + 6]);
         uint64_t block = 0;
         memcpy(&block, &contents[header + 16], 8);
         contents.replace(header + 8, 8, little_endian(1));
         set_checksum(contents, header, header + 24);
         set_checksum(contents, block, block + 14 + entry_bytes);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
     },
     {"Dataset \"xcoord\" in " + SECOND + " has a damaged chunk index, in its fixed array's "
      "header: the file is damaged\n"}, 12},
    {"DeflateStreamCorrupt",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         corrupt_chunk(dir / SECOND_SNAPSHOT, "mach", 4);
     },
     {"Dataset \"mach\" in " + SECOND + " has a damaged chunk for entries 4 to 7: its "
      "compressed data is corrupt: the file is damaged\n"}, 20},
    {"ChunkChecksumMismatch",
     [](auto &dir) {
         SnapshotSpec checksummed = chunked4;
         checksummed.filters = ChunkFilters::ShuffleDeflateFletcher;
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, checksummed);
         corrupt_chunk(dir / SECOND_SNAPSHOT, "mach", 4);
     },
     {"Dataset \"mach\" in " + SECOND + " has a damaged chunk for entries 4 to 7: its "
      "Fletcher-32 checksum does not match its data: the file is damaged\n"}, 20},
    {"LastChunkCorrupt",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         corrupt_chunk(dir / SECOND_SNAPSHOT, "mach", 8);
     },
     {"In file pass/chunked_read.cpp, function read_chunked(), line ",
      "Dataset \"mach\" in " + SECOND + " has a damaged chunk for entries 8 to 9: its "
      "compressed data is corrupt: the file is damaged\n"}, 20},
    {"TailCutInsideTheLastField",
     [](auto &dir) { cut_inside(dir / SECOND_SNAPSHOT, "rot_v", false, 0, 20); },
     {"Can't open " + SECOND + ": it is truncated: the file has "}, 12},
    {"TailCutInsideTheLastChunk",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, chunked4);
         cut_inside(dir / SECOND_SNAPSHOT, "rot_v", true, 8, 5);
     },
     {"Can't open " + SECOND + ": it is truncated: the file has "}, 12},
    {"DataPastTheEndOfTheFile",
     [](auto &dir) { move_data_past_end(dir / SECOND_SNAPSHOT, "rot_v", 12); },
     {"In file pass/contiguous_read.cpp, function read_contiguous(), line ",
      "Dataset \"rot_v\" in " + SECOND + " stores entries 3 to 9 past the end of the file, "
      "which the file declares at byte "}, 23},
    // Bytes appended after the end that the file declares are no data of it.
    {"DataPastTheDeclaredEnd",
     [](auto &dir) {
         const uint64_t end = fs::file_size(dir / SECOND_SNAPSHOT);
         move_data_past_end(dir / SECOND_SNAPSHOT, "rot_v", 12);
         fs::resize_file(dir / SECOND_SNAPSHOT, end + 4096);
     },
     {"Dataset \"rot_v\" in " + SECOND + " stores entries 3 to 9 past the end of the file, "
      "which the file declares at byte "}, 23},
    {"CompactExtentRaisedPastItsData",
     [](auto &dir) {
         write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.layout = Layout::Compact});
         raise_extent(dir / FIRST_SNAPSHOT, "xcoord", 10, 50000);
     },
     {"Dataset \"xcoord\" in " + FIRST + " stores 40 bytes, fewer than the 50000 entries"}, 0},
    // The library leaves objects open behind such a failure: its exit
    // handler would complain of them after the report.
    {"DamagedObjectHeaderOfTheLatestFormat",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         write_known_snapshot(path, 1, {.format = {.low_bound = H5F_LIBVER_LATEST}});
         flip_byte(path, object_header(path, "mach") + 10);
     },
     {"Can't open dataset \"mach\" in " + SECOND + ": its object header can't be read: the file "
      "is damaged\n"}, 20},
    {"LibraryCrashOpeningAField",
     [](auto &dir) { break_layout(dir / SECOND_SNAPSHOT, "mach"); },
     {"The HDF5 library crashed with SIGFPE",
      "while opening dataset \"mach\" in " + SECOND + ": the file is damaged"}, 20},
};

