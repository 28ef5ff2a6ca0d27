// The MPI job against the serial account: the same text for every number of
// tasks, and a failure on any task ends the whole job.
#include "damaged_files.h"
#include "report.h"
#include "snapshot_fixture.h"

#include <csignal>
#include <functional>
#include <random>
#include <regex>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// mpirun refuses root unless told so.
RunResult run_job(const ScratchDirectory &dir, int tasks,
                  const std::string &program = "'" TRACER_READER_MPI "'")
{
    const std::string as_root = geteuid() == 0 ? " --allow-run-as-root" : "";
    return run_in(dir, "mpirun -n " + std::to_string(tasks) + " --oversubscribe" + as_root + " " +
                           program);
}

// The tasks unbound: each sees every CPU of the machine.
RunResult run_unbound(const ScratchDirectory &dir, int tasks, const std::string &program)
{
    return run_job(dir, tasks, "--bind-to none " + program);
}

struct JobCase {
    const char *name;
    int tasks;
    SnapshotSpec spec;
    bool cold = false;  // both files evicted from the page cache first
};

void PrintTo(const JobCase &value, std::ostream *out) { *out << value.name; }

const JobCase job_cases[] = {
    {"OneTask", 1, {.entries = 10}},
    {"TwoTasks", 2, {.entries = 10}},
    {"ThreeTasksChunked", 3, {.entries = 10, .layout = Layout::Chunked, .chunk_entries = 4}},
    {"FiveTasksFloat64", 5, {.entries = 7, .file_type = H5T_IEEE_F64LE}},
    {"FewerTracersThanTasks", 4, {.entries = 3}},
    {"OneTracerThreeTasks", 3, {.entries = 1, .layout = Layout::Chunked}},
    {"NoTracers", 2, {.entries = 0}},
    // Shares of more than a MiB a field, not in memory: each task reads its
    // own past the page cache.
    {"ThreeTasksCold", 3, {.entries = 800000}, true},
    {"TwoTasksColdChunks", 2,
     {.entries = 600000, .layout = Layout::Chunked, .chunk_entries = 16384,
      .filters = ChunkFilters::None}, true},
};

class Job : public testing::TestWithParam<JobCase> {};

TEST_P(Job, PrintsTheSerialAccountOnce)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, GetParam().spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, GetParam().spec);
    if (GetParam().cold)
        evict(dir);

    const RunResult run = run_job(dir, GetParam().tasks);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_account(GetParam().spec.entries, -100) + "23.000000\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Tasks, Job, testing::ValuesIn(job_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each task's team is what the runtime gives, here a thread alone however
// many were asked for: the task decodes its chunks itself.
TEST(Job, ReadsWithTheTeamThatTheRuntimeGives)
{
    const SnapshotSpec spec = {.entries = 1 << 20, .file_type = H5T_IEEE_F64LE,
                               .layout = Layout::Chunked, .chunk_entries = 1 << 15,
                               .filters = ChunkFilters::None};
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);

    const RunResult run = run_job(dir, 2, "-x OMP_NUM_THREADS=4 -x OMP_THREAD_LIMIT=1 '"
                                          TRACER_READER_MPI "'");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_account(spec.entries, -100) + "23.000000\n");
    EXPECT_EQ(run.err, "");
}

struct TableCase {
    const char *name;
    int tasks;
    SnapshotSpec spec;
    uint64_t piece;  // most entries one library read moves; 0: the job's own bound
};

void PrintTo(const TableCase &value, std::ostream *out) { *out << value.name; }

const TableCase table_cases[] = {
    {"ThreeTasksPiecesOfOne", 3, {.entries = 11}, 1},
    {"ThreeTasksChunkedPiecesOfThree",
     3, {.entries = 11, .layout = Layout::Chunked, .chunk_entries = 4}, 3},
    {"TwoTasksFloat64PiecesOfAllButOne", 2, {.entries = 10, .file_type = H5T_IEEE_F64LE}, 4},
    {"FourTasksOnePiece", 4, {.entries = 9, .layout = Layout::Chunked, .chunk_entries = 2}, 0},
};

class JobTables : public testing::TestWithParam<TableCase> {};

// Each task holds exactly its share of every field of both files, and
// reserves particles for that share alone.
TEST_P(JobTables, HoldEveryTasksShare)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, GetParam().spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, GetParam().spec);

    const RunResult run =
        run_unbound(dir, GetParam().tasks,
                    "'" MPI_TABLE_CHECK "' " + std::to_string(GetParam().spec.entries) + " " +
                        std::to_string(GetParam().piece));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_account(GetParam().spec.entries, -100));
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Shares, JobTables, testing::ValuesIn(table_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct FailedJobCase {
    const char *name;
    std::function<void(const ScratchDirectory &)> spoil;
    std::string report;  // the header's task and the message's words
    std::string message;
};

void PrintTo(const FailedJobCase &value, std::ostream *out) { *out << value.name; }

const FailedJobCase failed_job_cases[] = {
    // Task 1 of 2 holds entries 5 to 9; only it looks for their chunks, while
    // task 0 goes on and waits for it.
    {"ChunkMissingInOneTasksShare",
     [](auto &dir) { write_all_but_last_chunk(dir, 1, "B", nullptr); },
     "\nERROR Task 1: In file checks/storage_check.cpp, function check_chunks(), line ",
     "Dataset \"B\" in snapshot file \"tracers_016_0.h5\" has no stored chunk for entries 8 to 9"},
    // Bytes appended after the end that the file declares; of task 1's
    // entries 5 to 9, those from 7 on lie there.
    {"DataPastTheDeclaredEndInOneTasksShare",
     [](auto &dir) {
         const uint64_t end = fs::file_size(dir / SECOND_SNAPSHOT);
         move_data_past_end(dir / SECOND_SNAPSHOT, "rot_v", 7 * sizeof(float));
         fs::resize_file(dir / SECOND_SNAPSHOT, end + 4096);
     },
     "\nERROR Task 1: In file pass/contiguous_read.cpp, function read_contiguous(), line ",
     "Dataset \"rot_v\" in snapshot file \"tracers_016_0.h5\" stores entries 7 to 9 past the "
     "end of the file, which the file declares at byte "},
    {"FieldMissingForEveryTask",
     [](auto &dir) { write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.skip_field = "mach"}); },
     ": In file hdf5_reader.cpp, function open_dataset(), line ",
     "Can't open dataset \"mach\" in snapshot file \"tracers_016_0.h5\""},
    {"SecondFileIsADirectory",
     [](auto &dir) {
         fs::remove(dir / SECOND_SNAPSHOT);
         fs::create_directory(dir / SECOND_SNAPSHOT);
     },
     ": In file hdf5_reader.cpp, function open_snapshot(), line ",
     "Can't open snapshot file \"tracers_016_0.h5\": it is a directory\n"},
    // One byte of the second file's superblock (version 0) changed, in its
    // driver information's address (bytes 48 to 55): the program alone
    // refuses to read there, where MPI-IO would read on past the file.
    {"DriverInformationAddressDamaged",
     [](auto &dir) {
         const fs::path path = dir / SECOND_SNAPSHOT;
         const std::string bytes = file_text(path);
         require(bytes.substr(48, 8) == std::string(8, '\xff'), "a driver information block");
         patch_first(path, bytes.substr(0, 56), 0, bytes.substr(0, 50) + "\xea");
     },
     ": In file hdf5_reader.cpp, function open_snapshot(), line ",
     "Can't open snapshot file \"tracers_016_0.h5\": missing, unreadable or not HDF5\n"},
    {"LibraryCrashOnEveryTask",
     [](auto &dir) { break_layout(dir / SECOND_SNAPSHOT, "div_v"); },
     ": In file hdf5_reader.cpp, function open_dataset(), line ",
     "The HDF5 library crashed with SIGFPE (arithmetic fault) while opening dataset \"div_v\""},
};

class FailedJob : public testing::TestWithParam<FailedJobCase> {};

TEST_P(FailedJob, EndsEveryTaskWithTheReportOfTheTaskThatFoundIt)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    GetParam().spoil(dir);

    const RunResult run = run_job(dir, 2);

    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.status, 128 + SIGKILL) << "the job hung";
    EXPECT_NE(run.err.find(GetParam().report), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("23.000000"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, FailedJob, testing::ValuesIn(failed_job_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A damaged deflated pair that five tasks each find damage in, task 0 by a
// library call: its error stack goes out with its report, never with
// another task's report between them, and the tasks' words end in a whole
// report (the launcher's own notice of the abort may follow).
TEST(FailedJob, EndsInWholeReportsWithTaskZerosErrorStackInItsOwn)
{
    // As h5py writes it, and damaged where its chunks and their index lie.
    ScratchDirectory dir;
    const std::string write = R"(
import random, h5py, numpy as np
fields = ["xcoord", "ycoord", "zcoord", "xvelocity", "yvelocity", "zvelocity", "density",
          "temperature", "mach", "B", "div_v", "rot_v"]
for name in ("tracers_015_0.h5", "tracers_016_0.h5"):
    with h5py.File(name, "w", libver="earliest") as snapshot:
        for j, field in enumerate(fields):
            snapshot.create_dataset(field, data=(np.arange(100000) + j).astype("<f4"),
                                    chunks=(1000,), compression="gzip")
stored = bytearray(open("tracers_016_0.h5", "rb").read())
random.seed(3)
for k in range(200):
    stored[random.randrange(4000, len(stored))] ^= 0x55
open("tracers_016_0.h5", "wb").write(stored)
)";
    std::ofstream(dir / "write.py") << write;
    ASSERT_EQ(run_in(dir, "/usr/bin/python3 write.py").status, 0);

    // Until task 0 has met it twice: another task's abort may end task 0 first.
    int stacks = 0;
    for (int run_index = 0; run_index < 10 && stacks < 2; run_index++) {
        const RunResult run = run_job(dir, 5);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.status, 128 + SIGKILL) << "the job hung";
        // Up to the launcher's own words: its notice of the abort (a line of
        // dashes first), or lines of its log ("[host:pid] ...").
        std::smatch launcher;
        const bool noticed = std::regex_search(
            run.err, launcher, std::regex("\n(-{20,}\nMPI_ABORT|\\[[^\\]\n]*:[0-9]+\\] )"));
        const std::string words =
            noticed ? run.err.substr(0, static_cast<size_t>(launcher.position(0)) + 1) : run.err;
        EXPECT_TRUE(ends_with_a_report(words)) << words;
        const size_t stack = words.find("HDF5-DIAG");
        if (stack == std::string::npos)
            continue;
        stacks++;
        const size_t report = words.find("\nERROR Task", stack);
        EXPECT_EQ(words.compare(report, 14, "\nERROR Task 0:"), 0) << words;
    }
    if (stacks == 0)
        GTEST_SKIP() << "task 0 was ended before it met the damage, in every job";
}

// The second file is cut, while the tasks read it, where the stored bytes
// of its field 8 begin (by a preloaded wrapper of pread, under which MPI-IO
// reads too): the library would read zeros from there on, and every task
// checks its own view of the file after each field.
TEST(ShrinkingFile, EndsTheJobInTheTruncatedFileReport)
{
    const SnapshotSpec spec = {.entries = 1000, .file_type = H5T_STD_I32BE};
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, spec);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, spec);
    const uint64_t bytes = fs::file_size(dir / SECOND_SNAPSHOT);
    const std::string at = std::to_string(data_offset(dir / SECOND_SNAPSHOT, "mach"));

    const RunResult run = run_job(
        dir, 2,
        "-x ASAN_OPTIONS=verify_asan_link_order=0 -x LD_PRELOAD='" PREAD_FAULTS_LIBRARY
        "' -x PREAD_FAULTS_CUT=" + std::string(SECOND_SNAPSHOT) + ":" + at + ":" + at + " '"
        TRACER_READER_MPI "'");

    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.status, 128 + SIGKILL) << "the job hung";
    EXPECT_NE(run.err.find("Snapshot file \"tracers_016_0.h5\" is truncated: the file has " + at +
                           " bytes, the snapshot declares " + std::to_string(bytes) +
                           " (it shrank while dataset \""),
              std::string::npos)
        << run.err;
    // The second file's value lines stop before the field that read zeros.
    size_t value_lines = 0;
    for (size_t k = run.out.find("=====>"); k != std::string::npos; k = run.out.find("=====>", k + 1))
        value_lines++;
    EXPECT_LE(value_lines, 12u + 8u) << run.out;
    EXPECT_EQ(run.out.find("23.000000"), std::string::npos);
}

// Started alone, the MPI program is a job of one task that writes its
// account itself: a lost account is a failure there too.
TEST(LostAccount, FullDiskFailsTheJob)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});

    const RunResult run = run_in(dir,
                                 "env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 '"
                                 TRACER_READER_MPI "'", "/dev/full");

    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("	Can't write the account to standard output: No space left on "
                           "device\n\n"), std::string::npos) << run.err;
}

}  // namespace

// The library's read_share on a communicator of the caller's (the ranks in
// reverse order): each rank holds its share; a failure that every rank
// meets is a ReadError on each, and no rank waits for another.
TEST(LibraryShare, HoldsEachRanksShareOnTheCallersCommunicator)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 1000});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 1000, .layout = Layout::Chunked,
                                                    .chunk_entries = 64});

    const RunResult run = run_job(dir, 3, "'" LIBRARY_SHARE_CHECK "' 1000");

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const char *line : {"rank 0: 0 333\n", "rank 1: 333 333\n", "rank 2: 666 334\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
}

TEST(LibraryShare, FailsOnEveryRankThatMeetsTheFault)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {.entries = 1000});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.entries = 10});

    const RunResult run = run_job(dir, 2, "'" LIBRARY_SHARE_CHECK "' 1000");

    EXPECT_NE(run.status, 0);
    for (int rank = 0; rank < 2; rank++)
        EXPECT_NE(run.out.find("rank " + std::to_string(rank) +
                               ": Dataset \"xcoord\" in snapshot file \"tracers_016_0.h5\" holds "
                               "10 entries, fewer than the 1000 to read\n"),
                  std::string::npos)
            << run.out << run.err;
}
