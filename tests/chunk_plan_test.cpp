// The chunk plan's arithmetic, a case a row: batches, offsets and sizes.
#include "pass/chunk_plan.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

struct BatchCase {
    const char *name;
    std::vector<uint64_t> stored;
    uint64_t element_bytes;
    size_t stages;
    // Batch b holds chunks starts[b] up to but not including starts[b + 1], so there is one more
    // start than batches; with no chunks it is just {0}.
    std::vector<size_t> starts;
    // One for each chunk, counted from the start of its batch's slot, so it returns to 0 where a
    // batch begins.
    std::vector<uint64_t> offsets;
    // In these rows a slot is the larger of a MiB and the largest stored chunk; decode_bytes is
    // the larger of that chunk and element_bytes plus 4 a stage, as in 400 KiB + 2 x 4.
    uint64_t slot_bytes, decode_bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BatchCase's namespace.
void PrintTo(const BatchCase &value, std::ostream *out) { *out << value.name; }

const BatchCase batch_cases[] = {
    {"None", {}, 4096, 1, {0}, {}, MiB, 4100},
    {"One", {10}, 4096, 0, {0, 1}, {0}, MiB, 4096},
    {"SmallOnesUpToAMiB", {300 * KiB, 300 * KiB, 300 * KiB, 300 * KiB, 300 * KiB}, 400 * KiB, 2,
     {0, 3, 5}, {0, 300 * KiB, 600 * KiB, 0, 300 * KiB}, MiB, 400 * KiB + 8},
    {"ExactlyAMiB", {512 * KiB, 512 * KiB, 1}, MiB, 0, {0, 2, 3}, {0, 512 * KiB, 0}, MiB, MiB},
    // A chunk larger than a MiB is a batch of its own, in a slot its size.
    {"LargerThanABatch", {2 * MiB, 100, 2 * MiB}, MiB, 1, {0, 1, 2, 3}, {0, 0, 0}, 2 * MiB, 2 * MiB},
    {"LargerWithSmallOnesAfter", {3 * MiB, MiB, MiB, MiB, 1}, 4 * MiB, 3, {0, 1, 4, 5},
     {0, 0, MiB, 2 * MiB, 0}, 3 * MiB, 4 * MiB + 12},
};

class ChunkPlan : public testing::TestWithParam<BatchCase> {};

TEST_P(ChunkPlan, BatchesConsecutiveChunksUpToASlot)
{
    const BatchCase &c = GetParam();
    const ChunkBatches batches = plan_batches(c.stored, c.element_bytes, c.stages);
    EXPECT_EQ(batches.starts, c.starts);
    EXPECT_EQ(batches.count(), c.starts.size() - 1);
    EXPECT_EQ(batches.offsets, c.offsets);
    EXPECT_EQ(batches.slot_bytes, c.slot_bytes);
    EXPECT_EQ(batches.decode_bytes, c.decode_bytes);
    // Every chunk lies whole inside its slot.
    for (size_t b = 0; b < batches.count(); b++)
        for (size_t k = batches.starts[b]; k < batches.starts[b + 1]; k++)
            EXPECT_LE(batches.offsets[k] + c.stored[k], batches.slot_bytes) << "chunk " << k;
}

// Row names become test names, so each must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkPlan, testing::ValuesIn(batch_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ChunkPlan, ElementBytesBelowFourGiB)
{
    uint64_t bytes = 0;
    EXPECT_TRUE(chunk_element_bytes(1 << 28, 8, &bytes));
    EXPECT_EQ(bytes, uint64_t{2} << 30);
    EXPECT_TRUE(chunk_element_bytes((uint64_t{1} << 32) - 1, 1, &bytes));
    // 2^30 x 4 is exactly 2^32, one more than the largest size accepted above.
    EXPECT_FALSE(chunk_element_bytes(uint64_t{1} << 30, 4, &bytes));
    // 2^65 wraps to 0 in 64 bits, so a check of the product alone would accept it.
    EXPECT_FALSE(chunk_element_bytes(uint64_t{1} << 62, 8, &bytes));  // overflows
}

}  // namespace
