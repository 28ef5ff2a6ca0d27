// Faults of the machine while the program reads a valid pair: a team of
// fewer threads than asked for, interrupted and short reads, a read that
// fails, a file that shrinks.
#include "common.h"
#include "pass/cold_reads.h"
#include "read_input.h"
#include "report.h"
#include "snapshot_fixture.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Whether `err` ends with the located report of `message` from `func` in `file`.
static bool ends_with_report(const std::string &err, const std::string &file,
                             const std::string &func, const std::string &message)
{
    const std::string head = "\nERROR Task 0: In file " + file + ", function " + func + "(), line ";
    const std::string tail = " :\n\n\t" + message + "\n\n";
    const size_t at = err.rfind(head);
    return at != std::string::npos && err.size() >= tail.size() &&
           err.compare(err.size() - tail.size(), tail.size(), tail) == 0 &&
           err.find_first_not_of("0123456789", at + head.size()) == err.size() - tail.size();
}

// Runs the program with `settings` (VAR=value ...) in its environment.
static RunResult run_with(const ScratchDirectory &dir, const std::string &settings)
{
    return run_in(dir, "env " + settings + " '" TRACER_READER "'");
}

// The program's reads pass through the fault preloader; AddressSanitizer
// wants to come first, and the preloader needs none of it.
static const std::string PRELOAD =
    "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" PREAD_FAULTS_LIBRARY "'";

struct TeamCase {
    const char *name;
    const char *settings;
    Layout layout;
    // Few chunks the workers read themselves; many the main thread reads
    // through the library into the ring.
    uint64_t chunk_entries = 1 << 16;
};

static void PrintTo(const TeamCase &value, std::ostream *out) { *out << value.name; }

class Team : public testing::TestWithParam<TeamCase> {};

// Eight MiB a field of stored chunks: more batches than the ring has slots
// for the workers asked for, so a team that can't decode them must not wait.
TEST_P(Team, ThatTheRuntimeGivesReadsTheWholePair)
{
    const SnapshotSpec spec = {.entries = 1 << 20, .file_type = H5T_IEEE_F64LE,
                               .layout = GetParam().layout,
                               .chunk_entries = GetParam().chunk_entries,
                               .filters = ChunkFilters::None};
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);

    const RunResult run = run_with(dir, GetParam().settings);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_account(spec.entries, -100) + "23.000000\n");
    EXPECT_EQ(run.err, "");
}

static const TeamCase team_cases[] = {
    {"OneThreadOfFour", "OMP_NUM_THREADS=4 OMP_THREAD_LIMIT=1", Layout::Chunked},
    {"TwoThreadsOfEight", "OMP_NUM_THREADS=8 OMP_THREAD_LIMIT=2", Layout::Chunked},
    {"NoActiveLevel", "OMP_NUM_THREADS=4 OMP_MAX_ACTIVE_LEVELS=0", Layout::Chunked},
    {"Dynamic", "OMP_NUM_THREADS=8 OMP_DYNAMIC=true", Layout::Chunked},
    {"OneThreadOfFourContiguous", "OMP_NUM_THREADS=4 OMP_THREAD_LIMIT=1", Layout::Contiguous},
    {"OneThreadOfFourManyChunks", "OMP_NUM_THREADS=4 OMP_THREAD_LIMIT=1", Layout::Chunked, 1 << 10},
    {"TwoThreadsOfEightManyChunks", "OMP_NUM_THREADS=8 OMP_THREAD_LIMIT=2", Layout::Chunked,
     1 << 10},
    {"DynamicManyChunks", "OMP_NUM_THREADS=8 OMP_DYNAMIC=true", Layout::Chunked, 1 << 10},
};

INSTANTIATE_TEST_SUITE_P(Runtime, Team, testing::ValuesIn(team_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct NamedSpec {
    const char *name;
    SnapshotSpec spec;
};

static void PrintTo(const NamedSpec &value, std::ostream *out) { *out << value.name; }

static std::string name_of(const testing::TestParamInfo<NamedSpec> &info)
{
    return info.param.name;
}

class InterruptedReads : public testing::TestWithParam<NamedSpec> {};

// Every read, the library's and the program's own, gives at most three bytes
// and every other one is interrupted first.
TEST_P(InterruptedReads, LoseNothing)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, GetParam().spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, GetParam().spec);

    const RunResult run = run_with(dir, PRELOAD + " PREAD_FAULTS=short,eintr");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_account(GetParam().spec.entries, -100) + "23.000000\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Stored, InterruptedReads,
    testing::Values(NamedSpec{"Contiguous", {}},
                    NamedSpec{"UserBlock", {.format = {.user_block = 512}}},
                    NamedSpec{"Float64", {.file_type = H5T_IEEE_F64LE}},
                    NamedSpec{"Chunked", {.layout = Layout::Chunked, .chunk_entries = 4}}),
    name_of);

// Its report is the last word: the program never started MPI, so it does
// not ask MPI to abort.
TEST(FailedRead, SaysWhy)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});

    const RunResult run = run_with(dir, PRELOAD + " PREAD_FAULTS_EIO=own");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Input files tracers_015_0.h5, tracers_016_0.h5, -100\n");
    EXPECT_TRUE(ends_with_report(run.err, "hdf5_reader.cpp", "open_snapshot",
                                 "Can't read snapshot file \"tracers_015_0.h5\": "
                                 "Input/output error"))
        << run.err;
}

// Where the stored bytes of `field` begin in the file at `path`.
static uint64_t data_address(const fs::path &path, const char *field)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, field, H5P_DEFAULT);
    haddr_t address = H5Dget_offset(dataset);
    if (address == HADDR_UNDEF) {
        const hsize_t origin = 0;
        unsigned mask = 0;
        hsize_t bytes = 0;
        H5Dget_chunk_info_by_coord(dataset, &origin, &mask, &address, &bytes);
    }
    H5Dclose(dataset);
    H5Fclose(file);
    return address;
}

// The second file is cut before the first read at the start of the stored
// bytes of one of its fields, to `kept` bytes past that start: the library
// would read zeros from there on.
struct ShrinkCase {
    const char *name;
    SnapshotSpec spec;
    int field;
    uint64_t kept = 0;
    // Where not 0, only a read of the program's own cuts it, this many
    // milliseconds late: a worker's, once the main thread has checked the
    // field, so that only the worker finds the file short.
    int pause_ms = 0;
    bool cold = false;  // both files evicted from the page cache first
};

static void PrintTo(const ShrinkCase &value, std::ostream *out) { *out << value.name; }

class ShrinkingFile : public testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkingFile, EndsInTheTruncatedFileReportBeforeTheFieldsValueLine)
{
    const ShrinkCase &c = GetParam();
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, c.spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, c.spec);
    const uint64_t bytes = fs::file_size(dir / SECOND_SNAPSHOT);
    const uint64_t start = data_address(dir / SECOND_SNAPSHOT, FIELD_NAMES[c.field]);
    ASSERT_LT(start + c.kept, bytes);
    const std::string cut = std::to_string(start + c.kept);
    // Appended: GCC 12 at -O3 takes `":" + text` for an overlapping copy.
    std::string pause;
    if (c.pause_ms > 0)
        pause.append(":").append(std::to_string(c.pause_ms));
    if (c.cold)
        evict(dir);

    const RunResult run =
        run_with(dir, PRELOAD + " OMP_NUM_THREADS=4 PREAD_FAULTS_CUT=" + SECOND_SNAPSHOT + ":" +
                          std::to_string(start) + ":" + cut + pause);

    // The account up to the second file's name line of the field.
    const std::string account = expected_account(c.spec.entries, -100);
    const std::string name_line = std::to_string(c.field) + " " + FIELD_NAMES[c.field] + "\n";
    const size_t second = account.find(name_line, account.find(name_line) + 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, account.substr(0, second + name_line.size()));
    EXPECT_TRUE(ends_with_report(
        run.err, "hdf5_reader.cpp", "check_still_whole",
        "Snapshot file \"tracers_016_0.h5\" is truncated: the file has " + cut +
            " bytes, the snapshot declares " + std::to_string(bytes) + " (it shrank while dataset \"" +
            FIELD_NAMES[c.field] + "\" was read)"))
        << run.err;
}

// Integers of 24 bits are the library's to read. The program reads floats
// and a few chunks itself, while the main thread checks the next fields:
// whichever finds the file short first, the report is the same. Fields of
// half a MiB have a team of four.
// A 24-bit integer, which the program leaves to the library.
static hid_t int24()
{
    const hid_t type = H5Tcopy(H5T_STD_I32LE);
    H5Tset_precision(type, 24);
    H5Tset_size(type, 3);
    return type;
}

static const SnapshotSpec unfiltered_chunks = {.entries = 1000, .layout = Layout::Chunked,
                                               .chunk_entries = 100,
                                               .filters = ChunkFilters::None};
static const ShrinkCase shrink_cases[] = {
    {"Int24", {.entries = 1000, .file_type = int24()}, 8},
    {"UnfilteredChunks", unfiltered_chunks, 8},
    {"Float32", {.entries = 1000}, 8},
    {"UnderAWorkerFloat32", {.entries = 1 << 17}, 11, 200, 300},
    {"UnderAWorkerFloat64", {.entries = 1 << 17, .file_type = H5T_IEEE_F64LE}, 11, 200, 300},
    {"UnderAWorkerUnfilteredChunks",
     {.entries = 1 << 17, .layout = Layout::Chunked, .chunk_entries = 16384,
      .filters = ChunkFilters::None}, 11, 200, 300},
    {"UnderAWorkerDeflatedChunks",
     {.entries = 1 << 17, .layout = Layout::Chunked, .chunk_entries = 16384}, 11, 200, 300},
    // Fields of 2 MiB not in memory: read past the page cache, the
    // contiguous ones by the workers, the chunks by the main thread.
    {"ColdFloat32", {.entries = 1 << 19}, 11, 200, 300, true},
    {"ColdFloat64", {.entries = 1 << 19, .file_type = H5T_IEEE_F64LE}, 11, 200, 300, true},
    {"ColdUnfilteredChunks",
     {.entries = 1 << 19, .layout = Layout::Chunked, .chunk_entries = 16384,
      .filters = ChunkFilters::None}, 11, 200, 300, true},
};

INSTANTIATE_TEST_SUITE_P(Reads, ShrinkingFile, testing::ValuesIn(shrink_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Room for the process as it is and a little more, not for 63 more stacks.
TEST(WorkerThreads, ThatCantBeStartedEndInAReport)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    fs::current_path(dir.path);
    set_worker_threads(64);

    EXPECT_EXIT(
        {
            cap_address_space(32 << 20);
            read_input();
        },
        testing::ExitedWithCode(1),
        "\nERROR Task 0: In file pass/worker_team\\.cpp, function check_team_starts\\(\\), line [0-9]+ "
        ":\n\n\tCan't start 64 worker threads: Resource temporarily unavailable \\([0-9]+ of "
        "them could be; OMP_NUM_THREADS sets fewer\\)\n\n$");
}

struct StackCase {
    const char *name;
    const char *setting;  // of OMP_STACKSIZE
    bool starts;          // the runtime takes it (no room for four such stacks) or not
    const char *fallback = nullptr;  // of GOMP_STACKSIZE, which the runtime reads where
                                     // OMP_STACKSIZE is not valid
};

static void PrintTo(const StackCase &value, std::ostream *out) { *out << value.name; }

class StackSize : public testing::TestWithParam<StackCase> {};

// The stack size of the workers is the runtime's: a setting it takes is
// tried before the team starts, and one it refuses is no reason to stop.
// An address space of 1 GiB holds the process and four default stacks, not
// three more of 512 MiB.
TEST_P(StackSize, IsReadAsTheRuntimeReadsIt)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow needs more address space than the cap";
#endif
    const SnapshotSpec spec = {.entries = 1 << 17};  // six MiB a table: a team of four
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);

    const std::string fallback =
        GetParam().fallback ? std::string("GOMP_STACKSIZE='") + GetParam().fallback + "' " : "";
    const RunResult run = run_in(dir, "sh -c \"ulimit -v 1048576; OMP_NUM_THREADS=4 OMP_STACKSIZE='" +
                                          std::string(GetParam().setting) + "' " + fallback +
                                          "exec '" TRACER_READER "'\"");

    if (GetParam().starts) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_account(spec.entries, -100) + "23.000000\n");
    } else {
        EXPECT_EQ(run.status, 1);
        const size_t report = run.err.rfind("\nERROR Task 0: In file pass/worker_team.cpp, function "
                                            "check_team_starts(), line ");
        EXPECT_NE(run.err.find("\tCan't start 4 worker threads: ", report), std::string::npos)
            << run.err;
        EXPECT_TRUE(ends_with_a_report(run.err)) << run.err;
    }
}

static const StackCase stack_cases[] = {
    {"MegabytesWithABlank", "512 M", false},
    {"LowerCase", "512m", false},
    {"BlanksAround", " 524288 ", false},
    {"Gigabytes", "1G", false},
    {"TwoLetterUnit", "512MB", true},
    {"NoNumber", "M", true},
    {"Small", "4M", true},
    {"FallbackWhereNotValid", "512MB", false, "512M"},
    {"NoFallbackWhereValid", "4M", true, "512M"},
};

INSTANTIATE_TEST_SUITE_P(Runtime, StackSize, testing::ValuesIn(stack_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The share of the pages of the file at `path` that are in memory.
static double share_in_memory(const fs::path &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat status;
    fstat(fd, &status);
    const auto bytes = static_cast<size_t>(status.st_size);
    void *mapped = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), pages = (bytes + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    mincore(mapped, bytes, resident.data());
    munmap(mapped, bytes);
    size_t in = 0;
    for (const unsigned char page_bits : resident)
        in += page_bits & 1;
    return static_cast<double>(in) / static_cast<double>(pages);
}

// Whether the file system at `path` takes direct reads.
static bool takes_direct_reads(const fs::path &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

struct ColdCase {
    const char *name;
    SnapshotSpec first, second;
    std::string faults;  // preloaded faults of the machine
    bool first_converted = false;  // read through the page cache, ahead of the workers
    bool through_cache = false;    // direct reads fail: both read through the page cache
};

static void PrintTo(const ColdCase &value, std::ostream *out) { *out << value.name; }

class ColdPair : public testing::TestWithParam<ColdCase> {};

// Pairs that are not in memory (evicted from the page cache) read as the
// files hold them, straight from the disk, so that their stored values
// stay out of the page cache (but contiguous fields that are converted,
// which are read ahead through it). Where direct reads come short, the same
// read through the cache.
TEST_P(ColdPair, ReadsAsTheFilesHoldIt)
{
    const ColdCase &cold = GetParam();
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, cold.first);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, cold.second);
    evict(dir);

    const RunResult run = cold.faults.empty() ? run_program(dir) : run_with(dir, PRELOAD + " " + cold.faults);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_account(cold.first.entries, -100) + "23.000000\n");
    EXPECT_EQ(run.err, "");
    if (!cold.through_cache && takes_direct_reads(dir / FIRST_SNAPSHOT)) {
        EXPECT_EQ(share_in_memory(dir / FIRST_SNAPSHOT) > 0.5, cold.first_converted);
        EXPECT_LT(share_in_memory(dir / SECOND_SNAPSHOT), 0.5);
    }
}

static const SnapshotSpec cold_contiguous = {.entries = 300000};
// Unfiltered, so that each field's chunks take more than a MiB: enough to
// be read past the page cache.
static const SnapshotSpec cold_chunked = {.entries = 300000, .layout = Layout::Chunked,
                                          .chunk_entries = 20000, .filters = ChunkFilters::None};
static const ColdCase cold_cases[] = {
    {"ContiguousAndChunked", cold_contiguous, cold_chunked},
    {"UserBlock", {.entries = 300000, .format = {.user_block = 512}},
     {.entries = 300000, .layout = Layout::Chunked, .chunk_entries = 1000,
      .filters = ChunkFilters::None, .format = {.user_block = 512}}},
    {"Float64", {.entries = 300001, .file_type = H5T_IEEE_F64LE},
     {.entries = 300001, .file_type = H5T_IEEE_F64BE, .layout = Layout::Chunked,
      .chunk_entries = 65536, .filters = ChunkFilters::None}, "", true},
    // Three bytes can't be read past the page cache.
    {"InterruptedReads", cold_contiguous, cold_chunked, "PREAD_FAULTS=short,eintr", false, true},
    // Reads past the page cache that stop a block short go on from there.
    {"DirectReadsABlockShort", cold_contiguous, cold_chunked, "PREAD_FAULTS=directblock,eintr"},
};

INSTANTIATE_TEST_SUITE_P(Stored, ColdPair, testing::ValuesIn(cold_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Shuffled and deflated chunks of values that deflate can hardly shrink,
// written chunk by chunk in turn across the fields, so that no field's
// chunks follow one another in the file; read cold on two workers (so that
// the main thread reads groups of its own and decodes them itself): the
// account of the same pair read from memory, and the stored values kept out
// of the page cache.
TEST(ColdChunks, ScatteredAndDeflatedOnTwoWorkers)
{
    constexpr hsize_t entries = 2000000, chunk = 65536;
    ScratchDirectory dir;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(chunk);
    for (const char *name : {FIRST_SNAPSHOT, SECOND_SNAPSHOT}) {
        const hid_t file = create_snapshot(dir / name);
        const hid_t space = H5Screate_simple(1, &entries, nullptr);
        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(properties, 1, &chunk);
        H5Pset_shuffle(properties);
        H5Pset_deflate(properties, 1);
        hid_t datasets[N_TRACER_FIELDS];
        for (int j = 0; j < N_TRACER_FIELDS; j++)
            datasets[j] = H5Dcreate2(file, FIELD_NAMES[j], H5T_IEEE_F32LE, space, H5P_DEFAULT,
                                     properties, H5P_DEFAULT);
        for (hsize_t at = 0; at < entries; at += chunk)
            for (const hid_t dataset : datasets) {
                const hsize_t count = std::min(chunk, entries - at);
                for (hsize_t i = 0; i < count; i++)
                    values[i] = uniform(random);
                const hid_t memory = H5Screate_simple(1, &count, nullptr);
                H5Sselect_hyperslab(space, H5S_SELECT_SET, &at, nullptr, &count, nullptr);
                ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT,
                                   values.data()), 0);
                H5Sclose(memory);
            }
        for (const hid_t dataset : datasets)
            H5Dclose(dataset);
        H5Pclose(properties);
        H5Sclose(space);
        ASSERT_GE(H5Fclose(file), 0);
    }
    evict(dir);

    const RunResult cold = run_with(dir, "OMP_NUM_THREADS=2");
    EXPECT_EQ(cold.status, 0) << cold.err;
    EXPECT_EQ(cold.err, "");
    if (takes_direct_reads(dir / FIRST_SNAPSHOT)) {
        for (const char *name : {FIRST_SNAPSHOT, SECOND_SNAPSHOT})
            EXPECT_LT(share_in_memory(dir / name), 0.5) << name;
    }
    const RunResult warm = run_with(dir, "OMP_NUM_THREADS=2");
    EXPECT_EQ(cold.out, warm.out);
}

// A range not in memory is read directly, by one descriptor of the same
// file that forget closes; a range in memory is read as ever. A descriptor
// that takes no direct reads (here a pipe's) is read ahead instead, and the
// read-ahead is done with it once forget returns.
TEST(ColdReads, ReadsWhatIsNotInMemoryDirectly)
{
    ScratchDirectory dir;
    {
        std::ofstream out(dir / "data", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int k = 0; k < 64; k++)
            out << block;
    }
    constexpr uint64_t range = uint64_t{16} << 20;
    if (!takes_direct_reads(dir / "data"))
        GTEST_SKIP() << "this file system takes no direct reads";
    for (int round = 0; round < 4; round++) {
        ColdReads cold;
        const int fd = open((dir / "data").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        const int direct = cold.direct_fd(fd, 0, range);
        ASSERT_GE(direct, 0);
        struct stat ours, theirs;
        ASSERT_EQ(fstat(fd, &ours), 0);
        ASSERT_EQ(fstat(direct, &theirs), 0);
        EXPECT_EQ(ours.st_ino, theirs.st_ino);
        for (uint64_t at = range; at < (uint64_t{64} << 20); at += range)
            EXPECT_EQ(cold.direct_fd(fd, at, range), direct);
        std::vector<char> bytes(range);
        ASSERT_EQ(pread(fd, bytes.data(), range, 0), static_cast<ssize_t>(range));
        EXPECT_EQ(cold.direct_fd(fd, 0, range), -1) << "in memory";
        cold.forget(fd);
        EXPECT_EQ(fcntl(direct, F_GETFD), -1) << "still open after forget";
        close(fd);
    }
    for (int round = 0; round < 20; round++) {
        ColdReads cold;
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        for (uint64_t at = 0; at < (uint64_t{64} << 20); at += range)
            EXPECT_EQ(cold.direct_fd(ends[0], at, range), -1);
        cold.forget(ends[0]);
        close(ends[0]);
        close(ends[1]);
    }
}
