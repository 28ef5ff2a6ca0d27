/*
 * Keeps the chunk buffers from field to field and only ever grows their sizes. The vectors own the
 * memory, while the pools hand out bare pointers into it, so growing empties a pool first and
 * refills it last. A failed growth returns false with the pools it emptied still empty, so nothing
 * may be taken from them until a later growth succeeds.
 */
#include "pass/chunk_room.h"

#include <algorithm>
#include <new>

bool ChunkRoom::fits(size_t slots, uint64_t slot_bytes, size_t kits, uint64_t decode_bytes,
                     uint64_t input_bytes) const
{
    // Numbers and sizes are compared apart, since a later field may need more slots but smaller
    // ones.
    return slots_.size() >= slots && slot_bytes_ >= slot_bytes && kits_.size() >= kits &&
           decode_bytes_ >= decode_bytes && input_bytes_ >= input_bytes;
}

bool ChunkRoom::prepare(size_t slots, uint64_t slot_bytes, size_t kits, uint64_t decode_bytes,
                        uint64_t input_bytes)
{
    // What no task will take is given up first, so that the rest can grow.
    free_slots.reset({});
    free_kits.reset({});
    try {
        // All slots share one size, so a larger one replaces them all, the main thread's included.
        // Otherwise the old ones stay, and added ones take the size already reached.
        if (slot_bytes > slot_bytes_) {
            slots_.clear();
            main_slot_.reset();
            slot_bytes_ = slot_bytes;
        }
        while (slots_.size() < slots)
            slots_.emplace_back(new unsigned char[slot_bytes_]);
        if (!main_slot_)
            main_slot_.reset(new unsigned char[slot_bytes_]);
        // Only the inputs are replaced: the kits keep their decoders, with the room those have.
        if (input_bytes > input_bytes_) {
            for (auto &kit : kits_)
                kit->input.reset();
            input_bytes_ = input_bytes;
        }
        while (kits_.size() < kits)
            kits_.push_back(std::make_unique<Kit>());
        // Covers both the kits just added and those whose input was given up above.
        for (auto &kit : kits_)
            if (!kit->input)
                kit->input.reset(new unsigned char[input_bytes_]);
    } catch (const std::bad_alloc &) {
        // Sizes go back to 0 with the buffers, so that fits() can't claim room that is gone.
        slots_.clear();
        main_slot_.reset();
        slot_bytes_ = 0;
        kits_.clear();
        input_bytes_ = decode_bytes_ = 0;
        return false;
    }
    // Never below the size reached before, so that added kits match the old ones.
    decode_bytes = std::max(decode_bytes, decode_bytes_);
    // Stays 0 until every decoder is prepared: after a failure halfway, fits() then refuses any
    // request that needs decoding room.
    decode_bytes_ = 0;
    for (auto &kit : kits_)
        if (!kit->decoder.prepare(decode_bytes) || !prepare_kit(kit->decoder))
            return false;
    decode_bytes_ = decode_bytes;

    std::vector<unsigned char *> free_slot_list;
    for (auto &slot : slots_)
        free_slot_list.push_back(slot.get());
    free_slots.reset(std::move(free_slot_list));
    std::vector<Kit *> free_kit_list;
    for (auto &kit : kits_)
        free_kit_list.push_back(kit.get());
    free_kits.reset(std::move(free_kit_list));
    return true;
}

bool ChunkRoom::prepare_states(const FilterPipeline &pipeline)
{
    // Once set, a codec's flag stays set, and prepare() gives kits added later the same state.
    bzip2_ = bzip2_ || pipeline.has(BZIP2_FILTER);
    szip_ = szip_ || pipeline.has(H5Z_FILTER_SZIP);
    for (auto &kit : kits_)
        if (!prepare_kit(kit->decoder))
            return false;
    return true;
}

bool ChunkRoom::prepare_kit(ChunkDecoder &decoder) const
{
    return (!bzip2_ || decoder.prepare_bzip2()) && (!szip_ || decoder.prepare_szip());
}

bool ChunkRoom::fits_groups(size_t groups, uint64_t group_bytes) const
{
    // One more than asked for: the first group is the main thread's own and never enters the pool.
    return groups_.size() >= groups + 1 && group_bytes_ >= group_bytes;
}

bool ChunkRoom::prepare_groups(size_t groups, uint64_t group_bytes)
{
    free_groups.reset({});
    if (group_bytes > group_bytes_) {
        groups_.clear();
        group_bytes_ = group_bytes;
    }
    try {
        while (groups_.size() < groups + 1) {
            auto group = std::make_unique<ChunkGroup>();
            group->room = direct_room(group_bytes_);
            // Thrown so that a missing direct room takes the same cleanup as a failed allocation.
            if (!group->room)
                throw std::bad_alloc();
            groups_.push_back(std::move(group));
        }
    } catch (const std::bad_alloc &) {
        groups_.clear();
        group_bytes_ = 0;
        return false;
    }
    std::vector<ChunkGroup *> free_group_list;  // the first is the main thread's
    // With 4 groups asked for and 5 held, groups 1 to 4 go to the pool.
    for (size_t g = 1; g < groups_.size(); g++)
        free_group_list.push_back(groups_[g].get());
    free_groups.reset(std::move(free_group_list));
    return true;
}
