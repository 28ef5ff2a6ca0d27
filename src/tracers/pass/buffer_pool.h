// Pools of buffers that tasks take for their length and give back when they
// end: a buffer belongs to the task that holds it, never to a thread number.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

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
