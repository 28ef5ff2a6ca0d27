#include "common.h"
#include "checks/library_guard.h"
#include "report.h"

#include <csignal>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct SignalCase {
    int signal;
    const char *name;
};

void PrintTo(const SignalCase &value, std::ostream *out) { *out << value.name; }

class ArmedGuard : public testing::TestWithParam<SignalCase> {};

// A crash while the guard is armed is blamed on the file, in a located report.
TEST_P(ArmedGuard, TurnsAFatalSignalIntoAReport)
{
    EXPECT_EXIT(
        {
            arm_library_guard("read_fields", "hdf5_reader.cpp", 42, "reading", "s.h5", "mach");
            raise(GetParam().signal);
        },
        testing::ExitedWithCode(1),
        report_regex(0, "hdf5_reader.cpp", "read_fields", 42,
                     std::string("The HDF5 library crashed with ") + GetParam().name +
                         " while reading dataset \"mach\" in snapshot file \"s.h5\": the file "
                         "is damaged"));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ArmedGuard,
    testing::Values(SignalCase{SIGSEGV, "SIGSEGV (invalid memory access)"},
                    SignalCase{SIGBUS, "SIGBUS (bus error)"},
                    SignalCase{SIGFPE, "SIGFPE (arithmetic fault)"},
                    SignalCase{SIGILL, "SIGILL (illegal instruction)"}),
    [](const auto &info) {
        const std::string name = info.param.name;
        return name.substr(0, name.find(' '));
    });

// Deeper than any stack; the frames can't be optimised away.
volatile long deepest = 1L << 40;

__attribute__((noinline)) long overflow_stack(long depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return depth < deepest ? overflow_stack(depth + 1) + frame[0] : 0;
}

// The handler runs on a stack of its own: the crashed one has no room left.
TEST(LibraryGuard, ReportsAStackOverflowInsideTheLibrary)
{
    EXPECT_EXIT(
        {
            arm_library_guard("open_dataset", "hdf5_reader.cpp", 9, "opening", "s.h5", "B");
            overflow_stack(0);
        },
        testing::ExitedWithCode(1),
        report_regex(0, "hdf5_reader.cpp", "open_dataset", 9,
                     "The HDF5 library crashed with SIGSEGV (invalid memory access) while "
                     "opening dataset \"B\" in snapshot file \"s.h5\": the file is damaged"));
}

TEST(LibraryGuard, ReportNamesTheTaskAndTheFileAlone)
{
    EXPECT_EXIT(
        {
            ThisTask.Rank = 3;
            arm_library_guard("open_snapshot", "hdf5_reader.cpp", 7, "opening", "s.h5", nullptr);
            raise(SIGSEGV);
        },
        testing::ExitedWithCode(1),
        report_regex(3, "hdf5_reader.cpp", "open_snapshot", 7,
                     "The HDF5 library crashed with SIGSEGV (invalid memory access) while "
                     "opening snapshot file \"s.h5\": the file is damaged"));
}

extern "C" void sentinel(int)
{
    constexpr char text[] = "the previous handler ran\n";
    write(STDERR_FILENO, text, sizeof text - 1);
    _exit(7);
}

// Outside the library a fault is the program's own: the signal goes to the
// handler it had before the guard was first armed (in an MPI job, the MPI
// library's own).
TEST(LibraryGuard, DisarmedHandsTheSignalToThePreviousHandler)
{
    EXPECT_EXIT(
        {
            signal(SIGBUS, sentinel);
            arm_library_guard("open_snapshot", "hdf5_reader.cpp", 7, "opening", "s.h5", nullptr);
            disarm_library_guard();
            raise(SIGBUS);
        },
        testing::ExitedWithCode(7), "^the previous handler ran\n$");
}

// Workers decode beside the library's reads: a fault on one of them is the
// program's own, even while the main thread's guard is armed.
TEST(LibraryGuard, ArmedOnAnotherThreadLeavesTheSignalItsAction)
{
    EXPECT_EXIT(
        {
            arm_library_guard("read_chunked", "pass/chunked_read.cpp", 5, "reading", "s.h5", "mach");
            std::thread([] { raise(SIGILL); }).join();  // not a signal the sanitizers take
        },
        testing::KilledBySignal(SIGILL), "");
}

// With no handler before it, the signal keeps its default action.
TEST(LibraryGuard, DisarmedLeavesTheSignalItsDefaultAction)
{
    EXPECT_EXIT(
        {
            arm_library_guard("open_snapshot", "hdf5_reader.cpp", 7, "opening", "s.h5", nullptr);
            disarm_library_guard();
            raise(SIGILL);
        },
        testing::KilledBySignal(SIGILL), "");
}

}  // namespace
