/*
 * Runs short series of calls to Reallocate_P and checks what they leave in the globals ThisTask, P
 * and SphP, or how they end the process. The wrapper reallocate unpacks one Call, so the tables
 * can list a series as plain data. Successful series run in the test process itself and change its
 * globals for good, so their expected counts hold only from an untouched start. Fatal series run
 * inside a death test's child process, which leaves the parent's globals alone.
 */
#include "common.h"
#include "report.h"

#include <array>
#include <cstdint>
#include <malloc.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::ExitedWithCode;
using Counts = std::array<int64_t, N_PART_TYPES>;

struct Call {
    // Given apart from the counts by type and not required to be their sum: the zero-total cases
    // pair 0 with nonzero types.
    int64_t delta_total;
    Counts delta_by_type;
    // Factor on each delta, +1 to add and -1 to remove, so a removal lists positive counts.
    int32_t sign;
};

static void reallocate(const Call &call)
{
    Reallocate_P(call.delta_total, call.delta_by_type.data(), call.sign);
}

// A buffer too small for its count shows up when its last record is written
// (AddressSanitizer) and in its usable size.
template <typename Record>
static void expect_holds(Record *buffer, int64_t records)
{
    // With no records there is no last one to write: the index below would be -1.
    if (records == 0)
        return;
    ASSERT_NE(buffer, nullptr);
    // At least, not exactly, because an allocator may round a request up.
    EXPECT_GE(malloc_usable_size(buffer), static_cast<size_t>(records) * sizeof(Record));
    // This overwrites the last record, so check any contents wanted from it first.
    buffer[records - 1] = Record{};
}

struct Sequence {
    const char *name;
    std::vector<Call> calls;
    int64_t total;
    Counts npart;
};
static void PrintTo(const Sequence &value, std::ostream *out) { *out << value.name; }


// Expected values are the running sums. In RemoveSomeGas the total is 14 - 3 = 11 and type 0 is 10
// - 3 = 7, while type 2 keeps its 4. A call whose total is 0 changes nothing, even when its types
// are nonzero.
static const Sequence sequences[] = {
    {"ReaderReservation", {{1000, {1000, 0, 0, 0, 0, 0}, +1}}, 1000, {1000, 0, 0, 0, 0, 0}},
    {"AddOtherTypesAfterGas",
     {{10, {10, 0, 0, 0, 0, 0}, +1}, {9, {0, 5, 0, 0, 4, 0}, +1}},
     19,
     {10, 5, 0, 0, 4, 0}},
    {"RemoveSomeGas",
     {{14, {10, 0, 4, 0, 0, 0}, +1}, {3, {3, 0, 0, 0, 0, 0}, -1}},
     11,
     {7, 0, 4, 0, 0, 0}},
    {"ZeroTotalIsNoOp", {{0, {5, 1, 0, 0, 0, 2}, +1}}, 0, {0, 0, 0, 0, 0, 0}},
    {"ZeroTotalLeavesExistingAlone",
     {{6, {6, 0, 0, 0, 0, 0}, +1}, {0, {0, 0, 0, 0, 0, 9}, -1}},
     6,
     {6, 0, 0, 0, 0, 0}},
};

class ReallocateSequence : public testing::TestWithParam<Sequence> {};

TEST_P(ReallocateSequence, CountsAndBufferSizesFollowTheCalls)
{
    ASSERT_EQ(P, nullptr) << "expects a fresh process; ctest runs each test in its own";
    const Sequence &sequence = GetParam();
    for (const Call &call : sequence.calls)
        reallocate(call);

    EXPECT_EQ(ThisTask.NpartTotal, sequence.total);
    for (int type = 0; type < N_PART_TYPES; type++)
        EXPECT_EQ(ThisTask.Npart[type], sequence.npart[type]) << "type " << type;
    if (sequence.total == 0) {
        EXPECT_EQ(P, nullptr);
        EXPECT_EQ(SphP, nullptr);
    }
    expect_holds(P, sequence.total);
    // SphP is sized by type 0 alone, P by all types together: after AddOtherTypesAfterGas that is
    // 10 records against 19.
    expect_holds(SphP, sequence.npart[0]);
}

INSTANTIATE_TEST_SUITE_P(Calls, ReallocateSequence, testing::ValuesIn(sequences),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReallocateP, KeepsRecordsAcrossGrowth)
{
    reallocate({2, {2, 0, 0, 0, 0, 0}, +1});
    // Index 1 is the last record of the first, two-record allocation, so growth must carry over
    // the old buffer to its end.
    P[1].ID = 77;
    SphP[1].Work[69] = 2.5;
    reallocate({1000, {1000, 0, 0, 0, 0, 0}, +1});
    EXPECT_EQ(P[1].ID, 77u);
    EXPECT_EQ(SphP[1].Work[69], 2.5);
    // 2 + 1000 records: the second call adds to the count and does not replace it.
    expect_holds(SphP, 1002);
}

struct FatalCall {
    const char *name;
    std::vector<Call> calls;
    const char *wrapper;  // function named in the report's header
    // A trailing space means that the report goes on with a line number, and the test picks the
    // pattern's ending by it.
    std::string message;
};
static void PrintTo(const FatalCall &value, std::ostream *out) { *out << value.name; }


// Must stay above fatal_calls, whose initializers read it: objects in one source file are
// initialized in order of definition.
static const std::string REQUESTER = " bytes at Reallocate_P in " + COMMON_SOURCE + " line ";

// Only the last call of a series is meant to fail; those before it set up the counts. Removing 3
// of type 1 from 2 gives -1, though the total, 5 - 3 = 2, is still valid. Removing all 3 of type 0
// leaves that total at 2 but asks for 0 bytes for SphP, which is fatal. In TypeCountOverflow the
// total only reaches 2, so the overflow comes from type 3 alone.
static const FatalCall fatal_calls[] = {
    {"RemoveMoreThanThereAre",
     {{5, {3, 2, 0, 0, 0, 0}, +1}, {3, {0, 3, 0, 0, 0, 0}, -1}},
     "Reallocate_P",
     "Can't allocate negative particles"},
    {"RemoveAllGasWithOthersLeft",
     {{5, {3, 2, 0, 0, 0, 0}, +1}, {3, {3, 0, 0, 0, 0, 0}, -1}},
     "realloc_info",
     "Reallocation failed, <0>" + REQUESTER},
    {"OnlyOtherTypesOnFreshProcess",
     {{4, {0, 1, 1, 1, 1, 0}, +1}},
     "realloc_info",
     "Reallocation failed, <0>" + REQUESTER},
    {"RemoveEverything",
     {{5, {5, 0, 0, 0, 0, 0}, +1}, {5, {5, 0, 0, 0, 0, 0}, -1}},
     "realloc_info",
     "Reallocation failed, <0>" + REQUESTER},
    {"ByteSizeOverflow",
     {{INT64_MAX / 4, {INT64_MAX / 4, 0, 0, 0, 0, 0}, +1}},
     "Reallocate_P",
     "Can't size buffer, <2305843009213693951> records of <16>" + REQUESTER},
    {"TotalCountOverflow",
     {{1, {1, 0, 0, 0, 0, 0}, +1}, {INT64_MAX, {0, 0, 0, 0, 0, 0}, +1}},
     "Reallocate_P",
     "Can't count particles, <1> + <1> x <9223372036854775807> overflows"},
    {"NegatedMinimumCount",
     {{INT64_MIN, {0, 0, 0, 0, 0, 0}, -1}},
     "Reallocate_P",
     "Can't count particles, <0> + <-1> x <-9223372036854775808> overflows"},
    {"TypeCountOverflow",
     {{1, {1, 0, 0, INT64_MAX, 0, 0}, +1}, {1, {0, 0, 0, 1, 0, 0}, +1}},
     "Reallocate_P",
     "Can't count particles, <9223372036854775807> + <1> x <1> overflows"},
};

class ReallocateFatal : public testing::TestWithParam<FatalCall> {};

TEST_P(ReallocateFatal, EndsTheRunWithLocatedReport)
{
    const FatalCall &fatal = GetParam();
    // The requester's line varies with the source; everything else is exact.
    const std::string head = "\nERROR Task 0: In file " + COMMON_SOURCE + ", function " +
                             fatal.wrapper + "(), line ";
    // The fixed parts are escaped because they hold characters special to a regular expression,
    // such as the parentheses after the function name.
    const std::string pattern = regex_escape(head) + "[0-9]+" +
                                regex_escape(" :\n\n\t" + fatal.message) +
                                (fatal.message.back() == ' ' ? "[0-9]+ \n\n\n" : "\n\n");
    EXPECT_EXIT(
        {
            for (const Call &call : fatal.calls)
                reallocate(call);
        },
        ExitedWithCode(1), pattern);
}

INSTANTIATE_TEST_SUITE_P(Calls, ReallocateFatal, testing::ValuesIn(fatal_calls),
                         [](const auto &info) { return std::string(info.param.name); });
