// The reader as a library: read_pair's tables, its options, and a failure
// that is a ReadError leaving the process as it was.
#include "tracer_reader/tracer_reader.h"

#include <csignal>
#include <cstring>
#include <fstream>

#include <malloc.h>
#include <string>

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

    int failed = 0;
    for (const BadCase &bad : bad_cases) {
        if (std::string(bad.name).find("Crash") != std::string::npos)
            continue;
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
