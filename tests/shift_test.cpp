/*
 * Checks how Shift_Particle_Data retires the current particle and gas arrays to LastP and
 * LastSphP, brings the former last pair back as the current one, and resets counts and snapshot
 * bookkeeping. The tests work on the globals P, SphP, ThisTask, Omp and Snap, which nothing here
 * restores, so each test needs a process of its own. Those that check the data add particles, fill
 * the arrays with a byte pattern, shift, and then compare pointers and bytes.
 */
#include "common.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

static void add_particles(int64_t gas, int64_t type1)
{
    const int64_t by_type[N_PART_TYPES] = {gas, type1, 0, 0, 0, 0};
    Reallocate_P(gas + type1, by_type, +1);
}

// Takes its sizes from ThisTask, so it has to follow add_particles and precede the shift, which
// zeroes the counts used here. SphP has records for type 0 alone, hence its smaller size.
static void fill(unsigned char value)
{
    memset(P, value, static_cast<size_t>(ThisTask.NpartTotal) * sizeof(Particle_Data));
    memset(SphP, value, static_cast<size_t>(ThisTask.Npart[0]) * sizeof(Gas_Data));
}

static bool all_bytes(const void *buffer, size_t bytes, unsigned char value)
{
    const auto *byte = static_cast<const unsigned char *>(buffer);
    for (size_t i = 0; i < bytes; i++)
        if (byte[i] != value)
            return false;
    return true;
}

static std::string shift_and_capture_stdout()
{
    testing::internal::CaptureStdout();
    Shift_Particle_Data();
    return testing::internal::GetCapturedStdout();
}

class Shift : public testing::Test {
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so leftover arrays can't
        // distort the pointer checks.
        ASSERT_TRUE(P == nullptr && LastP == nullptr)
            << "expects a fresh process; ctest runs each test in its own";
    }
};

TEST_F(Shift, FirstShiftMovesDataIntactAndResetsGasCounts)
{
    add_particles(5, 2);
    fill(0xAB);
    Particle_Data *old_p = P;
    Gas_Data *old_sph = SphP;

    EXPECT_EQ(shift_and_capture_stdout(), "Shifting Particle data ...done\n");

    EXPECT_EQ(P, nullptr);
    EXPECT_EQ(SphP, nullptr);
    EXPECT_EQ(LastP, old_p);
    EXPECT_EQ(LastSphP, old_sph);
    EXPECT_TRUE(all_bytes(LastP, 7 * sizeof(Particle_Data), 0xAB));
    EXPECT_TRUE(all_bytes(LastSphP, 5 * sizeof(Gas_Data), 0xAB));
    EXPECT_EQ(ThisTask.NpartTotal, 0);
    EXPECT_EQ(ThisTask.Npart[0], 0);
    // The type 0 count is reset, but the two type 1 particles stay counted although the total is
    // already 0.
    EXPECT_EQ(ThisTask.Npart[1], 2);
}

TEST_F(Shift, LaterShiftClearsTypeZeroCountOfRecordsInTheNewCurrentPair)
{
    add_particles(5, 0);
    fill(0x11);
    Shift_Particle_Data();
    add_particles(3, 0);
    fill(0x22);
    Particle_Data *second_p = P;
    Gas_Data *first_sph = LastSphP;
    Particle_Data *first_p = LastP;

    // The three gas records counted now, not the five the returning pair once held, set how much
    // of it is cleared: records 0 to 2 become zero, 3 and 4 keep 0x11.
    Shift_Particle_Data();

    EXPECT_EQ(P, first_p);
    EXPECT_EQ(SphP, first_sph);
    EXPECT_EQ(LastP, second_p);
    EXPECT_TRUE(all_bytes(P, 3 * sizeof(Particle_Data), 0));
    EXPECT_TRUE(all_bytes(P + 3, 2 * sizeof(Particle_Data), 0x11));
    EXPECT_TRUE(all_bytes(SphP, 3 * sizeof(Gas_Data), 0));
    EXPECT_TRUE(all_bytes(SphP + 3, 2 * sizeof(Gas_Data), 0x11));
    EXPECT_TRUE(all_bytes(LastP, 3 * sizeof(Particle_Data), 0x22));
    EXPECT_TRUE(all_bytes(LastSphP, 3 * sizeof(Gas_Data), 0x22));
}

TEST_F(Shift, NeverClearsPastTheEndOfASmallerPair)
{
    add_particles(2, 0);
    fill(0x33);
    Shift_Particle_Data();
    add_particles(10, 0);
    Shift_Particle_Data();  // ten gas records to clear, but the pair holds two

    EXPECT_TRUE(all_bytes(P, 2 * sizeof(Particle_Data), 0));
    EXPECT_TRUE(all_bytes(SphP, 2 * sizeof(Gas_Data), 0));
    EXPECT_EQ(ThisTask.Npart[0], 0);
}

TEST_F(Shift, CopiesSnapshotBookkeepingExactlyAndResetsCounters)
{
    const double payload_nan = [] {
        const uint64_t bits = 0x7ff4000000000123;  // a NaN with a payload
        double value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }();
    Snap = {};
    Snap.CurrentId = -16;
    Snap.PreviousId = 15;
    Snap.CurrentA = payload_nan;
    Snap.CurrentB = std::numeric_limits<double>::denorm_min();
    Snap.PreviousB = 1.0;
    Snap.CounterA = 123;
    Snap.CounterB = -9;

    // No particles were added, so P is still null here: the bookkeeping has to move even without
    // data.
    Shift_Particle_Data();

    EXPECT_EQ(Snap.PreviousId, -16);
    EXPECT_EQ(Snap.CurrentId, -16);
    // A NaN never compares equal to itself, so the bytes are compared, which also shows that the
    // payload survived.
    EXPECT_EQ(memcmp(&Snap.PreviousA, &payload_nan, sizeof(double)), 0);
    EXPECT_EQ(Snap.PreviousB, std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(Snap.CounterA, 0);
    EXPECT_EQ(Snap.CounterB, 0);
}

struct Worker {
    int32_t rank;
    int32_t thread;
    const char *expected_stdout;
};

static void PrintTo(const Worker &value, std::ostream *out)
{
    *out << "task " << value.rank << " worker " << value.thread;
}

class ShiftProgress : public testing::TestWithParam<Worker> {};

TEST_P(ShiftProgress, PrintedOnlyByTaskZerosMaster)
{
    ThisTask.Rank = GetParam().rank;
    Omp.ThreadID = GetParam().thread;
    add_particles(4, 1);
    EXPECT_EQ(shift_and_capture_stdout(), GetParam().expected_stdout);
    // Expected of every worker: rank and thread silence the message, not the shift itself.
    EXPECT_EQ(ThisTask.Npart[0], 0);
    EXPECT_EQ(ThisTask.Npart[1], 1);
    EXPECT_NE(LastP, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Workers, ShiftProgress,
                         testing::Values(Worker{0, 0, "Shifting Particle data ...done\n"},
                                         Worker{1, 0, ""}, Worker{0, 3, ""}, Worker{2, 1, ""}));
