// The buffers of the chunked reads, kept from file to file so that their
// pages are faulted in once: slots, each for a batch of stored chunks that
// the main thread read through the library; one slot of the main thread's
// own, for a batch it decodes itself; and kits, a decoder with room for one
// stored chunk. A batch's task takes what it uses from a pool and gives it
// back when it ends: buffers belong to a batch, never to a thread number.
// The room is grown on the main thread only, while no task runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "chunk_filters.h"

// Buffers of one kind, free for a task to take. At most one task runs on a
// thread at a time, so a pool of a buffer a thread is never empty for long:
// take() waits (never spins) only while every buffer is in a running task,
// which gives one back when it ends.
template <typename Buffer>
class Pool {
public:
    // On the main thread, while no task runs.
    void reset(std::vector<Buffer *> buffers)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ = std::move(buffers);
    }
    Buffer *try_take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pop();
    }
    Buffer *take()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        given_.wait(lock, [this] { return !free_.empty(); });
        return pop();
    }
    void give(Buffer *buffer)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(buffer);
        }
        given_.notify_one();
    }

private:
    Buffer *pop()
    {
        if (free_.empty())
            return nullptr;
        Buffer *buffer = free_.back();
        free_.pop_back();
        return buffer;
    }

    std::mutex mutex_;
    std::condition_variable given_;
    std::vector<Buffer *> free_;
};

// A decoder, and room to read one stored chunk into.
struct Kit {
    ChunkDecoder decoder;
    std::unique_ptr<unsigned char[]> input;  // uninitialised
};

class ChunkRoom {
public:
    // Whether it holds `slots` slots of `slot_bytes`, and `kits` kits whose
    // decoders undo chunks through `decode_bytes` and whose inputs hold
    // `input_bytes`.
    bool fits(size_t slots, uint64_t slot_bytes, size_t kits, uint64_t decode_bytes,
              uint64_t input_bytes) const;
    // Grows it to that, at least; false where memory is short.
    bool prepare(size_t slots, uint64_t slot_bytes, size_t kits, uint64_t decode_bytes,
                 uint64_t input_bytes);

    unsigned char *main_slot() { return main_slot_.get(); }
    Pool<unsigned char> free_slots;
    Pool<Kit> free_kits;

private:
    std::vector<std::unique_ptr<unsigned char[]>> slots_;  // uninitialised
    std::unique_ptr<unsigned char[]> main_slot_;
    uint64_t slot_bytes_ = 0;
    std::vector<std::unique_ptr<Kit>> kits_;
    uint64_t decode_bytes_ = 0, input_bytes_ = 0;
};

ChunkRoom &chunk_room();

// A buffer taken from a pool for a scope, given back at its end.
template <typename Buffer>
class Taken {
public:
    Taken(Pool<Buffer> &pool, Buffer *buffer) : pool_(pool), buffer_(buffer) {}
    ~Taken() { pool_.give(buffer_); }
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;
    Buffer *operator->() const { return buffer_; }

private:
    Pool<Buffer> &pool_;
    Buffer *buffer_;
};
