#include "common.h"
#include "base/read_failure.h"
#include "checks/storage_check.h"
#include "chunk_map_check.h"
#include "bad_inputs.h"
#include "damaged_files.h"
#include "read_input.h"
#include "report.h"
#include "snapshot_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>


TEST(Program, PrintsTheWholeAccountOfAPairAndExitsZero)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 7});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 7});

    const RunResult run = run_program(dir);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_account(7, -100) + "23.000000\n");
    EXPECT_EQ(run.err, "");
}

struct InProcessRead {
    double result;
    std::string out;
    std::string tables;  // the first entry that differs from the file's, or ""
    long open_objects;   // HDF5 objects the read left open
};

// Runs read_input in this process in `dir`, with `read_limit`, and checks both
// tables of the read against `expected`.
static InProcessRead read_in_process(const ScratchDirectory &dir, int64_t read_limit,
                                     const ExpectedValue &expected = known_value)
{
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    const ssize_t open_before = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
    Param.ReadLimit = read_limit;
    testing::internal::CaptureStdout();
    const double result = read_input();
    const std::string out = testing::internal::GetCapturedStdout();
    fs::current_path(previous);
    const float *const tables[2] = {snapshot_table(0), snapshot_table(1)};
    const TableShare share = snapshot_share();
    return {result, out, table_mismatch(tables, share.first, share.count, expected),
            static_cast<long>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) - open_before)};
}

struct LimitCase {
    int64_t read_limit;
    uint64_t expected_n;
};

static void PrintTo(const LimitCase &value, std::ostream *out) { *out << value.read_limit; }

class ReadLimit : public testing::TestWithParam<LimitCase> {};

// The first dataset holds 10 entries, the second file's datasets 15.
TEST_P(ReadLimit, FixesTheEntryCountForBothFiles)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 10});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 15});

    const InProcessRead read = read_in_process(dir, GetParam().read_limit);

    EXPECT_EQ(read.result, 23.0);
    EXPECT_EQ(read.out, expected_account(GetParam().expected_n, GetParam().read_limit));
    EXPECT_EQ(read.tables, "");
    EXPECT_EQ(read.open_objects, 0);
    EXPECT_EQ(snapshot_share().first, 0u);
    EXPECT_EQ(snapshot_share().count, GetParam().expected_n);
    EXPECT_EQ(ThisTask.NpartTotal, static_cast<int64_t>(GetParam().expected_n));
    EXPECT_EQ(ThisTask.Npart[0], static_cast<int64_t>(GetParam().expected_n));
    EXPECT_NE(SphP, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReadLimit,
                         testing::Values(LimitCase{-100, 10}, LimitCase{0, 10}, LimitCase{4, 4},
                                         LimitCase{1, 1}, LimitCase{10, 10},
                                         LimitCase{11, 10}, LimitCase{5000000000, 10}));

struct TableCase {
    const char *name;
    SnapshotSpec first, second;
    int64_t read_limit = -100;
    uint64_t piece = 0;  // most entries a library read moves; 0: no cap
    int threads = 0;     // workers of the program's own read; 0: as many as it takes
};

static void PrintTo(const TableCase &value, std::ostream *out) { *out << value.name; }

class Tables : public testing::TestWithParam<TableCase> {};

// Every entry of both tables, not just the ends the account shows.
TEST_P(Tables, HoldEveryEntryThatTheFilesStore)
{
    const TableCase &c = GetParam();
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, c.first);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, c.second);
    const uint64_t n = c.read_limit > 0 && static_cast<uint64_t>(c.read_limit) <= c.first.entries
                           ? static_cast<uint64_t>(c.read_limit)
                           : c.first.entries;
    set_library_read_cap(c.piece);
    set_span_entries(c.piece);
    set_worker_threads(c.threads);

    const InProcessRead read = read_in_process(dir, c.read_limit);

    EXPECT_EQ(read.out, expected_account(n, c.read_limit));
    EXPECT_EQ(snapshot_share().count, n);
    EXPECT_EQ(read.tables, "");
    EXPECT_EQ(read.open_objects, 0);
}

// Fields of 600,000 tracers lie across huge pages of the table: each but the
// first begins inside one, and is read from there to the next in a piece of
// its own before whole pages.
static const SnapshotSpec across_pages = {.entries = 600000};
// More than 2^15 doubles: more than one 256 KiB block to convert.
static const SnapshotSpec many_blocks = {.entries = 40000, .file_type = H5T_IEEE_F64LE};
// One chunk of 2^20 entries for a field of 10.
static const SnapshotSpec chunk_past_the_field = {
    .layout = Layout::Chunked, .chunk_entries = 1 << 20, .extensible = true};
// Seven unfiltered chunks of a MiB: more batches of chunks than the slots
// that hold them for three workers.
static const SnapshotSpec many_batches = {.entries = 800000, .file_type = H5T_IEEE_F64LE,
                                          .layout = Layout::Chunked, .chunk_entries = 1 << 17,
                                          .filters = ChunkFilters::None};

// With a user block the main thread reads the chunks through the library
// into the ring of slots that the workers decode from: more batches than
// slots for six workers, and chunks larger than a batch's usual MiB.
static const SnapshotSpec ring_batches = {.entries = 800000, .file_type = H5T_IEEE_F64LE,
                                          .layout = Layout::Chunked, .chunk_entries = 1 << 17,
                                          .filters = ChunkFilters::None,
                                          .format = {.user_block = 512}};
static const SnapshotSpec ring_chunks_of_two_mib = {
    .entries = 800000, .file_type = H5T_IEEE_F64LE, .layout = Layout::Chunked,
    .chunk_entries = 1 << 18, .filters = ChunkFilters::None, .format = {.user_block = 512}};

static const TableCase table_cases[] = {
    {"Float32", {}, {}},
    {"Float64", {.file_type = H5T_IEEE_F64LE}, {.file_type = H5T_IEEE_F64LE}},
    {"Int16", {.file_type = H5T_STD_I16LE}, {.file_type = H5T_STD_I32LE}},
    {"BigEndian", {.file_type = H5T_IEEE_F32BE}, {.file_type = H5T_IEEE_F64BE}},
    {"ChunksWithAPartialLast", chunked4,
     {.file_type = H5T_IEEE_F64LE, .layout = Layout::Chunked, .chunk_entries = 3}},
    {"ReadLimitInsideAChunk", chunked4, chunked4, 7},
    {"ReadLimitContiguous", {}, {.entries = 25}, 6},
    {"PiecesOfOne", {}, chunked4, -100, 1},
    {"PiecesOfThree", chunked4, {.file_type = H5T_IEEE_F64LE}, -100, 3},
    {"PiecesOfAllButOne", {.file_type = H5T_IEEE_F64LE}, chunked4, -100, 9},
    {"PiecesUnderAReadLimit", chunked4, {}, 8, 3},
    {"PiecesFromInsideAHugePage", across_pages, across_pages},
    {"Float64OverManyBlocks", many_blocks, many_blocks},
    {"ChunkLargerThanTheField", chunk_past_the_field, chunk_past_the_field},
    {"ManyBatchesOneWorker", many_batches, many_batches, -100, 0, 1},
    {"ManyBatchesTwoWorkers", many_batches, many_batches, -100, 0, 2},
    {"ManyBatchesThreeWorkers", many_batches, many_batches, -100, 0, 3},
    {"RingOfBatchesTwoWorkers", ring_batches, ring_batches, -100, 0, 2},
    {"RingOfBatchesSixWorkers", ring_batches, ring_batches, -100, 0, 6},
    {"RingOfChunksOfTwoMiB", ring_chunks_of_two_mib, ring_chunks_of_two_mib, -100, 0, 3},
    {"RingOfChunksOfTwoMiBSixWorkers", ring_chunks_of_two_mib, ring_chunks_of_two_mib, -100, 0, 6},
};

INSTANTIATE_TEST_SUITE_P(Stored, Tables, testing::ValuesIn(table_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Deflated zeros: each chunk inflates to more bytes than the whole file holds.
TEST(Tables, ChunksLargerThanTheFileThatHoldsThemAreValid)
{
    ScratchDirectory dir;
    const uint64_t entries = 1 << 21;
    const std::vector<float> zeros(entries, 0.0f);
    for (const char *name : {FIRST_SNAPSHOT, SECOND_SNAPSHOT}) {
        const hid_t file = create_snapshot(dir / name);
        for (const char *field : FIELD_NAMES)
            write_dataset(file, field, H5T_IEEE_F32LE, zeros.data(), entries, Layout::Chunked,
                          1 << 20);
        H5Fclose(file);
    }
    ASSERT_LT(fs::file_size(dir / FIRST_SNAPSHOT), (uint64_t{1} << 20) * sizeof(float));

    const InProcessRead read = read_in_process(dir, -100, [](int, int, uint64_t) { return 0.0f; });

    EXPECT_EQ(read.tables, "");
    EXPECT_EQ(fields_read_by_the_program(), 24);
    EXPECT_EQ(count_of(read.out, "=====> 0.000000e+00  ==  0.000000e+00\n"), 24) << read.out;
}

TEST(UnwrittenContiguousField, ReadsAsTheFillValueTheWriterGave)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    const float fill = 3.5f;
    write_unwritten_contiguous(dir, 1, "density", fill, H5D_FILL_TIME_IFSET);

    const InProcessRead read = read_in_process(dir, -100, [&](int s, int j, uint64_t i) {
        return s == 1 && j == 6 ? fill : known_value(s, j, i);
    });

    EXPECT_EQ(read.tables, "");
    EXPECT_NE(read.out.find("6 density\n=====> 3.500000e+00  ==  3.500000e+00\n",
                            read.out.find("Size of dataset")), std::string::npos) << read.out;
}

struct StoredCase {
    const char *name;
    SnapshotSpec first, second;
};

static void PrintTo(const StoredCase &value, std::ostream *out) { *out << value.name; }

// A 32-bit integer padded to 32 bytes a value: wide but real, and HDF5
// converts it exactly.
static hid_t padded_int32()
{
    const hid_t type = H5Tcopy(H5T_STD_I32LE);
    H5Tset_size(type, 32);
    return type;
}

static const StoredCase stored_cases[] = {
    {"Float64", {.file_type = H5T_IEEE_F64LE}, {.file_type = H5T_IEEE_F64LE}},
    {"Int32", {.file_type = H5T_STD_I32LE}, {.file_type = H5T_STD_I32LE}},
    {"UnsignedInt64", {.file_type = H5T_STD_U64LE}, {.file_type = H5T_STD_U64LE}},
    {"BigEndianFloat", {.file_type = H5T_IEEE_F32BE}, {.file_type = H5T_IEEE_F64BE}},
    {"ChunkedCompressed", {.layout = Layout::Chunked},
     {.file_type = H5T_IEEE_F64LE, .layout = Layout::Chunked}},
    {"SecondFileLonger", {.entries = 10}, {.entries = 25, .layout = Layout::Chunked}},
    {"CreatedInReverseOrder", {.reverse_order = true}, {.reverse_order = true}},
    {"EmptyFirstDataset", {.entries = 0}, {.entries = 3}},
    {"WideInteger", {.file_type = padded_int32()}, {.file_type = padded_int32()}},
    {"WideIntegerChunked", {.file_type = padded_int32(), .layout = Layout::Chunked},
     {.file_type = padded_int32(), .layout = Layout::Chunked, .chunk_entries = 3}},
    {"SuperblockVersion1", {.format = {.chunk_index_k = 64}},
     {.layout = Layout::Chunked, .format = {.chunk_index_k = 64}}},
    {"SuperblockVersion2", {.format = {.low_bound = H5F_LIBVER_V18}},
     {.layout = Layout::Chunked, .format = {.low_bound = H5F_LIBVER_V18}}},
    {"SuperblockVersion3", {.format = {.low_bound = H5F_LIBVER_LATEST}},
     {.layout = Layout::Chunked, .format = {.low_bound = H5F_LIBVER_LATEST}}},
    {"UserBlock", {.format = {.user_block = 1024}},
     {.layout = Layout::Chunked, .format = {.user_block = 4096}}},
    {"UserBlockLatestFormat", {.format = {.low_bound = H5F_LIBVER_LATEST, .user_block = 512}},
     {.file_type = H5T_IEEE_F64LE, .format = {.user_block = 2048}}},
};

class ValidPair : public testing::TestWithParam<StoredCase> {};

TEST_P(ValidPair, IsReadAsSinglePrecisionWithTheKnownAccount)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, GetParam().first);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, GetParam().second);

    const RunResult run = run_program(dir);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_account(GetParam().first.entries, -100) + "23.000000\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Stored, ValidPair, testing::ValuesIn(stored_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// HDF5's own tools put a user block before a written file (h5jam) and take it
// away (h5unjam) without rewriting the superblock's base address: the
// library then counts the file's addresses and its end from where the
// superblock stands.
struct JamCase {
    const char *name;
    SnapshotSpec spec;
    int superblock_version;
};

static void PrintTo(const JamCase &value, std::ostream *out) { *out << value.name; }

class ToolMadeUserBlock : public testing::TestWithParam<JamCase> {};

constexpr uint64_t JAM_ENTRIES = 1000;

TEST_P(ToolMadeUserBlock, IsReadAsTheLibraryReadsIt)
{
    if (std::system("h5jam -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "h5jam is missing: install hdf5-tools";
    ScratchDirectory dir;
    write_known_snapshot(dir / "first.h5", 0, GetParam().spec);
    write_known_snapshot(dir / "second.h5", 1, GetParam().spec);
    ASSERT_EQ(static_cast<int>(file_text(dir / "first.h5").at(8)), GetParam().superblock_version);
    std::ofstream(dir / "block.txt") << std::string(700, 'u');  // a block of 1024 bytes
    ASSERT_EQ(run_in(dir, "sh -c 'h5jam -i first.h5 -u block.txt -o " + std::string(FIRST_SNAPSHOT) +
                              " && h5jam -i second.h5 -u block.txt -o " + SECOND_SNAPSHOT + "'")
                  .status, 0);
    ASSERT_EQ(file_text(dir / SECOND_SNAPSHOT).substr(1024, 4), "\x89HDF");

    const InProcessRead jammed = read_in_process(dir, -100);
    EXPECT_EQ(jammed.out, expected_account(JAM_ENTRIES, -100));
    EXPECT_EQ(jammed.tables, "");

    for (const char *name : {FIRST_SNAPSHOT, SECOND_SNAPSHOT}) {
        const std::string file = name;
        ASSERT_EQ(run_in(dir, "sh -c 'h5unjam -i " + file + " -o unjammed.h5 && mv unjammed.h5 " +
                                  file + "'").status, 0);
    }
    ASSERT_EQ(file_text(dir / SECOND_SNAPSHOT).substr(0, 4), "\x89HDF");
    const InProcessRead unjammed = read_in_process(dir, -100);
    EXPECT_EQ(unjammed.out, expected_account(JAM_ENTRIES, -100));
    EXPECT_EQ(unjammed.tables, "");
}

// Fields of more bytes than the block, so that the last ends past the end
// that the superblock declares where that is taken as it stands.
static const JamCase jam_cases[] = {
    {"Contiguous", {.entries = JAM_ENTRIES}, 0},
    {"Chunked", {.entries = JAM_ENTRIES, .layout = Layout::Chunked, .chunk_entries = 100}, 0},
    {"ContiguousSuperblockVersion2",
     {.entries = JAM_ENTRIES, .format = {.low_bound = H5F_LIBVER_V18}}, 2},
    {"ContiguousSuperblockVersion3",
     {.entries = JAM_ENTRIES, .format = {.low_bound = H5F_LIBVER_LATEST}}, 3},
    {"ChunkedSuperblockVersion3",
     {.entries = JAM_ENTRIES, .layout = Layout::Chunked, .chunk_entries = 100,
      .format = {.low_bound = H5F_LIBVER_LATEST}}, 3},
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolMadeUserBlock, testing::ValuesIn(jam_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Copies that HDF5's h5repack makes of a written pair, with the settings it
// offers: another layout or chunk size, other filters, the latest format,
// a user block, aligned objects, paged file space, shared messages. The
// program reads each as the file holds it, and maps every chunked field as
// the library tells its chunks.
struct RepackCase {
    const char *name;
    Layout written;
    const char *options;
};

static void PrintTo(const RepackCase &value, std::ostream *out) { *out << value.name; }

class ToolMadeCopy : public testing::TestWithParam<RepackCase> {};

TEST_P(ToolMadeCopy, IsReadAsTheFileHoldsIt)
{
    if (std::system("h5repack -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "h5repack is missing: install hdf5-tools";
    const RepackCase &c = GetParam();
    ScratchDirectory dir;
    const SnapshotSpec spec = {.entries = JAM_ENTRIES, .layout = c.written, .chunk_entries = 100};
    write_known_snapshot(dir / "first.h5", 0, spec);
    write_known_snapshot(dir / "second.h5", 1, spec);
    std::ofstream(dir / "block.txt") << std::string(2048, 'u');
    const std::string options = c.options;
    ASSERT_EQ(run_in(dir, "sh -c 'h5repack " + options + " first.h5 " + FIRST_SNAPSHOT +
                              " && h5repack " + options + " second.h5 " + SECOND_SNAPSHOT + "'")
                  .status, 0);

    const InProcessRead copy = read_in_process(dir, -100);
    EXPECT_EQ(copy.out, expected_account(JAM_ENTRIES, -100));
    EXPECT_EQ(copy.tables, "");
    for (const char *name : {FIRST_SNAPSHOT, SECOND_SNAPSHOT})
        for (const char *field : FIELD_NAMES) {
            const std::string differences = map_differences(dir / name, field, 0, UINT64_MAX);
            EXPECT_TRUE(differences.empty() || differences == "not chunked")
                << name << ", " << field << ": " << differences;
        }
}

static const RepackCase repack_cases[] = {
    {"LatestFormat", Layout::Chunked, "-L"},
    {"Chunked", Layout::Contiguous, "-l CHUNK=100"},
    {"OneChunk", Layout::Contiguous, "-l CHUNK=1000"},
    {"LatestFormatSmallChunksAligned", Layout::Contiguous,
     "-L -a 512 -l CHUNK=7 -f SHUF -f GZIP=1"},
    {"LatestFormatFletcher", Layout::Chunked, "-L -l CHUNK=64 -f FLET"},
    {"LatestFormatOneChunkUnfiltered", Layout::Contiguous, "-L -l CHUNK=1000 -f NONE"},
    {"Deflated", Layout::Chunked, "-f GZIP=9"},
    {"Unfiltered", Layout::Chunked, "-f NONE"},
    {"Contiguous", Layout::Chunked, "-l CONTI"},
    {"UserBlock", Layout::Chunked, "-b 2048 -u block.txt"},
    {"Aligned", Layout::Chunked, "-a 4096"},
    {"PagedFileSpace", Layout::Chunked, "-S PAGE -G 4096"},
    {"LatestFormatFreeSpaceManager", Layout::Chunked, "-L -S FSM_AGGR"},
    {"SharedMessages", Layout::Chunked, "-s 10"},
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolMadeCopy, testing::ValuesIn(repack_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// "mach" of the second snapshot reached through a link. Another file,
// "other.h5", holds it where a link leads out of the snapshot: after other
// data, so that its bytes lie where the snapshot has bytes of its own.
struct LinkCase {
    const char *name;
    Layout layout;
    std::function<void(hid_t second, const SnapshotSpec &spec)> link;
};

static void PrintTo(const LinkCase &value, std::ostream *out) { *out << value.name; }

constexpr uint64_t LINKED_ENTRIES = 1000;

// Writes "mach" of the second snapshot as dataset `name` of `file`.
static void write_mach(hid_t file, const char *name, const SnapshotSpec &spec)
{
    std::vector<float> values(spec.entries);
    for (uint64_t i = 0; i < spec.entries; i++)
        values[i] = known_value(1, 8, i);
    write_dataset(file, name, spec.file_type, values.data(), spec.entries, spec.layout,
                  spec.chunk_entries, spec.filters);
}

// Writes "other.h5" in the working directory with "mach" after other data.
static void write_other_file(const SnapshotSpec &spec)
{
    const hid_t other = create_snapshot("other.h5");
    const std::vector<float> padding(3 * LINKED_ENTRIES, -1.0f);
    write_dataset(other, "padding", H5T_IEEE_F32LE, padding.data(), padding.size(),
                  Layout::Contiguous);
    write_mach(other, "mach", spec);
    H5Fclose(other);
}

static const LinkCase link_cases[] = {
    {"ExternalContiguous", Layout::Contiguous,
     [](hid_t second, const SnapshotSpec &spec) {
         write_other_file(spec);
         H5Lcreate_external("other.h5", "/mach", second, "mach", H5P_DEFAULT, H5P_DEFAULT);
     }},
    {"ExternalChunked", Layout::Chunked,
     [](hid_t second, const SnapshotSpec &spec) {
         write_other_file(spec);
         H5Lcreate_external("other.h5", "/mach", second, "mach", H5P_DEFAULT, H5P_DEFAULT);
     }},
    {"Soft", Layout::Contiguous,
     [](hid_t second, const SnapshotSpec &spec) {
         H5Gclose(H5Gcreate2(second, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
         write_mach(second, "data/mach", spec);
         H5Lcreate_soft("/data/mach", second, "mach", H5P_DEFAULT, H5P_DEFAULT);
     }},
    {"Hard", Layout::Chunked,
     [](hid_t second, const SnapshotSpec &spec) {
         H5Gclose(H5Gcreate2(second, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
         write_mach(second, "data/mach", spec);
         H5Lcreate_hard(second, "data/mach", second, "mach", H5P_DEFAULT, H5P_DEFAULT);
     }},
    {"VirtualOfAnotherFile", Layout::Contiguous,
     [](hid_t second, const SnapshotSpec &spec) {
         write_other_file(spec);
         const hsize_t entries[1] = {spec.entries};
         const hid_t space = H5Screate_simple(1, entries, nullptr);
         const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_virtual(properties, space, "other.h5", "/mach", space);
         H5Dclose(H5Dcreate2(second, "mach", H5T_IEEE_F32LE, space, H5P_DEFAULT, properties,
                             H5P_DEFAULT));
         H5Pclose(properties);
         H5Sclose(space);
     }},
};

class LinkedField : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkedField, IsReadFromTheObjectItLeadsTo)
{
    const SnapshotSpec spec = {.entries = LINKED_ENTRIES, .layout = GetParam().layout,
                               .chunk_entries = 100};
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    SnapshotSpec without_mach = spec;
    without_mach.skip_field = "mach";
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, without_mach);
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    const hid_t second = H5Fopen(SECOND_SNAPSHOT, H5F_ACC_RDWR, H5P_DEFAULT);
    GetParam().link(second, spec);
    H5Fclose(second);
    fs::current_path(previous);

    const InProcessRead read = read_in_process(dir, -100);
    EXPECT_EQ(read.out, expected_account(LINKED_ENTRIES, -100));
    EXPECT_EQ(read.tables, "");
    EXPECT_EQ(read.open_objects, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedField, testing::ValuesIn(link_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A field of an enumeration reads as the library converts it: its values'
// integers.
TEST(EnumerationField, ReadsAsItsIntegerValues)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    const hid_t file = H5Fopen((dir / SECOND_SNAPSHOT).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Ldelete(file, "mach", H5P_DEFAULT);
    const hid_t type = H5Tenum_create(H5T_STD_I8LE);
    for (const auto &[name, value] : {std::pair{"subsonic", 0}, {"sonic", 1}, {"shocked", 7}}) {
        const signed char member = static_cast<signed char>(value);
        H5Tenum_insert(type, name, &member);
    }
    const signed char values[10] = {1, 0, 7, 7, 1, 0, 1, 7, 0, 7};
    const hsize_t entries[1] = {10};
    const hid_t space = H5Screate_simple(1, entries, nullptr);
    const hid_t dataset =
        H5Dcreate2(file, "mach", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
    H5Dclose(dataset);
    H5Sclose(space);
    H5Tclose(type);
    H5Fclose(file);

    const RunResult run = run_program(dir);

    EXPECT_EQ(run.status, 0) << run.err;
    const size_t second = run.out.rfind("8 mach\n");
    ASSERT_NE(second, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(second, run.out.find('\n', second + 7) - second + 1),
              "8 mach\n=====> 1.000000e+00  ==  7.000000e+00\n");
}

// The snapshots' directory is the user's data, never a place to load the
// programs' libraries from: files there of their names are never opened.
TEST(WorkingDirectory, LendsTheProgramsNoLibraries)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    for (const char *library : {"libgomp.so.1", "libdeflate.so.0", "liblzf.so.1", "libmpi.so.40",
                                "libz.so.1", "libsz.so.2"})
        std::ofstream(dir / library) << "not a library\n";
    // Open MPI keeps memory to the end, which is no leak of ours.
    const std::string job_of_one = "env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "
                                   "ASAN_OPTIONS=detect_leaks=0 '" TRACER_READER_MPI "'";

    for (const std::string &program : {std::string("'" TRACER_READER "'"), job_of_one}) {
        const RunResult run = run_in(dir, program);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_account(10, -100) + "23.000000\n") << program;
    }
}

TEST(UnwrittenChunk, ReadsAsTheFillValueTheWriterGave)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    const float fill = -7.25f;
    write_all_but_last_chunk(dir, 1, "mach", &fill);

    const RunResult run = run_program(dir);

    char written_line[64], filled_line[64];
    snprintf(written_line, sizeof written_line, "=====> %e  ==  %e\n",
             static_cast<double>(known_value(1, 8, 0)), static_cast<double>(known_value(1, 8, 9)));
    snprintf(filled_line, sizeof filled_line, "=====> %e  ==  %e\n",
             static_cast<double>(known_value(1, 8, 0)), static_cast<double>(fill));
    std::string expected = expected_account(10, -100) + "23.000000\n";
    expected.replace(expected.find(written_line), strlen(written_line), filled_line);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
}

// A task whose share begins inside a missing chunk names only its own
// entries of it.
TEST(StorageCheck, NamesTheEntriesOfTheShareThatAChunkLacks)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    write_all_but_last_chunk(dir, 1, "mach", nullptr);  // entries 8 and 9
    const hid_t file = H5Fopen((dir / SECOND_SNAPSHOT).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, "mach", H5P_DEFAULT);
    ASSERT_GE(dataset, 0);

    try {
        check_contents(dataset, SECOND_SNAPSHOT, "mach", 10, 9, 1);
        ADD_FAILURE() << "the missing chunk was not found";
    } catch (const ReadFailure &failure) {
        EXPECT_EQ(failure.sentence, "Dataset \"mach\" in snapshot file \"tracers_016_0.h5\" has "
                                    "no stored chunk for entries 9 to 9: the file is damaged or "
                                    "incomplete");
        EXPECT_STREQ(failure.place.file, "checks/storage_check.cpp");
    }
    H5Dclose(dataset);
    H5Fclose(file);
}

class BadInput : public testing::TestWithParam<BadCase> {};

// Whether `err` holds a report of the reader's, from one of its own sources
// as seen from the program directory.
static bool has_located_report(const std::string &err)
{
    for (const char *source : {"hdf5_reader.cpp", "checks/storage_check.cpp", "pass/contiguous_read.cpp",
                               "pass/chunked_read.cpp", "pass/table_memory.cpp"})
        if (err.find(std::string("\nERROR Task 0: In file ") + source + ", function ") !=
            std::string::npos)
            return true;
    return false;
}

TEST_P(BadInput, EndsInALocatedReportAndLeavesTheFilesAlone)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    GetParam().spoil(dir);
    const std::string first_before = file_text(dir / FIRST_SNAPSHOT);
    const std::string second_before = file_text(dir / SECOND_SNAPSHOT);

    const RunResult run = run_program(dir);

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has_located_report(run.err)) << run.err;
    EXPECT_TRUE(ends_with_a_report(run.err)) << run.err;
    for (const std::string &words : GetParam().report_words)
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\n" << run.err;
    EXPECT_EQ(count_of(run.out, "=====>"), GetParam().value_lines) << run.out;
    EXPECT_NE(run.out.find(GetParam().printed), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("23.000000"), std::string::npos);
    EXPECT_EQ(file_text(dir / FIRST_SNAPSHOT), first_before);
    EXPECT_EQ(file_text(dir / SECOND_SNAPSHOT), second_before);
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The README's example report, line number and all, is what the program
// says of its example input.
TEST(Readme, ExampleReportIsTheProgramsOwn)
{
    const std::string readme = file_text(README_PATH);
    const size_t start = readme.find("```\nERROR Task 0: In file ");
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```", start + 3);
    const std::string example = readme.substr(start + 4, end - start - 4);
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    replaced(SECOND_SNAPSHOT, "xcoord", {5})(dir);

    const RunResult run = run_program(dir);

    EXPECT_EQ(run.err.substr(run.err.rfind("\nERROR Task") + 1), example + "\n") << run.err;
}

// While the main thread opens and checks a field, the workers still read
// those before it: a report about it comes after their whole account, and a
// fault of the workers in an earlier field comes in its place. Four workers
// on a MiB a field, so that they have the fields before at hand.
struct PassCase {
    const char *name;
    Layout layout;
    std::function<void(const fs::path &second)> spoil;
    int last_field;  // the field of the second file whose name line ends the account
    std::string report;  // in the last report of standard error
};

static void PrintTo(const PassCase &value, std::ostream *out) { *out << value.name; }

constexpr uint64_t PASS_ENTRIES = uint64_t{1} << 18;

// Rewrites "mach" contiguous, then breaks its layout so that opening it
// crashes the library.
static void crash_opening_mach(const fs::path &path)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Ldelete(file, "mach", H5P_DEFAULT);
    const std::vector<float> values(PASS_ENTRIES, 1.0f);
    write_dataset(file, "mach", H5T_IEEE_F32LE, values.data(), PASS_ENTRIES, Layout::Contiguous,
                  0, ChunkFilters::None, false);
    H5Fclose(file);
    break_layout(path, "mach");
}

static void drop_mach(const fs::path &path)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Ldelete(file, "mach", H5P_DEFAULT);
    H5Fclose(file);
}

static const std::string MACH_MISSING =
    "Can't open dataset \"mach\" in snapshot file \"tracers_016_0.h5\": the file holds no "
    "object of that name in its root group\n";
static const std::string CRASH_OPENING_MACH =
    "The HDF5 library crashed with SIGFPE (arithmetic fault) while opening dataset \"mach\" in "
    "snapshot file \"tracers_016_0.h5\": the file is damaged\n";
static const std::string YCOORD_DAMAGED =
    "Dataset \"ycoord\" in snapshot file \"tracers_016_0.h5\" has a damaged chunk for entries 0 "
    "to 16383: ";

static const PassCase pass_cases[] = {
    {"CheckFailsWhileTheWorkersRead", Layout::Contiguous, drop_mach, 8, MACH_MISSING},
    {"CrashWhileTheWorkersRead", Layout::Contiguous, crash_opening_mach, 8, CRASH_OPENING_MACH},
    {"ChunkedCheckFailsWhileTheWorkersRead", Layout::Chunked, drop_mach, 8, MACH_MISSING},
    {"WorkerFaultBeforeACheckFails", Layout::Chunked,
     [](const fs::path &second) {
         corrupt_chunk(second, "ycoord", 0);
         drop_mach(second);
     },
     1, YCOORD_DAMAGED},
    {"WorkerFaultBeforeACrash", Layout::Chunked,
     [](const fs::path &second) {
         corrupt_chunk(second, "ycoord", 0);
         crash_opening_mach(second);
     },
     1, YCOORD_DAMAGED},
};

class FaultInAPass : public testing::TestWithParam<PassCase> {};

TEST_P(FaultInAPass, EndsTheAccountWhereTheFieldByFieldReadWould)
{
    const SnapshotSpec spec = {.entries = PASS_ENTRIES, .layout = GetParam().layout,
                               .chunk_entries = 16384};
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);
    GetParam().spoil(dir / SECOND_SNAPSHOT);

    const RunResult run = run_in(dir, "env OMP_NUM_THREADS=4 '" TRACER_READER "'");

    const std::string whole = expected_account(PASS_ENTRIES, -100);
    const std::string name_line =
        std::to_string(GetParam().last_field) + " " + FIELD_NAMES[GetParam().last_field] + "\n";
    const size_t second = whole.find("0 xcoord\n", whole.find("0 xcoord\n") + 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, whole.substr(0, whole.find(name_line, second) + name_line.size()));
    const size_t last_report = run.err.rfind("\nERROR Task 0: In file ");
    EXPECT_NE(last_report, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().report, last_report), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Files, FaultInAPass, testing::ValuesIn(pass_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Filters of the test's own that crash the process when the library undoes
// them, that is while it reads the data: at once, or once memory has run
// out (the address space capped just above what the process holds).
constexpr H5Z_filter_t CRASH_ON_READ = 300;

static size_t crash_on_read(unsigned flags, size_t, const unsigned[], size_t bytes, size_t *,
                            void **)
{
    if (flags & H5Z_FLAG_REVERSE)
        raise(SIGSEGV);
    return bytes;
}

static size_t crash_out_of_memory(unsigned flags, size_t, const unsigned[], size_t bytes,
                                  size_t *, void **)
{
    if (flags & H5Z_FLAG_REVERSE) {
        cap_address_space(1 << 20);
        raise(SIGSEGV);
    }
    return bytes;
}

struct CrashCase {
    const char *name;
    H5Z_func_t filter;
    const char *cause;
};

static void PrintTo(const CrashCase &value, std::ostream *out) { *out << value.name; }

class LibraryCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(LibraryCrash, WhileReadingIsReportedAsReadingWithItsCause)
{
    const H5Z_class2_t crashing = {H5Z_CLASS_T_VERS, CRASH_ON_READ, 1, 1, "crashes on read",
                                   nullptr, nullptr, GetParam().filter};
    ASSERT_GE(H5Zregister(&crashing), 0);
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    rewrite_through_filter(dir / FIRST_SNAPSHOT, "ycoord", CRASH_ON_READ, 10, 10);
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);

    EXPECT_EXIT(read_input(), testing::ExitedWithCode(1),
                "\nERROR Task 0: In file hdf5_reader\\.cpp, function read_share\\(\\), line [0-9]+ "
                ":\n\n\tThe HDF5 library crashed with SIGSEGV \\(invalid memory access\\) while "
                "reading dataset \"ycoord\" in snapshot file \"tracers_015_0\\.h5\": " +
                    std::string(GetParam().cause) + "\n\n$");
    fs::current_path(previous);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LibraryCrash,
    testing::Values(CrashCase{"Damage", crash_on_read, "the file is damaged"},
                    CrashCase{"MemoryExhausted", crash_out_of_memory,
                              "the file is damaged, or memory ran out"}),
    [](const auto &info) { return std::string(info.param.name); });

// Report of the serial program that can't open `file_name`, for `cause`.
static std::string open_report(const char *file_name, const std::string &cause)
{
    return std::string("\tCan't open snapshot file \"") + file_name + "\": " + cause + "\n\n";
}

struct FormatCase {
    const char *name;
    FileFormat format;
    int superblock_version;
};

static void PrintTo(const FormatCase &value, std::ostream *out) { *out << value.name; }

class TruncatedFile : public testing::TestWithParam<FormatCase> {};

// The end that the file declares is read from each version of superblock,
// and after a user block.
TEST_P(TruncatedFile, NamesBothSizes)
{
    const FormatCase &c = GetParam();
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.layout = Layout::Chunked, .format = c.format});
    ASSERT_EQ(static_cast<int>(file_text(dir / SECOND_SNAPSHOT).at(c.format.user_block + 8)),
              c.superblock_version);
    const uintmax_t size = fs::file_size(dir / SECOND_SNAPSHOT);
    fs::resize_file(dir / SECOND_SNAPSHOT, size - 100);

    const RunResult run = run_program(dir);

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(open_report(SECOND_SNAPSHOT,
                                       "it is truncated: the file has " + std::to_string(size - 100) +
                                           " bytes, the snapshot declares " + std::to_string(size))),
              std::string::npos) << run.err;
    EXPECT_EQ(count_of(run.out, "=====>"), 12);
}

static const FormatCase format_cases[] = {
    {"SuperblockVersion0", {}, 0},
    {"SuperblockVersion1", {.chunk_index_k = 64}, 1},
    {"SuperblockVersion2", {.low_bound = H5F_LIBVER_V18}, 2},
    {"SuperblockVersion3", {.low_bound = H5F_LIBVER_LATEST}, 3},
    {"UserBlock", {.user_block = 1024}, 0},
    {"UserBlockSuperblockVersion3", {.low_bound = H5F_LIBVER_LATEST, .user_block = 512}, 3},
};

INSTANTIATE_TEST_SUITE_P(Formats, TruncatedFile, testing::ValuesIn(format_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// As root every file is readable: the program runs as an unprivileged user.
TEST(OpenFailure, NoPermissionToRead)
{
    std::string as_user;
    if (geteuid() == 0) {
        if (std::system("setpriv --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "running as root and setpriv is missing: no unprivileged user to try";
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    ScratchDirectory dir;
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    fs::permissions(dir / SECOND_SNAPSHOT, fs::perms::none);

    const RunResult run = run_in(dir, as_user + "'" TRACER_READER "'");

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(open_report(SECOND_SNAPSHOT, "no permission to read it")),
              std::string::npos) << run.err;
    EXPECT_EQ(count_of(run.out, "=====>"), 12);
}

// A writer that still has the file open through the library holds its lock.
TEST(OpenFailure, FileHeldOpenByAWriter)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    const std::string before = file_text(dir / SECOND_SNAPSHOT);
    const hid_t writer = H5Fopen((dir / SECOND_SNAPSHOT).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(writer, 0);

    const RunResult run = run_program(dir);
    H5Fclose(writer);

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(open_report(
                  SECOND_SNAPSHOT,
                  "another process holds it open for writing (a simulation still writing it?); "
                  "if the file is known to be complete, HDF5_USE_FILE_LOCKING=FALSE lets it be "
                  "read")),
              std::string::npos) << run.err;
    EXPECT_EQ(count_of(run.out, "=====>"), 12);
    EXPECT_EQ(file_text(dir / SECOND_SNAPSHOT), before);
}

// A writer of the file in a process of its own: it opens the file for
// writing (single-writer/multiple-reader where `swmr`) and then either dies
// at once, as if killed, or stays until it is killed. Returns its pid once
// the file is open, 0 where it died, -1 where it could not open the file.
static pid_t start_writer(const fs::path &path, H5F_libver_t low_bound, bool swmr, bool dies)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_libver_bounds(access, low_bound, H5F_LIBVER_LATEST);
        const unsigned mode = H5F_ACC_RDWR | (swmr ? H5F_ACC_SWMR_WRITE : 0u);
        if (H5Fopen(path.c_str(), mode, access) < 0)
            _exit(3);
        if (dies)
            raise(SIGKILL);
        if (write(ready[1], "r", 1) != 1)
            _exit(4);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool open = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (open)
        return pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : -1;
}

struct WriterCase {
    const char *name;
    H5F_libver_t low_bound;
    bool swmr, dies;
    bool refused = true;  // the library refuses a superblock marked open
};

static void PrintTo(const WriterCase &value, std::ostream *out) { *out << value.name; }

class MarkedOpen : public testing::TestWithParam<WriterCase> {};

// Neither a writer of single-writer/multiple-reader access nor a killed one
// holds a lock: the superblock's mark says why the library refuses the file.
TEST_P(MarkedOpen, SaysAWriterHasItAndHowToClearTheMark)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.format = {.low_bound = GetParam().low_bound}});
    const pid_t writer = start_writer(dir / SECOND_SNAPSHOT, GetParam().low_bound,
                                      GetParam().swmr, GetParam().dies);
    ASSERT_GE(writer, 0);

    const RunResult run = run_program(dir);
    if (writer > 0) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    if (!GetParam().refused) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_account(10, -100) + "23.000000\n");
        return;
    }

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(open_report(
                  SECOND_SNAPSHOT,
                  "its superblock marks it open for writing: a writer has it open (a simulation "
                  "still writing it?) or was stopped before it closed it; if the file is known "
                  "to be complete, \"h5clear -s tracers_016_0.h5\" clears the mark")),
              std::string::npos) << run.err;
    EXPECT_TRUE(ends_with_a_report(run.err)) << run.err;
    EXPECT_EQ(count_of(run.out, "=====>"), 12);

    // The advice holds.
    if (std::system("h5clear -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "h5clear is missing: install hdf5-tools";
    ASSERT_EQ(run_in(dir, std::string("h5clear -s ") + SECOND_SNAPSHOT).status, 0);
    const RunResult cleared = run_program(dir);
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, expected_account(10, -100) + "23.000000\n");
}

static const WriterCase writer_cases[] = {
    {"WriterKilledSuperblockVersion3", H5F_LIBVER_LATEST, false, true},
    // The library refuses a marked superblock of version 3 only.
    {"WriterKilledSuperblockVersion2", H5F_LIBVER_V18, false, true, false},
    {"SwmrWriterStillWriting", H5F_LIBVER_LATEST, true, false},
    {"SwmrWriterKilled", H5F_LIBVER_LATEST, true, true},
};

INSTANTIATE_TEST_SUITE_P(Writers, MarkedOpen, testing::ValuesIn(writer_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct LostAccountCase {
    const char *name;
    std::string start;  // what starts the program
    std::string words;
};

static void PrintTo(const LostAccountCase &value, std::ostream *out) { *out << value.name; }

class LostAccount : public testing::TestWithParam<LostAccountCase> {};

// An account that can't be written is a failed run, reported after the last
// line: whether the loss shows at the last flush or in an earlier write.
TEST_P(LostAccount, IsAFailure)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});

    const RunResult run = run_in(dir, GetParam().start + "'" TRACER_READER "'", "/dev/full");

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\nERROR Task 0: In file pass/account.cpp, function finish_account(), "
                           "line "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\tCan't write the account to standard output: " + GetParam().words +
                           "\n\n"), std::string::npos) << run.err;
}

// stdbuf preloads a library of its own, which AddressSanitizer would refuse
// to follow.
static const LostAccountCase lost_account_cases[] = {
    {"FullDisk", "", "No space left on device"},
    {"FullDiskLineByLine", "env ASAN_OPTIONS=verify_asan_link_order=0 stdbuf -oL ",
     "an earlier write failed"},
};

INSTANTIATE_TEST_SUITE_P(Output, LostAccount, testing::ValuesIn(lost_account_cases),
                         [](const auto &info) { return std::string(info.param.name); });
