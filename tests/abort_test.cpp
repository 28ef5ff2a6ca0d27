// The fatal path's last steps, seen through a stand-in for the MPI library's
// abort that records how it was asked and then returns, as an abort may.
#include "common.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>

#include <stdio_ext.h>
#include <unistd.h>

#include <mpi.h>

#include <gtest/gtest.h>

// Linked ahead of the MPI library, so the module's questions and its abort
// request land here: MPI runs where a test says so.
static int mpi_running;

extern "C" int MPI_Initialized(int *flag)
{
    *flag = mpi_running;
    return MPI_SUCCESS;
}

extern "C" int MPI_Finalized(int *flag)
{
    *flag = 0;
    return MPI_SUCCESS;
}

extern "C" int MPI_Abort(MPI_Comm comm, int code)
{
    char line[160];
    const int length = snprintf(line, sizeof line,
                                "abort asked: whole job %s, code %d, unflushed report bytes %zu, "
                                "unflushed account bytes %zu\n",
                                comm == MPI_COMM_WORLD ? "yes" : "no", code, __fpending(stderr),
                                __fpending(stdout));
    write(STDERR_FILENO, line, static_cast<size_t>(length));
    return MPI_SUCCESS;
}

// The report is complete on standard error, the account before it on standard
// output, when the job is asked to end; should the request return, the
// process ends with status 1, not by going on.
TEST(FatalPath, FlushesBothStreamsAbortsTheJobWithMinusOneThenExitsOne)
{
    EXPECT_EXIT(
        {
            mpi_running = 1;
            static char buffer[4096];
            setvbuf(stderr, buffer, _IOFBF, sizeof buffer);  // as a redirected stream may be
            printf("an account line\n");
            Assert_Info("Reallocate_P", "../common.cpp", 7, 0, "Can't allocate negative particles");
            _exit(5);  // Assert_Info returned
        },
        testing::ExitedWithCode(1),
        report_regex(0, "../common.cpp", "Reallocate_P", 7, "Can't allocate negative particles") +
            "abort asked: whole job yes, code -1, unflushed report bytes 0, unflushed account "
            "bytes 0\n$");
}

TEST(FatalPath, AllocationFailureGoesTheSameWay)
{
    EXPECT_EXIT(
        {
            mpi_running = 1;
            void *volatile block = malloc_info(SIZE_MAX, "allocate_table", "hdf5_reader.cpp", 3);
            (void)block;
            _exit(5);
        },
        testing::ExitedWithCode(1),
        "abort asked: whole job yes, code -1, unflushed report bytes 0, unflushed account bytes "
        "0\n$");
}

// A program that never started MPI may not ask it to abort: the report is
// the last word, and the process ends with status 1.
TEST(FatalPath, WithoutMPIEndsWithTheReportAndStatusOne)
{
    EXPECT_EXIT(
        {
            printf("an account line\n");
            Assert_Info("read_input", "hdf5_reader.cpp", 9, 0, "Can't open snapshot file");
            _exit(5);
        },
        testing::ExitedWithCode(1),
        report_regex(0, "hdf5_reader.cpp", "read_input", 9, "Can't open snapshot file") + "$");
}
