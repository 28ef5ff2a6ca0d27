#include "library_guard.h"
#include "report.h"

#include <csignal>

#include <gtest/gtest.h>

// A crash while the guard is armed is blamed on the file, in a located report.
TEST(LibraryGuard, ArmedTurnsAFatalSignalIntoAReport)
{
    EXPECT_EXIT(
        {
            arm_library_guard("read_fields", "hdf5_reader.cpp", 42, "reading", "s.h5", "mach");
            raise(SIGSEGV);
        },
        testing::ExitedWithCode(1),
        report_regex(0, "hdf5_reader.cpp", "read_fields", 42,
                     "The HDF5 library crashed with SIGSEGV (invalid memory access) while "
                     "reading dataset \"mach\" in snapshot file \"s.h5\": the file is damaged"));
}

// Outside the library a fault is the program's own: the signal does what it
// did before, here its default action.
TEST(LibraryGuard, DisarmedLeavesTheSignalItsAction)
{
    EXPECT_EXIT(
        {
            arm_library_guard("open_snapshot", "hdf5_reader.cpp", 7, "opening", "s.h5", nullptr);
            disarm_library_guard();
            raise(SIGILL);
        },
        testing::KilledBySignal(SIGILL), "");
}
