// The reader as a library: read_pair's tables, its options, and a failure
// that is a ReadError leaving the process as it was.
#include "tracer_reader/tracer_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bad_inputs.h"
#include "snapshot_fixture.h"

// The HDF5 library keeps a file's state for good where it failed to open a
// dataset of a damaged object header (its H5Fclose succeeds, and the file
// stays counted): its own allocations, not the reader's, which the leak
// checker of the sanitized build is told.
extern "C" const char *__lsan_default_suppressions() { return "leak:libhdf5_openmpi.so\n"; }

using tracer_reader::Options;
using tracer_reader::Pair;
using tracer_reader::ReadError;

namespace {

// Both tables of a pair, as the fixture checks a share of them.
std::string pair_mismatch(const Pair &pair)
{
    const float *const tables[2] = {pair.field(0, FIELD_NAMES[0]).data(),
                                    pair.field(1, FIELD_NAMES[0]).data()};
    return table_mismatch(tables, 0, pair.entries());
}

size_t entries_of(const char *directory)
{
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

// What a read could leave behind in the process: its threads, descriptors,
// HDF5 objects, signal handlers and memory (the allocator's, in use: the
// tables and every buffer come from it).
struct Held {
    size_t threads, descriptors;
    ssize_t hdf5_objects;
    void (*segv_handler)(int);
    size_t memory;
};

Held held_now()
{
    H5garbage_collect();  // the library's free lists are its own to keep
    struct sigaction action = {};
    sigaction(SIGSEGV, nullptr, &action);
    const struct mallinfo2 memory = mallinfo2();
    return {entries_of("/proc/self/task"), entries_of("/proc/self/fd"),
            H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), action.sa_handler,
            memory.uordblks + memory.hblkhd};
}

// The same, but for a little memory that the runtime's and the libraries'
// caches may hold: less than one table of the smallest read (2 MiB).
void expect_as_before(const Held &now, const Held &before)
{
    EXPECT_EQ(now.threads, before.threads);
    EXPECT_EQ(now.descriptors, before.descriptors);
    EXPECT_EQ(now.hdf5_objects, before.hdf5_objects);
    EXPECT_EQ(now.segv_handler, before.segv_handler);
    EXPECT_LT(now.memory, before.memory + (size_t{1} << 20))
        << now.memory - before.memory << " bytes more in use";
}

// As held_now, once the threads that a joined thread's OpenMP team had are
// gone too: they end after it, each in its own time (a second at most).
Held held_once_settled(const Held &before)
{
    Held now = held_now();
    for (int k = 0; k < 100 && now.threads > before.threads; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = held_now();
    }
    return now;
}

// A report's words as the sentence holds them: without the line's end.
std::string sentence_words(std::string words)
{
    while (!words.empty() && (words.back() == '\n'))
        words.pop_back();
    return words;
}

// Runs `body` in `dir`, back where it was afterwards.
template <typename Body>
void in_directory(const ScratchDirectory &dir, Body body)
{
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    body();
    fs::current_path(previous);
}

}  // namespace

TEST(Library, ReadsEveryFieldOfAPairExactlyInTheProgramsOrder)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 5000, .file_type = H5T_IEEE_F64BE});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1,
                         {.entries = 5000, .layout = Layout::Chunked, .chunk_entries = 700});

    const Pair pair = tracer_reader::read_pair(dir / FIRST_SNAPSHOT, dir / SECOND_SNAPSHOT);

    EXPECT_EQ(pair.entries(), 5000u);
    EXPECT_EQ(pair.first_entry(), 0u);
    EXPECT_EQ(pair.fields(), std::vector<std::string>(std::begin(FIELD_NAMES), std::end(FIELD_NAMES)));
    EXPECT_EQ(pair.fields(), tracer_reader::tracer_fields());
    EXPECT_EQ(pair_mismatch(pair), "");
}

TEST(Library, ReadsTheFieldsAskedInTheirOrderWithTheLimit)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 100});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 100});

    const Options options{.fields = {"mach", "xcoord"}, .read_limit = 7, .threads = 3};
    const Pair pair = tracer_reader::read_pair(dir / FIRST_SNAPSHOT, dir / SECOND_SNAPSHOT, options);

    EXPECT_EQ(pair.entries(), 7u);
    EXPECT_EQ(pair.fields(), options.fields);
    for (int snapshot = 0; snapshot < 2; snapshot++)
        for (const auto &[name, j] : {std::pair{"mach", 8}, {"xcoord", 0}}) {
            const std::span<const float> values = pair.field(snapshot, name);
            ASSERT_EQ(values.size(), 7u);
            for (uint64_t i = 0; i < 7; i++)
                EXPECT_EQ(values[i], known_value(snapshot, j, i)) << name << " " << i;
        }
    EXPECT_THROW(pair.field(0, "ycoord"), std::out_of_range);
    EXPECT_THROW(pair.field(2, "mach"), std::out_of_range);
    EXPECT_THROW(pair.field(-1, "mach"), std::out_of_range);
}

// A range of entries of every field, from each stored form (contiguous,
// chunked across its chunks' edges, converted); one snapshot alone.
TEST(Library, ReadsARangeOfEntriesAndOneSnapshot)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 5000, .file_type = H5T_IEEE_F64BE});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1,
                         {.entries = 5000, .layout = Layout::Chunked, .chunk_entries = 700});
    const auto expect_range = [](std::span<const float> values, int snapshot, int j, uint64_t start,
                                 uint64_t stop) {
        ASSERT_EQ(values.size(), stop - start);
        for (uint64_t i = start; i < stop; i++)
            ASSERT_EQ(values[i - start], known_value(snapshot, j, i)) << "entry " << i;
    };
    for (const auto &[start, stop] : {std::pair<uint64_t, uint64_t>{0, 5000}, {699, 1401}, {4999, 5000},
                                      {2500, 2500}, {13, 14}}) {
        const Options options{.fields = {"mach", "xcoord"}, .entries = tracer_reader::Range{start, stop}};
        const Pair pair = tracer_reader::read_pair(dir / FIRST_SNAPSHOT, dir / SECOND_SNAPSHOT, options);
        EXPECT_EQ(pair.entries(), stop - start);
        EXPECT_EQ(pair.first_entry(), start);
        for (int snapshot = 0; snapshot < 2; snapshot++) {
            expect_range(pair.field(snapshot, "mach"), snapshot, 8, start, stop);
            expect_range(pair.field(snapshot, "xcoord"), snapshot, 0, start, stop);
        }
        const tracer_reader::Snapshot one = tracer_reader::read_snapshot(dir / SECOND_SNAPSHOT, options);
        EXPECT_EQ(one.entries(), stop - start);
        EXPECT_EQ(one.first_entry(), start);
        EXPECT_EQ(one.fields(), options.fields);
        expect_range(one.field("mach"), 1, 8, start, stop);
        EXPECT_THROW(one.field("ycoord"), std::out_of_range);
    }
    const tracer_reader::Snapshot whole = tracer_reader::read_snapshot(dir / FIRST_SNAPSHOT);
    EXPECT_EQ(whole.entries(), 5000u);
    EXPECT_EQ(whole.fields(), tracer_reader::tracer_fields());
    for (int j = 0; j < 12; j++)
        expect_range(whole.field(FIELD_NAMES[j]), 0, j, 0, 5000);
}

// Double precision and the stored types: each field's values in the type
// asked, typed access refusing another, a table of mixed sizes aligned.
TEST(Library, ReadsDoublesAndTheStoredTypes)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 300, .file_type = H5T_IEEE_F64BE});
    const hid_t file = H5Fopen((dir / FIRST_SNAPSHOT).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    std::vector<int64_t> ids(300);
    std::vector<uint8_t> flags(300);
    for (size_t i = 0; i < ids.size(); i++) {
        ids[i] = (int64_t{1} << 40) + static_cast<int64_t>(i * 7919 % 300);
        flags[i] = static_cast<uint8_t>(i % 3);
    }
    const hsize_t dims[1] = {300};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    for (const auto &[name, stored, memory, data] :
         {std::tuple{"ids", H5T_STD_I64BE, H5T_NATIVE_INT64, static_cast<const void *>(ids.data())},
          std::tuple{"flag", H5T_STD_U8LE, H5T_NATIVE_UINT8, static_cast<const void *>(flags.data())}}) {
        const hid_t dataset = H5Dcreate2(file, name, stored, space, H5P_DEFAULT, H5P_DEFAULT,
                                         H5P_DEFAULT);
        ASSERT_GE(H5Dwrite(dataset, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0);
        H5Dclose(dataset);
    }
    H5Sclose(space);
    H5Fclose(file);

    const tracer_reader::Snapshot doubles = tracer_reader::read_snapshot(
        dir / FIRST_SNAPSHOT, {.fields = {"xcoord", "ids"}, .values = tracer_reader::Values::Float64});
    EXPECT_EQ(doubles.values("ids").dtype, "<f8");
    EXPECT_EQ(doubles.field_as<double>("ids")[3], static_cast<double>(ids[3]));
    EXPECT_EQ(doubles.field_as<double>("xcoord")[5], static_cast<double>(known_value(0, 0, 5)));
    EXPECT_THROW(doubles.field("xcoord"), std::invalid_argument);

    const tracer_reader::Snapshot stored = tracer_reader::read_snapshot(
        dir / FIRST_SNAPSHOT,
        {.fields = {"flag", "ids", "xcoord"}, .values = tracer_reader::Values::Stored});
    EXPECT_EQ(stored.values("flag").dtype, "|u1");
    EXPECT_EQ(stored.values("ids").dtype, "<i8");
    EXPECT_EQ(stored.values("xcoord").dtype, "<f8");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stored.values("ids").data) % 8, 0u);
    const std::span<const int64_t> read_ids = stored.field_as<int64_t>("ids");
    EXPECT_TRUE(std::equal(read_ids.begin(), read_ids.end(), ids.begin(), ids.end()));
    EXPECT_EQ(stored.field_as<uint8_t>("flag")[2], 2);
    EXPECT_THROW(stored.field_as<uint64_t>("ids"), std::invalid_argument);
    EXPECT_THROW(stored.field_as<float>("xcoord"), std::invalid_argument);
}

// A range a field does not hold is the reader's report, whichever field is short.
TEST(Library, RefusesARangeAFieldDoesNotHold)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 100});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 50});
    const struct {
        tracer_reader::Range range;
        std::string sentence;
    } cases[] = {
        {{10, 101}, "Dataset \"xcoord\" in snapshot file \"tracers_015_0.h5\" holds 100 entries, "
                    "fewer than the 101 to read"},
        {{40, 60}, "Dataset \"xcoord\" in snapshot file \"tracers_016_0.h5\" holds 50 entries, "
                   "fewer than the 60 to read"},
        {{30, 20}, "Entries 30 to 20 of dataset \"xcoord\" in snapshot file \"tracers_015_0.h5\" "
                   "are no range of its 100 entries"},
    };
    in_directory(dir, [&] {
        for (const auto &c : cases) {
            try {
                tracer_reader::read_pair(FIRST_SNAPSHOT, SECOND_SNAPSHOT, {.entries = c.range});
                ADD_FAILURE() << "a range past a field was read";
            } catch (const ReadError &error) {
                EXPECT_EQ(error.what(), c.sentence);
            }
        }
        const tracer_reader::Snapshot one =
            tracer_reader::read_snapshot(SECOND_SNAPSHOT, {.entries = tracer_reader::Range{40, 50}});
        EXPECT_EQ(one.entries(), 10u);
        EXPECT_THROW(tracer_reader::read_snapshot("missing.h5"), ReadError);
    });
}

// The snapshots of a series (of several stored forms), in consecutive
// pairs: each file once, a pair's second the next one's first (the same
// tables), the first file's entries for all.
TEST(Library, ReadsASeriesOfConsecutivePairs)
{
    ScratchDirectory dir;
    std::vector<fs::path> paths;
    for (int k = 0; k < 5; k++) {
        paths.push_back(dir.path / ("s_" + std::to_string(k) + ".h5"));
        write_known_snapshot(paths.back(), k % 2,
                             {.entries = 3000 + 100 * static_cast<uint64_t>(k),
                              .layout = k % 2 == 0 ? Layout::Contiguous : Layout::Chunked,
                              .chunk_entries = 512});
    }
    tracer_reader::Series series(paths, {.read_limit = 2000, .threads = 2});
    std::optional<Pair> previous;
    int pairs = 0;
    while (std::optional<Pair> pair = series.next()) {
        EXPECT_EQ(pair->entries(), 2000u);
        for (int snapshot = 0; snapshot < 2; snapshot++) {
            const std::span<const float> x = pair->field(snapshot, "mach");
            for (uint64_t i = 0; i < 2000; i += 97)
                ASSERT_EQ(x[i], known_value((pairs + snapshot) % 2, 8, i)) << pairs << " " << i;
        }
        if (previous) {
            EXPECT_EQ(pair->field(0, "xcoord").data(), previous->field(1, "xcoord").data());
        }
        previous = std::move(pair);
        pairs++;
    }
    EXPECT_EQ(pairs, 4);
    EXPECT_FALSE(series.next());
    tracer_reader::Series alone({paths[0]});
    EXPECT_FALSE(alone.next());
}

// A snapshot that can't be read fails the pair that needs it, with the
// ReadError read_pair would give, and ends the series; a series dropped
// while it reads ahead leaves nothing behind.
TEST(Library, EndsASeriesAtAFailureAndWhenDropped)
{
    ScratchDirectory dir;
    const std::vector<fs::path> paths = {dir / "a.h5", dir / "b.h5", dir / "c.h5", dir / "d.h5"};
    write_known_snapshot(paths[0], 0, {.entries = 1000});
    write_known_snapshot(paths[1], 1, {.entries = 1000});
    write_known_snapshot(paths[2], 0, {.entries = 999});
    write_known_snapshot(paths[3], 1, {.entries = 1000});
    tracer_reader::read_pair(paths[0], paths[1], {.threads = 2});  // this thread's team, kept
    const Held before = held_now();
    {
        tracer_reader::Series series(paths, {.threads = 2});
        ASSERT_TRUE(series.next());
        try {
            series.next();
            ADD_FAILURE() << "a short snapshot was read";
        } catch (const ReadError &error) {
            EXPECT_EQ(error.what(), "Dataset \"xcoord\" in snapshot file \"" + paths[2].string() +
                                        "\" holds 999 entries, fewer than the 1000 to read");
        }
        EXPECT_FALSE(series.next());
    }
    {
        // Dropped with a read ahead under way: 300k tracers a file.
        ScratchDirectory big;
        std::vector<fs::path> large;
        for (int k = 0; k < 3; k++) {
            large.push_back(big.path / ("l_" + std::to_string(k) + ".h5"));
            write_known_snapshot(large.back(), k % 2, {.entries = 300000, .layout = Layout::Chunked,
                                                       .chunk_entries = 4096});
        }
        tracer_reader::Series series(large, {.threads = 2});
        ASSERT_TRUE(series.next());
    }
    expect_as_before(held_once_settled(before), before);
}

// What a snapshot holds, from its metadata; a root group whose names are
// damaged is a ReadError, never a read past the library's buffers.
TEST(Library, DescribesASnapshotWithoutReadingIt)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 100, .file_type = H5T_STD_I32BE,
                                                   .layout = Layout::Chunked, .chunk_entries = 30});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 100});
    const tracer_reader::Description described = tracer_reader::describe(dir / FIRST_SNAPSHOT);
    ASSERT_EQ(described.datasets.size(), 12u);
    EXPECT_TRUE(described.attrs.empty());
    for (const tracer_reader::DatasetDescription &dataset : described.datasets) {
        EXPECT_EQ(dataset.shape, std::vector<uint64_t>{100}) << dataset.path;
        EXPECT_EQ(dataset.dtype, ">i4");
        EXPECT_EQ(dataset.chunks, std::vector<uint64_t>{30});
        EXPECT_EQ(dataset.filters, (std::vector<std::string>{"shuffle", "deflate"}));
        EXPECT_EQ(dataset.read_by, "reader");
    }
    EXPECT_EQ(described.datasets.front().path, "B");  // in path order
    const auto damaged = std::find_if(std::begin(bad_cases), std::end(bad_cases), [](const BadCase &c) {
        return std::string(c.name) == "RootGroupNameUnterminated";
    });
    ASSERT_NE(damaged, std::end(bad_cases));
    damaged->spoil(dir);
    const Held before = held_now();
    try {
        tracer_reader::describe(dir / SECOND_SNAPSHOT);
        ADD_FAILURE() << "a damaged root group was described";
    } catch (const ReadError &error) {
        EXPECT_EQ(error.what(), "Can't describe snapshot file \"" + (dir / SECOND_SNAPSHOT).string() +
                                    "\": a group of it can't be read: the file is damaged");
        EXPECT_EQ(error.file(), (dir / SECOND_SNAPSHOT).string());
    }
    expect_as_before(held_now(), before);
}

TEST(Library, NamesTheFileAndTheFieldOfAFailure)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 10});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 5});
    in_directory(dir, [] {
        try {
            tracer_reader::read_pair(FIRST_SNAPSHOT, SECOND_SNAPSHOT);
            ADD_FAILURE() << "a short field was read";
        } catch (const ReadError &error) {
            EXPECT_STREQ(error.what(), "Dataset \"xcoord\" in snapshot file \"tracers_016_0.h5\" "
                                       "holds 5 entries, fewer than the 10 to read");
            EXPECT_EQ(error.file(), SECOND_SNAPSHOT);
            EXPECT_EQ(error.field(), "xcoord");
            EXPECT_EQ(error.where().rfind("hdf5_reader.cpp, function open_field(), line ", 0), 0u)
                << error.where();
            EXPECT_EQ(count_of(error.account(), "=====>"), 12) << error.account();
            EXPECT_NE(error.account().find("\n0 xcoord\n"), std::string::npos);
        }
    });
}

// Every bad input of the program's table, one after another in this process
// (those that crash the library aside: they end the process by design), and
// then a valid pair: each fails as the program reports it, and nothing of
// the failed reads stays behind.
TEST(Library, EveryBadInputFailsAndLeavesTheProcessAsItWas)
{
    const auto read_valid = [] {
        ScratchDirectory dir;
        write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 300000});
        write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 300000});
        const Pair pair = tracer_reader::read_pair(dir / FIRST_SNAPSHOT, dir / SECOND_SNAPSHOT,
                                                   {.threads = 4});
        EXPECT_EQ(pair_mismatch(pair), "");
    };
    read_valid();  // the runtime's team and the allocator's arenas, made once
    const Held before = held_now();

    // The library reads fields of two dimensions, where the program refuses
    // their rank: of these cases, its sentence is what comes of reading them.
    const std::map<std::string, std::string> library_sentences = {
        {"FirstFieldTwoDimensional",
         "Dataset \"xcoord\" in " + FIRST + " was never written: it has no storage"},
        {"TwoDimensionalFieldInSecond",
         "Dataset \"rot_v\" in " + SECOND + " is of shape (N, 2), where the first snapshot's is "
         "(N,)"}};
    int failed = 0;
    for (BadCase bad : bad_cases) {
        if (std::string(bad.name).find("Crash") != std::string::npos)
            continue;
        if (const auto found = library_sentences.find(bad.name); found != library_sentences.end())
            bad.report_words = {found->second};
        SCOPED_TRACE(bad.name);
        ScratchDirectory dir;
        write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
        write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
        bad.spoil(dir);
        in_directory(dir, [&] {
            try {
                tracer_reader::read_pair(FIRST_SNAPSHOT, SECOND_SNAPSHOT, {.threads = 4});
                ADD_FAILURE() << "read without a failure";
            } catch (const ReadError &error) {
                failed++;
                for (const std::string &words : bad.report_words) {
                    // The report's header says where, the sentence why.
                    const bool place = words.rfind("In file ", 0) == 0;
                    const std::string said = place ? error.where() : error.what();
                    EXPECT_NE(said.find(place ? words.substr(8) : sentence_words(words)),
                              std::string::npos)
                        << "missing: " << words << "\nin: " << said;
                }
                EXPECT_EQ(count_of(error.account(), "=====>"), bad.value_lines)
                    << error.account();
                EXPECT_NE(error.account().find(bad.printed), std::string::npos);
            }
        });
    }
    EXPECT_GT(failed, 40);

    read_valid();
    expect_as_before(held_now(), before);
}

namespace {

// A pair that one worker reads for a second or so: 2^21 tracers in shuffled
// and deflated chunks.
void write_slow_pair(const ScratchDirectory &dir)
{
    const SnapshotSpec slow{.entries = uint64_t{1} << 21, .layout = Layout::Chunked,
                            .chunk_entries = 1 << 16};
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, slow);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, slow);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The status of child `pid`, or -1 where it did not end within `seconds`
// (it is killed then).
int status_within(pid_t pid, double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (seconds_since(start) > seconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// GNU's OpenMP runtime keeps a team's threads for the next region, and a
// child of fork has none of them: its read must not wait for them.
TEST(Library, ReadsInAChildOfForkAfterTheParentsTeams)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 300000});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 300000, .layout = Layout::Chunked});
    const auto read = [&] {
        return pair_mismatch(tracer_reader::read_pair(dir / FIRST_SNAPSHOT, dir / SECOND_SNAPSHOT,
                                                      {.threads = 4}));
    };
    ASSERT_EQ(read(), "");
    for (int generation = 0; generation < 2; generation++) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(read() == "" && read() == "" ? 0 : 1);
        EXPECT_EQ(status_within(child, 60), 0) << "generation " << generation;
    }
    EXPECT_EQ(read(), "");
}

namespace {

// Asks `stop` once this process has `path` open (a read has begun), and
// tells when; gives up after ten seconds.
std::chrono::steady_clock::time_point stop_once_open(const fs::path &path, std::stop_source &stop)
{
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 10) {
        for (const fs::directory_entry &fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(fd.path(), error) == path) {
                stop.request_stop();
                return std::chrono::steady_clock::now();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::steady_clock::now();
}

}  // namespace

// Asked to stop once it has begun, a read ends at its next chunk, on one
// worker or many, and leaves nothing behind; the next read is whole.
TEST(Library, StopsWhenAskedAndLeavesTheProcessAsItWas)
{
    ScratchDirectory dir;
    write_slow_pair(dir);
    const fs::path first = dir / FIRST_SNAPSHOT, second = dir / SECOND_SNAPSHOT;
    tracer_reader::read_pair(first, second, {.threads = 3});  // the runtime's team, made once
    const Held before = held_now();
    for (const int threads : {1, 3}) {
        auto start = std::chrono::steady_clock::now();
        const Pair pair = tracer_reader::read_pair(first, second, {.threads = threads});
        const double whole = seconds_since(start);
        EXPECT_EQ(pair_mismatch(pair), "");

        std::stop_source stop;
        std::chrono::steady_clock::time_point asked;
        std::thread asker([&] { asked = stop_once_open(first, stop); });
        EXPECT_THROW(tracer_reader::read_pair(first, second,
                                              {.threads = threads, .stop = stop.get_token()}),
                     tracer_reader::ReadStopped);
        asker.join();
        // Stopped, the read ends before a whole read would have (a loaded
        // machine stretches both: half of one was missed under a full suite).
        EXPECT_LT(seconds_since(asked), whole) << threads << " threads, whole read " << whole;
        // Asked before it starts, a read reads nothing.
        EXPECT_THROW(tracer_reader::read_pair(first, second,
                                              {.threads = threads, .stop = stop.get_token()}),
                     tracer_reader::ReadStopped);
    }
    expect_as_before(held_now(), before);
    EXPECT_EQ(pair_mismatch(tracer_reader::read_pair(first, second, {.threads = 3})), "");
}

// A host's own HDF5 calls, made under hdf5_lock() from a thread of its own,
// while four threads read pairs at once: the library is called by one
// thread at a time, and every table is whole.
TEST(Library, TakesTurnsWithTheHostsHdf5Calls)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 300000});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 300000, .layout = Layout::Chunked});
    std::atomic<bool> reading{true};
    std::atomic<int> host_reads{0};
    std::thread host([&] {
        std::vector<float> values(1000);
        for (; reading; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            const std::scoped_lock turn(tracer_reader::hdf5_lock());
            const hid_t file = H5Fopen((dir / SECOND_SNAPSHOT).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
            const hid_t dataset = H5Dopen2(file, "ycoord", H5P_DEFAULT);
            const hsize_t count = values.size();
            const hid_t memory = H5Screate_simple(1, &count, nullptr);
            const hid_t space = H5Dget_space(dataset);
            const hsize_t start = 0;
            H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &count, nullptr);
            if (H5Dread(dataset, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, values.data()) >= 0 &&
                values[999] == known_value(1, 1, 999))
                host_reads++;
            H5Sclose(space);
            H5Sclose(memory);
            H5Dclose(dataset);
            H5Fclose(file);
        }
    });
    std::vector<std::string> mismatches(4);
    std::vector<std::thread> readers;
    for (size_t k = 0; k < mismatches.size(); k++)
        readers.emplace_back([&, k] {
            for (int round = 0; round < 10 && mismatches[k].empty(); round++)
                mismatches[k] = pair_mismatch(tracer_reader::read_pair(
                    dir / FIRST_SNAPSHOT, dir / SECOND_SNAPSHOT, {.threads = 2}));
        });
    for (std::thread &reader : readers)
        reader.join();
    reading = false;
    host.join();
    for (const std::string &mismatch : mismatches)
        EXPECT_EQ(mismatch, "");
    EXPECT_GT(host_reads, 0);
}

namespace {
herr_t host_printer(hid_t, void *) { return 0; }
}  // namespace

// The library's error printing is the host's: a read, failed or whole,
// silences it only while it runs.
TEST(Library, LeavesTheHostsErrorPrintingAsItWas)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 100});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 100});
    H5E_auto2_t saved = nullptr;
    void *saved_data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &saved, &saved_data);
    int tag = 0;
    H5Eset_auto2(H5E_DEFAULT, host_printer, &tag);
    EXPECT_THROW(tracer_reader::read_pair(dir / "missing.h5", dir / SECOND_SNAPSHOT), ReadError);
    tracer_reader::read_pair(dir / FIRST_SNAPSHOT, dir / SECOND_SNAPSHOT);
    H5E_auto2_t printer = nullptr;
    void *data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &printer, &data);
    EXPECT_EQ(printer, &host_printer);
    EXPECT_EQ(data, &tag);
    H5Eset_auto2(H5E_DEFAULT, saved, saved_data);
}
