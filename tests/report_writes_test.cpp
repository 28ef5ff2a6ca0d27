// A report reaches standard error in one write, and the account owed before
// it standard output in one: in a job, other ranks and the launcher write to
// the same terminal between any two writes. The program's outputs here are
// sockets that keep each write a message of its own.
#include "damaged_files.h"
#include "snapshot_fixture.h"

#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Each write of `command`, run in `dir`, to standard output and error.
struct Writes {
    int status;
    std::vector<std::string> out, err;
};

Writes writes_of(const ScratchDirectory &dir, const std::string &command)
{
    int out[2], err[2];
    require(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out) == 0 &&
                socketpair(AF_UNIX, SOCK_SEQPACKET, 0, err) == 0,
            "no socket pair");
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path.c_str()) != 0)
            _exit(127);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        execl("/bin/sh", "sh", "-c", ("exec timeout -s KILL 60 " + command).c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Writes writes{-1, {}, {}};
    pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::vector<char> message(size_t{1} << 20);
    for (int open_ends = 2; open_ends > 0;) {
        poll(ends, 2, -1);
        for (int k = 0; k < 2; k++) {
            if (ends[k].fd < 0 || ends[k].revents == 0)
                continue;
            const ssize_t got = recv(ends[k].fd, message.data(), message.size(), 0);
            if (got <= 0) {
                close(ends[k].fd);
                ends[k].fd = -1;
                open_ends--;
                continue;
            }
            (k == 0 ? writes.out : writes.err).emplace_back(message.data(), static_cast<size_t>(got));
        }
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    writes.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return writes;
}

struct WritesCase {
    const char *name;
    std::function<void(const ScratchDirectory &)> spoil;
    std::string program;
    std::string owed_from, owed_to;  // the first and last line that the owed account holds
    bool stack_in_report = false;    // the library's error stack goes out in the report's write
};

void PrintTo(const WritesCase &value, std::ostream *out) { *out << value.name; }

const std::string JOB_OF_ONE =
    "env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 '" TRACER_READER_MPI "'";

const WritesCase writes_cases[] = {
    // The main thread's report, after the library's error stack, while the
    // workers read the fields before it.
    {"MainThreadsReport",
     [](auto &dir) { write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.skip_field = "density"}); },
     "'" TRACER_READER "'", "0 xcoord\n", "6 density\n"},
    // A worker's fault, reported by the main thread.
    {"WorkersFault",
     [](auto &dir) {
         write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.layout = Layout::Chunked, .chunk_entries = 4});
         corrupt_chunk(dir / SECOND_SNAPSHOT, "mach", 4);
     },
     "'" TRACER_READER "'", "0 xcoord\n", "8 mach\n"},
    // The crash handler's report.
    {"CrashReport", [](auto &dir) { break_layout(dir / SECOND_SNAPSHOT, "div_v"); },
     "'" TRACER_READER "'", "0 xcoord\n", "10 div_v\n"},
    // A job's, its task's error stack in front of it, in its one write.
    {"JobsReport",
     [](auto &dir) { write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {.skip_field = "density"}); },
     JOB_OF_ONE, "0 xcoord\n", "6 density\n", true},
};

class ReportWrites : public testing::TestWithParam<WritesCase> {};

TEST_P(ReportWrites, AreOneEach)
{
    ScratchDirectory dir;
    write_known_snapshot(dir / FIRST_SNAPSHOT, 0, {});
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    GetParam().spoil(dir);

    const Writes run = writes_of(dir, GetParam().program);

    ASSERT_NE(run.status, 0);
    std::string err;
    const std::string *report = nullptr;
    for (const std::string &write : run.err) {
        err += write;
        if (write.find("\nERROR Task 0: In file ") != std::string::npos)
            report = &write;
    }
    ASSERT_NE(report, nullptr) << err;
    const std::string opening = GetParam().stack_in_report ? "HDF5-DIAG: " : "\nERROR Task 0: In file ";
    EXPECT_TRUE(report->starts_with(opening) && report->ends_with("\n\n") &&
                report->find("\n\n\t") != std::string::npos)
        << "a report in pieces:\n" << err;
    // The second file's owed account: its own write, whole.
    ASSERT_FALSE(run.out.empty());
    bool whole = false;
    for (const std::string &write : run.out)
        whole |= write.starts_with(GetParam().owed_from) && write.ends_with(GetParam().owed_to);
    std::string out;
    for (const std::string &write : run.out)
        out += write + "|";
    EXPECT_TRUE(whole) << "the owed account in pieces (| ends a write):\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportWrites, testing::ValuesIn(writes_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
