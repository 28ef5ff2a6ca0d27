// Crashes of the library while the workers still read, made by a reader
// with faults built in (faulty_reader.cpp): a close of a field that crashes,
// workers whose reads never return, a crash inside the allocator.
#include "damaged_files.h"
#include "faulty_filter.h"
#include "report.h"
#include "snapshot_fixture.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t ENTRIES = uint64_t{1} << 18;  // a MiB a field

struct CrashCase {
    const char *name;
    Layout layout;
    bool damaged_chunk;  // in "mach", which a worker finds
    bool stuck;          // workers' reads of the second snapshot never return
    int last_field;      // of the second file, whose name line the account ends with (-1: none)
    bool its_values;     // and its value line
    std::string report;  // the start of the one report's message on standard error
    int slow_ms = 0;     // each of the workers' reads of the second snapshot waits as long
};

void PrintTo(const CrashCase &value, std::ostream *out) { *out << value.name; }

const std::string CRASH_CLOSING_MACH =
    "The HDF5 library crashed with SIGSEGV (invalid memory access) while closing dataset "
    "\"mach\" in snapshot file \"tracers_016_0.h5\": the file is damaged";
const std::string MACH_DAMAGED =
    "Dataset \"mach\" in snapshot file \"tracers_016_0.h5\" has a damaged chunk for entries 0 to "
    "16383: ";

const CrashCase crash_cases[] = {
    // Read field by field, the field's values came before its close.
    {"WhileClosingAField", Layout::Contiguous, false, false, 8, true, CRASH_CLOSING_MACH},
    {"WhileClosingAChunkedField", Layout::Chunked, false, false, 8, true, CRASH_CLOSING_MACH},
    // The worker's fault in the field came first, and alone.
    {"WhileClosingAFieldWithAFault", Layout::Chunked, true, false, 8, false, MACH_DAMAGED},
    // Nothing of the second file is certain: no field of it was read whole.
    {"WhileTheWorkersAreStuck", Layout::Contiguous, false, true, -1, false, CRASH_CLOSING_MACH},
    {"WhileTheWorkersAreStuckChunked", Layout::Chunked, false, true, -1, false,
     CRASH_CLOSING_MACH},
    // Three workers, nine fields' tasks of 1.2 s each: the last ends some
    // 3.6 s after the crash, each within the wait for the next.
    {"WhileTheWorkersAreSlow", Layout::Contiguous, false, false, 8, true, CRASH_CLOSING_MACH,
     1200},
};

class CrashPath : public testing::TestWithParam<CrashCase> {};

// Runs the faulty reader in `dir` with `settings` (VAR=value ...).
RunResult run_faulty(const ScratchDirectory &dir, const std::string &settings)
{
    return run_in(dir, "env " + settings + " '" FAULTY_READER "'");
}

TEST_P(CrashPath, EndsInOneReportAfterTheCertainAccount)
{
    const CrashCase &c = GetParam();
    const SnapshotSpec spec = {.entries = ENTRIES, .layout = c.layout, .chunk_entries = 16384};
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);
    if (c.damaged_chunk)
        corrupt_chunk(dir / SECOND_SNAPSHOT, "mach", 0);

    const RunResult run = run_faulty(dir, std::string("CRASH_CLOSING=mach") +
                                              (c.stuck ? " STUCK_READS=1" : "") +
                                              (c.slow_ms > 0 ? " SLOW_READS=" +
                                                                   std::to_string(c.slow_ms)
                                                             : ""));

    const std::string whole = expected_account(ENTRIES, -100);
    const size_t second = whole.find("0 xcoord\n", whole.find("0 xcoord\n") + 1);
    size_t end = second;
    if (c.last_field >= 0) {
        const std::string name_line =
            std::to_string(c.last_field) + " " + FIELD_NAMES[c.last_field] + "\n";
        end = whole.find(name_line, second) + name_line.size();
        if (c.its_values)
            end = whole.find('\n', end) + 1;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, whole.substr(0, end));
    EXPECT_TRUE(ends_with_a_report(run.err)) << run.err;
    EXPECT_EQ(run.err.find("\nERROR Task"), run.err.rfind("\nERROR Task")) << run.err;
    EXPECT_NE(run.err.find("\t" + c.report), std::string::npos) << run.err;
}

// The whole account up to the second file's first field.
std::string first_file_account(const std::string &whole)
{
    return whole.substr(0, whole.find("0 xcoord\n", whole.find("0 xcoord\n") + 1));
}

// What the workers finished is not known: the account is whole lines of
// the valid one, at most up to the field that crashed.
TEST(CrashInsideMalloc, EndsInTheCrashReport)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the crash is made in glibc's allocator, not the sanitizer's";
#endif
    const SnapshotSpec spec = {.entries = ENTRIES};
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);
    ASSERT_GE(register_filter_crashing_in_malloc(), 0);
    rewrite_through_filter(dir / SECOND_SNAPSHOT, "mach", CRASHES_IN_MALLOC, ENTRIES, 16384);

    const RunResult run = run_faulty(dir, "CRASH_IN_MALLOC=1");

    const std::string whole = expected_account(ENTRIES, -100);
    const std::string up_to_mach = whole.substr(0, whole.rfind("8 mach\n") + 7);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out.compare(0, first_file_account(whole).size(), first_file_account(whole)), 0)
        << run.out;
    EXPECT_EQ(up_to_mach.compare(0, run.out.size(), run.out), 0) << run.out;
    EXPECT_TRUE(run.out.empty() || run.out.back() == '\n');
    EXPECT_TRUE(ends_with_a_report(run.err)) << run.err;
    EXPECT_NE(run.err.find("\tThe HDF5 library crashed with SIGSEGV (invalid memory access) while "
                           "reading dataset \"mach\" in snapshot file \"tracers_016_0.h5\""),
              std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Library, CrashPath, testing::ValuesIn(crash_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
