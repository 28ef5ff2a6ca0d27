// The program's map of a field's chunks against the library's own account of
// them (H5Dget_chunk_info), chunk by chunk, for the chunk indexes writers
// make; and damaged indexes, which give no map, never a wrong one.
#include "chunk_map_check.h"
#include "damaged_files.h"
#include "format/chunk_map.h"
#include "format/object_header.h"
#include "snapshot_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace {

struct MapCase {
    const char *name;
    FileFormat format;
    uint64_t entries, chunk_entries;
    ChunkFilters filters;
    bool mapped;  // the program knows the form
    bool early = false;  // allocated when created (unfiltered): the implicit index
    bool extensible = false;  // of chunks as large as asked, and a dataset that may grow
    bool track_order = false;  // attributes' creation order tracked, phase-change values kept
};

void PrintTo(const MapCase &value, std::ostream *out) { *out << value.name; }

// A file of one field, "f", of `c.entries` noisy values (LZF can't shrink
// some of its chunks, which then skip it).
void write_field(const fs::path &path, const MapCase &c)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> values(c.entries);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = i % 7 == 0 ? noise(random) : static_cast<float>(i / 64);
    const hid_t file = create_snapshot(path, c.format);
    if (c.early) {
        const hsize_t dims[1] = {c.entries}, chunk[1] = {c.chunk_entries};
        const hid_t space = H5Screate_simple(1, dims, nullptr);
        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(properties, 1, chunk);
        H5Pset_alloc_time(properties, H5D_ALLOC_TIME_EARLY);
        const hid_t dataset =
            H5Dcreate2(file, "f", H5T_IEEE_F32LE, space, H5P_DEFAULT, properties, H5P_DEFAULT);
        H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Dclose(dataset);
        H5Pclose(properties);
        H5Sclose(space);
    } else {
        write_dataset(file, "f", H5T_IEEE_F32LE, values.data(), c.entries, Layout::Chunked,
                      c.chunk_entries, c.filters, c.extensible, c.track_order);
    }
    H5Fclose(file);
}

const MapCase map_cases[] = {
    // Object headers whose messages carry their creation order, and keep
    // phase-change values (version 2 whatever the bounds); lengths and
    // addresses of other widths (the map reads 8-byte addresses only).
    // HDF5 1.10.8 can't open its own datasets that may grow in files of
    // 4-byte lengths ("didn't find unlimited dimension").
    {"TrackedAttributeOrder", {}, 1000, 100, ChunkFilters::ShuffleDeflate, true, false, false, true},
    {"TrackedAttributeOrderLatest", {.low_bound = H5F_LIBVER_LATEST}, 3000, 100,
     ChunkFilters::ShuffleDeflate, true, false, true, true},
    {"FourByteLengths", {.length_bytes = 4}, 1000, 100, ChunkFilters::ShuffleDeflate, true},
    {"FourByteLengthsFixedArray", {.low_bound = H5F_LIBVER_LATEST, .length_bytes = 4}, 30000, 10,
     ChunkFilters::ShuffleDeflate, true},
    {"FourByteAddresses", {.offset_bytes = 4}, 1000, 100, ChunkFilters::ShuffleDeflate, false},
    {"EarliestFormat", {}, 1000, 100, ChunkFilters::ShuffleDeflate, true},
    {"ManyLevels", {.chunk_index_k = 2}, 5000, 10, ChunkFilters::ShuffleDeflate, true},
    {"LargeK", {.chunk_index_k = 200}, 20000, 10, ChunkFilters::None, true},
    {"DeepDefaultTree", {}, 200000, 50, ChunkFilters::ShuffleDeflate, true},
    {"UserBlock", {.user_block = 1024}, 3000, 100, ChunkFilters::ShuffleDeflate, true},
    {"ChunksThatSkipLzf", {}, 4000, 16, ChunkFilters::Lzf, true},
    {"PartialLastChunk", {}, 1005, 100, ChunkFilters::ShuffleDeflateFletcher, true},
    {"Version18Format", {.low_bound = H5F_LIBVER_V18}, 1000, 100, ChunkFilters::ShuffleDeflate,
     true},
    {"Version18FormatUserBlock", {.low_bound = H5F_LIBVER_V18, .user_block = 2048}, 30000, 10,
     ChunkFilters::Lzf, true},
    // The latest format: a fixed array, paged beyond 1,024 chunks.
    {"FixedArray", {.low_bound = H5F_LIBVER_LATEST}, 1000, 100, ChunkFilters::ShuffleDeflate, true},
    {"FixedArrayUnfiltered", {.low_bound = H5F_LIBVER_LATEST}, 1000, 100, ChunkFilters::None, true},
    {"PagedFixedArray", {.low_bound = H5F_LIBVER_LATEST}, 30000, 10, ChunkFilters::ShuffleDeflate,
     true},
    {"PagedFixedArrayUserBlock", {.low_bound = H5F_LIBVER_LATEST, .user_block = 512}, 50000, 16,
     ChunkFilters::Lzf, true},
    {"SingleChunk", {.low_bound = H5F_LIBVER_LATEST}, 1000, 1000, ChunkFilters::ShuffleDeflate,
     true},
    {"SingleChunkUnfiltered", {.low_bound = H5F_LIBVER_LATEST}, 1000, 1000, ChunkFilters::None,
     true},
    {"Implicit", {.low_bound = H5F_LIBVER_LATEST}, 3000, 100, ChunkFilters::None, true, true},
    {"ImplicitUserBlock", {.low_bound = H5F_LIBVER_LATEST, .user_block = 4096}, 3000, 7,
     ChunkFilters::None, true, true},
    {"EarlyAllocationEarliestFormat", {}, 3000, 100, ChunkFilters::None, true, true},
    // The extensible array of a dataset that may grow: chunks in the index
    // block, in its data blocks, and in super blocks' paged data blocks.
    {"ExtensibleArray", {.low_bound = H5F_LIBVER_LATEST}, 3000, 100, ChunkFilters::ShuffleDeflate,
     true, false, true},
    {"ExtensibleArrayManyChunks", {.low_bound = H5F_LIBVER_LATEST}, 60000, 10, ChunkFilters::None,
     true, false, true},
    {"ExtensibleArrayFilteredUserBlock", {.low_bound = H5F_LIBVER_LATEST, .user_block = 1024},
     40000, 8, ChunkFilters::ShuffleDeflate, true, false, true},
};

class ChunkMap : public testing::TestWithParam<MapCase> {};

TEST_P(ChunkMap, EqualsTheLibrarysChunkByChunk)
{
    const MapCase &c = GetParam();
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    const uint64_t chunks = (c.entries + c.chunk_entries - 1) / c.chunk_entries;
    // The whole field, and a share from inside it.
    for (const auto &[first, count] : {std::pair<uint64_t, uint64_t>{0, chunks},
                                      std::pair<uint64_t, uint64_t>{chunks / 3, chunks / 2 + 1}})
        EXPECT_EQ(map_differences(path, "f", first, count), c.mapped ? "" : "no map")
            << "chunks " << first << " to " << first + count - 1;
}

INSTANTIATE_TEST_SUITE_P(Writers, ChunkMap, testing::ValuesIn(map_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Past some 131,000 chunks an extensible array's data blocks are paged. The
// library's chunk info walks every chunk (too slow for so many); its read of
// each raw chunk is the reference: the map's place holds the same bytes.
TEST(ChunkMap, PagedExtensibleArrayHoldsTheLibrarysRawChunks)
{
    const MapCase c = {"", {.low_bound = H5F_LIBVER_LATEST}, 280000, 2, ChunkFilters::Lzf, true,
                       false, true};
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    const int fd = open(path.c_str(), O_RDONLY);
    const Opened opened = open_for_map(path, fd);
    const size_t chunks = c.entries / c.chunk_entries;
    std::vector<ChunkPlace> places;
    ASSERT_TRUE(map_chunks(opened.file, opened.header, c.chunk_entries, 4, 0, chunks, &places));

    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, "f", H5P_DEFAULT);
    std::vector<unsigned char> by_library, by_map;
    size_t differ = 0;
    for (size_t k = 0; k < chunks; k++) {
        const hsize_t start[1] = {k * c.chunk_entries};
        hsize_t bytes = 0;
        uint32_t mask = 0;
        H5Dget_chunk_storage_size(dataset, start, &bytes);
        by_library.resize(bytes);
        by_map.resize(places[k].bytes);
        const bool same =
            bytes == places[k].bytes &&
            H5Dread_chunk(dataset, H5P_DEFAULT, start, &mask, by_library.data()) >= 0 &&
            pread(fd, by_map.data(), by_map.size(), static_cast<off_t>(places[k].address)) ==
                static_cast<ssize_t>(by_map.size()) &&
            by_map == by_library && mask == places[k].mask;
        if (!same && differ++ < 5)
            ADD_FAILURE() << "chunk " << k;
    }
    EXPECT_EQ(differ, 0u);
    H5Dclose(dataset);
    H5Fclose(file);
    close(fd);
}

// Every byte of the B-tree's first nodes, and of the field's object header,
// changed in turn, one at a time: the map is whole and inside the file, or
// there is none. A version 2 header's checksum refuses every change to it.
struct DamageCase {
    const char *name;
    FileFormat format;
    const char *signature;  // of the structures damaged; "": the object header
    bool checksummed;
    bool extensible = false;  // a dataset that may grow
};

void PrintTo(const DamageCase &value, std::ostream *out) { *out << value.name; }

class DamagedChunkMap : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedChunkMap, IsNeverAWrongMap)
{
    const DamageCase &d = GetParam();
    const MapCase c = {"", d.format, 400, 10, ChunkFilters::None, true, false, d.extensible};
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    const std::string pristine = file_text(path);
    const int fd = open(path.c_str(), O_RDONLY);
    const Opened opened = open_for_map(path, fd);
    close(fd);

    const std::string signature = d.signature;
    std::vector<size_t> starts;
    if (signature.empty())
        starts.push_back(opened.header);
    for (size_t at = signature.empty() ? std::string::npos : pristine.find(signature);
         at != std::string::npos && starts.size() < 12; at = pristine.find(signature, at + 1))
        starts.push_back(at);
    const fs::path damaged = dir / "damaged.h5";
    size_t refused = 0, tried = 0;
    for (const size_t start : starts)
        for (size_t at = start; at < start + 160 && at < pristine.size(); at++, tried++) {
            std::string contents = pristine;
            contents[at] = static_cast<char>(contents[at] ^ (at % 2 == 0 ? 0x01 : 0x80));
            std::ofstream(damaged, std::ios::binary | std::ios::trunc) << contents;
            const int damaged_fd = open(damaged.c_str(), O_RDONLY);
            MappedFile file = opened.file;
            file.fd = damaged_fd;
            std::vector<ChunkPlace> places;
            if (map_chunks(file, opened.header, c.chunk_entries, 4, 0, 40, &places)) {
                for (size_t k = 0; k < places.size(); k++) {
                    EXPECT_GT(places[k].bytes, 0u) << "byte " << at << ", chunk " << k;
                    EXPECT_LE(places[k].address + places[k].bytes, file.declared_end)
                        << "byte " << at << ", chunk " << k;
                }
            } else {
                refused++;
            }
            close(damaged_fd);
        }
    EXPECT_GT(tried, 0u);
    EXPECT_GT(refused, 0u);
    if (d.checksummed) {
        EXPECT_EQ(refused, tried);
    }
}

const DamageCase damage_cases[] = {
    {"Version1Tree", {.chunk_index_k = 2}, "TREE", false},
    {"Version1Header", {.chunk_index_k = 2}, "", false},
    {"Version2Header", {.low_bound = H5F_LIBVER_V18}, "", true},
    {"Version2HeaderTree", {.low_bound = H5F_LIBVER_V18}, "TREE", false},
    {"FixedArrayHeader", {.low_bound = H5F_LIBVER_LATEST}, "FAHD", true},
    {"FixedArrayDataBlock", {.low_bound = H5F_LIBVER_LATEST}, "FADB", true},
    {"ExtensibleArrayHeader", {.low_bound = H5F_LIBVER_LATEST}, "EAHD", true, true},
    {"ExtensibleArrayIndexBlock", {.low_bound = H5F_LIBVER_LATEST}, "EAIB", true, true},
    {"ExtensibleArrayDataBlock", {.low_bound = H5F_LIBVER_LATEST}, "EADB", true, true},
};

INSTANTIATE_TEST_SUITE_P(Bytes, DamagedChunkMap, testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A version 1 B-tree whose root node leads back into the tree: a child
// that is the root itself, and two children that are one node. Only the
// addresses change, so every key still holds: there is no map, and no loop.
TEST(DamagedChunkMap, TreeThatLeadsBackIntoItselfIsNoMap)
{
    const MapCase c = {"", {.chunk_index_k = 2}, 400, 10, ChunkFilters::None, true};
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    const std::string pristine = file_text(path);
    // The root: the node of the highest level (byte 5 after the signature).
    size_t root = std::string::npos;
    for (size_t at = pristine.find("TREE"); at != std::string::npos;
         at = pristine.find("TREE", at + 1))
        if (root == std::string::npos || pristine[at + 5] > pristine[root + 5])
            root = at;
    ASSERT_NE(root, std::string::npos);
    ASSERT_GT(pristine[root + 5], 0);
    // Signature, type, level, entries used, two siblings; then key, child, key, ...
    constexpr size_t CHILDREN = 8 + 2 * 8, KEY = 4 + 4 + 2 * 8, CHILD = 8;
    const size_t first_child = root + CHILDREN + KEY, second_child = first_child + CHILD + KEY;
    const uint64_t root_address = root;  // no user block: addresses are offsets in the file
    const std::string root_bytes(reinterpret_cast<const char *>(&root_address), 8);
    const struct {
        const char *name;
        size_t at;
        std::string address;
    } cases[] = {
        {"a child that is the root", first_child, root_bytes},
        {"two children that are one node", second_child, pristine.substr(first_child, 8)},
    };
    for (const auto &k : cases) {
        std::string contents = pristine;
        contents.replace(k.at, 8, k.address);
        const fs::path damaged = dir / "damaged.h5";
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << contents;
        const int fd = open(damaged.c_str(), O_RDONLY);
        const Opened opened = open_for_map(path, fd);
        std::vector<ChunkPlace> places;
        EXPECT_FALSE(map_chunks(opened.file, opened.header, c.chunk_entries, 4, 0, 40, &places))
            << k.name;
        close(fd);
    }
}

// An extensible array whose index block points the slot of one super block
// at another whose data blocks hold as many entries (its checksum made to
// hold): super block 6 at 5, chunks of one entry. The block read as one
// must not serve as the other, whose entries it does not hold.
TEST(DamagedChunkMap, SuperBlockTakenForAnotherIsNoMap)
{
    const MapCase c = {"", {.low_bound = H5F_LIBVER_LATEST}, 1100, 1, ChunkFilters::None, true,
                       false, true};
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    std::string contents = file_text(path);
    const size_t head = contents.find("EAHD"), index = contents.find("EAIB");
    ASSERT_NE(head, std::string::npos);
    ASSERT_NE(index, std::string::npos);
    // The header: entry bytes, max bits, index entries, data block minimum,
    // super block minimum, all powers of two but the first. The index
    // block: prefix (6 bytes and the header's address), entries, data
    // block addresses, super block addresses, checksum.
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(contents[at]); };
    const size_t entry_bytes = byte(head + 6), max_bits = byte(head + 7);
    const size_t index_entries = byte(head + 8), data_min = byte(head + 9), super_min = byte(head + 10);
    const size_t supers = 1 + max_bits - static_cast<size_t>(std::countr_zero(data_min));
    const size_t direct_supers = 2 * static_cast<size_t>(std::countr_zero(super_min));
    const size_t supers_at = index + 14 + index_entries * entry_bytes + 2 * (super_min - 1) * 8;
    const size_t checksum_at = supers_at + (supers - direct_supers) * 8;
    const size_t fifth = supers_at + (5 - direct_supers) * 8;
    contents.replace(fifth + 8, 8, contents.substr(fifth, 8));
    set_checksum(contents, index, checksum_at);
    const fs::path damaged = dir / "damaged.h5";
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << contents;

    for (const fs::path &file : {path, damaged}) {
        const int fd = open(file.c_str(), O_RDONLY);
        const Opened opened = open_for_map(path, fd);
        std::vector<ChunkPlace> places;
        EXPECT_EQ(map_chunks(opened.file, opened.header, 1, 4, 0, c.entries, &places), file == path)
            << file;
        close(fd);
    }
}

// A B-tree of many levels (2 children a node at least) over 50 chunks of 8
// entries: keys that are powers of two, which only order and ranges tell apart.
const MapCase TREE_OF_EIGHTS = {"", {.chunk_index_k = 2}, 400, 8, ChunkFilters::None, true};

// A node of such a tree: signature, type, level, entries (2), two siblings;
// then key (size 4, mask 4, offsets 2 x 8), child (8), key, ...
constexpr size_t NODE_HEAD = 8 + 2 * 8, KEY_BYTES = 24, ENTRY_BYTES = KEY_BYTES + 8;

// Every byte of a B-tree of many levels over chunks of 8 entries changed in
// turn: the keys of damaged nodes stay on the chunks' boundaries, so that
// only their order and their parents' ranges can tell the damage. Wherever
// the program makes a map, it is the library's account of the chunks.
TEST(DamagedChunkMap, KeysOnChunkBoundariesGiveTheLibrarysMapOrNone)
{
    const MapCase &c = TREE_OF_EIGHTS;
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    const std::string pristine = file_text(path);
    const fs::path damaged = dir / "damaged.h5";
    size_t refused = 0, tried = 0;
    H5E_BEGIN_TRY
    {
        for (size_t start = pristine.find("TREE"); start != std::string::npos;
             start = pristine.find("TREE", start + 1)) {
            if (pristine[start + 4] != 1)
                continue;  // a group's tree
            // Past the node's header: its keys and children.
            for (size_t at = start + 24; at < start + 24 + 5 * 32 && at < pristine.size(); at++) {
                std::string contents = pristine;
                contents[at] = static_cast<char>(contents[at] ^ (at % 2 == 0 ? 0x08 : 0x40));
                std::ofstream(damaged, std::ios::binary | std::ios::trunc) << contents;
                const std::string differences = map_differences(damaged, "f", 0, 50);
                EXPECT_TRUE(differences.empty() || differences == "no map")
                    << "byte " << at << ": " << differences;
                refused += differences == "no map";
                tried++;
            }
        }
    }
    H5E_END_TRY;
    EXPECT_GT(tried, 100u);
    EXPECT_GT(refused, 0u);
}

// Keys out of their order in a B-tree of chunks of 8 entries (2 children a
// node at least), each still on a chunk's boundary: two keys of a leaf
// swapped, and a parent's key moved one chunk on past its child's first.
// Only the order of the keys and their parents' ranges tell the damage,
// which the map refuses, whatever the library makes of such a tree.
TEST(DamagedChunkMap, KeysOutOfTheirOrderGiveNoMap)
{
    const MapCase &c = TREE_OF_EIGHTS;
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    const std::string pristine = file_text(path);
    const auto key_offset = [&](size_t node, size_t i) {
        return node + NODE_HEAD + i * ENTRY_BYTES + 8;
    };
    size_t leaf = std::string::npos, parent = std::string::npos;
    for (size_t at = pristine.find("TREE"); at != std::string::npos; at = pristine.find("TREE", at + 1)) {
        if (pristine[at + 4] != 1 || pristine[at + 6] < 3)
            continue;
        if (pristine[at + 5] == 0 && leaf == std::string::npos)
            leaf = at;
        if (pristine[at + 5] == 1 && parent == std::string::npos)
            parent = at;
    }
    ASSERT_NE(leaf, std::string::npos);
    ASSERT_NE(parent, std::string::npos);
    std::string swapped = pristine;
    swapped.replace(key_offset(leaf, 1), 8, pristine.substr(key_offset(leaf, 2), 8));
    swapped.replace(key_offset(leaf, 2), 8, pristine.substr(key_offset(leaf, 1), 8));
    std::string moved = pristine;
    uint64_t second = 0;
    memcpy(&second, &pristine[key_offset(parent, 1)], 8);
    moved.replace(key_offset(parent, 1), 8, little_endian(second + c.chunk_entries));

    const fs::path damaged = dir / "damaged.h5";
    for (const auto &[name, contents] : {std::pair{"leaf keys swapped", swapped},
                                         std::pair{"parent key moved", moved}}) {
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << contents;
        H5E_BEGIN_TRY { EXPECT_EQ(map_differences(damaged, "f", 0, 50), "no map") << name; }
        H5E_END_TRY;
    }
}

// A version 1 object header whose continuation message is shorter than an
// address and a length: the address and length it would name lie past the
// message, where the next message's bytes begin. No layout is read from
// the block they point at.
TEST(DamagedChunkMap, ContinuationShorterThanItsFieldsIsNoHeader)
{
    const auto bytes16 = [](uint16_t value) { return std::string(reinterpret_cast<char *>(&value), 2); };
    // The prefix: version, reserved, messages (2), references (4), the
    // block's size (4), padding; a message: type (2), size (2), flags,
    // three reserved bytes, its data.
    const std::string prefix = std::string("\x01\x00", 2) + bytes16(2) + little_endian32(1) +
                               little_endian32(32) + std::string(4, '\0');
    const std::string continuation = bytes16(0x0010) + bytes16(8) + std::string(4, '\0') +
                                     little_endian(48) + little_endian(24) + std::string(8, '\0');
    const std::string layout = bytes16(0x0008) + bytes16(16) + std::string(4, '\0') +
                               std::string("\x03\x02\x02", 3) + std::string(13, '\0');
    const std::string contents = prefix + continuation + layout;
    ScratchDirectory dir;
    const fs::path path = dir / "header.bin";
    std::ofstream(path, std::ios::binary) << contents;
    const int fd = open(path.c_str(), O_RDONLY);
    const MappedFile file = {fd, 0, contents.size(), 8, 8};
    std::vector<unsigned char> found;
    EXPECT_FALSE(read_layout_message(file, 0, &found));
    close(fd);
}

// A node put between a B-tree's root and one of its children, of the
// level the root's children have, whose one entry leads to that child (of
// the same level): a chain one level too deep. Every key still holds, and
// the levels alone tell the damage.
TEST(DamagedChunkMap, ChildOfItsParentsLevelIsNoMap)
{
    const MapCase &c = TREE_OF_EIGHTS;
    ScratchDirectory dir;
    const fs::path path = dir / "field.h5";
    write_field(path, c);
    std::string contents = file_text(path);
    size_t root = std::string::npos;
    for (size_t at = contents.find("TREE"); at != std::string::npos; at = contents.find("TREE", at + 1))
        if (contents[at + 4] == 1 && (root == std::string::npos || contents[at + 5] > contents[root + 5]))
            root = at;
    ASSERT_NE(root, std::string::npos);
    ASSERT_GE(contents[root + 5], 2);
    uint64_t child = 0;
    memcpy(&child, &contents[root + NODE_HEAD + KEY_BYTES], 8);
    const size_t child_entries = static_cast<unsigned char>(contents[child + 6]);
    const std::string between =
        contents.substr(child, 6) + std::string("\x01\x00", 2) + std::string(16, '\xff') +
        contents.substr(child + NODE_HEAD, KEY_BYTES) + little_endian(child) +
        contents.substr(child + NODE_HEAD + child_entries * ENTRY_BYTES, KEY_BYTES);
    // At the end of the file, which the superblock (version 0) declares at byte 40.
    const uint64_t at = contents.size();
    contents += between;
    contents.replace(40, 8, little_endian(contents.size()));
    contents.replace(root + NODE_HEAD + KEY_BYTES, 8, little_endian(at));
    const fs::path damaged = dir / "damaged.h5";
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << contents;

    const int fd = open(damaged.c_str(), O_RDONLY);
    const Opened opened = open_for_map(path, fd);
    MappedFile file = opened.file;
    file.declared_end = contents.size();
    std::vector<ChunkPlace> places;
    EXPECT_FALSE(map_chunks(file, opened.header, c.chunk_entries, 4, 0, 50, &places));
    close(fd);
}

}  // namespace
