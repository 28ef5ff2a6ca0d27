// Crashes of the library while the workers still read, made in this
// process: a close of a field that crashes, and workers whose reads never
// return (as when one waits on a lock that the crashed thread holds). The
// reader's calls of H5Dclose and pread pass through the wrappers below
// (linked with --wrap).
#include "common.h"
#include "damaged_files.h"
#include "hdf5_reader.h"
#include "report.h"
#include "snapshot_fixture.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The field whose close in the second snapshot crashes ("" none), and
// whether the workers' reads of the second snapshot never return.
std::string crash_closing;
std::atomic<bool> stuck_reads{false};

bool of_second_snapshot(int fd)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    return length > 0 && strstr(std::string(path, static_cast<size_t>(length)).c_str(),
                                SECOND_SNAPSHOT) != nullptr;
}

}  // namespace

extern "C" herr_t __real_H5Dclose(hid_t dataset);
extern "C" ssize_t __real_pread(int fd, void *into, size_t bytes, off_t offset);

extern "C" herr_t __wrap_H5Dclose(hid_t dataset)
{
    if (!crash_closing.empty()) {
        char name[64] = "", file[4096] = "";
        H5Iget_name(dataset, name, sizeof name);
        H5Fget_name(dataset, file, sizeof file);
        if (name == "/" + crash_closing && strstr(file, SECOND_SNAPSHOT) != nullptr)
            raise(SIGSEGV);
    }
    return __real_H5Dclose(dataset);
}

extern "C" ssize_t __wrap_pread(int fd, void *into, size_t bytes, off_t offset)
{
    if (stuck_reads && gettid() != getpid() && of_second_snapshot(fd))
        for (;;)
            pause();
    return __real_pread(fd, into, bytes, offset);
}

namespace {

constexpr uint64_t ENTRIES = uint64_t{1} << 18;  // a MiB a field

// A filter of the test's own whose undoing crashes inside the allocator
// with the allocator's lock held, as a heap that the library corrupted makes
// malloc crash: malloc_stats writes to standard error under the lock of
// each arena, and this standard error crashes when written. A worker that
// allocates next waits for that lock for good.
constexpr H5Z_filter_t CRASHES_IN_MALLOC = 301;

ssize_t crash_on_write(void *, const char *, size_t)
{
    raise(SIGSEGV);
    return -1;
}

size_t crash_in_malloc(unsigned flags, size_t, const unsigned[], size_t bytes, size_t *, void **)
{
    if (flags & H5Z_FLAG_REVERSE) {
        cookie_io_functions_t crashing = {};
        crashing.write = crash_on_write;
        FILE *crashing_stream = fopencookie(nullptr, "w", crashing);
        setvbuf(crashing_stream, nullptr, _IONBF, 0);
        stderr = crashing_stream;
        malloc_stats();
    }
    return bytes;
}

struct CrashCase {
    const char *name;
    Layout layout;
    bool damaged_chunk;  // in "mach", which a worker finds
    bool stuck;          // workers' reads of the second snapshot never return
    int last_field;      // of the second file, whose name line the account ends with (-1: none)
    bool its_values;     // and its value line
    std::string report;  // the start of the one report's message on standard error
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
};

class CrashPath : public testing::TestWithParam<CrashCase> {};

// Runs read_input with four workers in a child process in `dir`, the close
// of `crash_on_close` crashing where it is not ""; its output in files
// there. A child that hangs is ended by its alarm.
RunResult read_in_child(const ScratchDirectory &dir, const std::string &crash_on_close, bool stuck)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        if (chdir(dir.path.c_str()) != 0)
            _exit(3);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(3);
        set_worker_threads(4);
        crash_closing = crash_on_close;
        stuck_reads = stuck;
        Param.ReadLimit = -100;
        read_input();
        fflush(stdout);
        _exit(0);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), file_text(dir / "stdout.txt"),
            file_text(dir / "stderr.txt")};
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

    const RunResult run = read_in_child(dir, "mach", c.stuck);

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
    const H5Z_class2_t crashing = {H5Z_CLASS_T_VERS, CRASHES_IN_MALLOC, 1, 1,
                                   "crashes in malloc", nullptr, nullptr, crash_in_malloc};
    ASSERT_GE(H5Zregister(&crashing), 0);
    rewrite_through_filter(dir / SECOND_SNAPSHOT, "mach", CRASHES_IN_MALLOC, ENTRIES, 16384);

    const RunResult run = read_in_child(dir, "", false);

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
