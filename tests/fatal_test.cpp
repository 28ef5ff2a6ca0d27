/*
 * Checks how the program ends on a fatal error, and its allocation wrappers. Each failing call
 * runs in a child process through EXPECT_EXIT, which compares the exit status with 1 and standard
 * error with a pattern, so the test process itself goes on. Calls that must succeed run in the
 * test process with standard error captured, and the capture has to stay empty. The wrappers'
 * failures come from a table that one parameterized test goes through.
 */
#include "common.h"
#include "report.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::ExitedWithCode;

TEST(AssertInfo, HoldingConditionPrintsNothingAndReturns)
{
    testing::internal::CaptureStderr();
    // The fourth argument is the condition: 7 shows that a nonzero value other than 1 holds too.
    Assert_Info("f", "f.cpp", 1, 7, "never shown %d", 1);
    Assert(1, "never shown");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AssertInfo, FailingConditionReportsFileBeforeFunctionAndAborts)
{
    EXPECT_EXIT(Assert_Info("Reallocate_P", "../common.cpp", 42, 0,
                            "Can't allocate negative particles"),
                ExitedWithCode(1),
                report_regex(0, "../common.cpp", "Reallocate_P", 42,
                             "Can't allocate negative particles"));
}

TEST(AssertInfo, ReportCarriesRankFormattedMessageAndCallerLocation)
{
    // Set before EXPECT_EXIT, so that the child process has this rank when it reports.
    ThisTask.Rank = 3;
    // Has to stay directly above the statement with the Assert, whose own line the report is
    // expected to give.
    const int line = __LINE__ + 1;
    EXPECT_EXIT(Assert(2 + 2 == 5, "%d of %s, %.1f", 7, "twelve", 0.5), ExitedWithCode(1),
                report_regex(3, "../../tests/fatal_test.cpp", "TestBody", line,
                             "7 of twelve, 0.5"));
}

// A message longer than a report may be is cut, marked where it was cut,
// and still ends the report with its blank line.
TEST(AssertInfo, OverlongMessageIsCutAndMarked)
{
    const std::string path(20000, 'p');
    EXPECT_EXIT(Assert_Info("f", "f.cpp", 1, 0, "Can't open \"%s\"", path.c_str()),
                ExitedWithCode(1), "\tCan't open \"p+ \\.\\.\\.\n\n$");
}

// One failing call and the report expected of it. The call is a plain function pointer, so the
// lambdas in the table can't capture anything.
struct WrapperFailure {
    const char *name;
    void (*call)();
    const char *wrapper;
    std::string message;
};
static void PrintTo(const WrapperFailure &value, std::ostream *out) { *out << value.name; }


static void *kept;  // stops the compiler from dropping a call whose result is unused

// SIZE_MAX, which no allocator can serve, prints as 18446744073709551615 where size_t has 64 bits.
// Reallocating to zero bytes has to fail both for a live block and for a null pointer.
static const WrapperFailure wrapper_failures[] = {
    {"MallocTooLarge", [] { kept = malloc_info(SIZE_MAX, "read_input", "hdf5_reader.cpp", 17); },
     "malloc_info",
     "Allocation failed, <18446744073709551615> bytes at read_input in hdf5_reader.cpp line 17 \n"},
    {"ReallocTooLarge",
     [] { kept = realloc_info(nullptr, SIZE_MAX, "Reallocate_P", "../common.cpp", 99); },
     "realloc_info",
     "Reallocation failed, <18446744073709551615> bytes at Reallocate_P in ../common.cpp line 99 \n"},
    {"ReallocToZero",
     [] { kept = realloc_info(malloc_info(8, "a", "a.cpp", 1), 0, "Reallocate_P", "x.cpp", 5); },
     "realloc_info", "Reallocation failed, <0> bytes at Reallocate_P in x.cpp line 5 \n"},
    {"ReallocNullToZero", [] { kept = realloc_info(nullptr, 0, "g", "y.cpp", 6); },
     "realloc_info", "Reallocation failed, <0> bytes at g in y.cpp line 6 \n"},
    {"FreeNull", [] { free_info(nullptr); }, "free_info", "Can't free a NULL pointer"},
};

class WrapperFailureTest : public testing::TestWithParam<WrapperFailure> {};

TEST_P(WrapperFailureTest, HeaderNamesWrapperAndMessageNamesRequester)
{
    const WrapperFailure &failure = GetParam();
    EXPECT_EXIT(failure.call(), ExitedWithCode(1),
                report_regex(0, COMMON_SOURCE, failure.wrapper, -1, failure.message));
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Wrappers, WrapperFailureTest, testing::ValuesIn(wrapper_failures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AllocationWrappers, LongRequesterPathIsCutInsideTheMessage)
{
    // The wrappers compose into 1024 bytes; the cut keeps a visible mark.
    const std::string long_path(5000, 'p');
    const std::string start = "Allocation failed, <18446744073709551615> bytes at f in ";
    // Of the 1024 bytes one ends the string, leaving 1023. The start takes 56 and the mark with
    // its line end 5, so 962 of the 5000 letters remain.
    EXPECT_EXIT(kept = malloc_info(SIZE_MAX, "f", long_path.c_str(), 1), ExitedWithCode(1),
                report_regex(0, COMMON_SOURCE, "malloc_info", -1,
                             start + std::string(1023 - 5 - start.size(), 'p') + "... \n"));
}

TEST(AllocationWrappers, SucceedSilentlyWithReallocationSemantics)
{
    testing::internal::CaptureStderr();

    auto *block = static_cast<unsigned char *>(realloc_info(nullptr, 16, "t", "t.cpp", 1));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; i++)
        block[i] = static_cast<unsigned char>(i);

    // The block may move, so the pointer is replaced each time; the first 16 bytes must survive
    // the growth.
    block = static_cast<unsigned char *>(Realloc(block, 1 << 20));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(block[i], i);
    block[(1 << 20) - 1] = 1;  // the whole new size is usable

    block = static_cast<unsigned char *>(Realloc(block, 4));
    EXPECT_EQ(block[3], 3);
    Free(block);

    Free(Malloc(0));  // zero bytes are fine: the allocator gives a block

    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
