// How a read gets the parts of its files that are not in memory. For each
// byte range that a pass will read, the main thread asks whether it is in
// memory (a few reads that fail rather than wait for the disk). Where it
// is, the workers read it as ever. Where it isn't, it is read directly
// (direct_read.h), straight from the disk into place, since the page cache
// would cost a fresh page and a copy of every byte: a contiguous field of
// 32-bit floats by the workers, each its own span; chunks by the main
// thread, many batches at once, while the workers decode behind it.
// Converted forms, and files whose system takes no direct reads, are read
// ahead instead: a thread of its own tells the kernel to read each such
// range (readahead), in the order the pass planned them, so that the disk
// streams them while the workers read and convert behind it. That thread
// calls neither HDF5 nor MPI, and touches no table: it only asks the kernel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class ColdReads {
public:
    ColdReads() = default;
    ~ColdReads();  // stops the thread, closes the direct descriptors
    ColdReads(const ColdReads &) = delete;
    ColdReads &operator=(const ColdReads &) = delete;

    // On the main thread: a pass will read `bytes` bytes at `offset` of
    // `fd`. The descriptor by which they are to be read directly, or -1:
    // they are in memory (or too few to matter), or read ahead.
    int direct_fd(int fd, uint64_t offset, uint64_t bytes);
    // On the main thread: a pass will read `bytes` bytes at `offset` of
    // `fd` through the page cache, read ahead where they are not in memory.
    void read_ahead(int fd, uint64_t offset, uint64_t bytes);
    // On the main thread, while no worker reads `fd`, before it is closed:
    // what is left of its ranges is dropped, the thread is done with it once
    // this returns, and its direct descriptor is closed.
    void forget(int fd);

private:
    struct Range {
        int fd;
        uint64_t offset, bytes;
    };
    void ask(const Range &range);
    void run();

    // Main thread only: each file's descriptor and its direct one (-1: its
    // system takes none), opened at the file's first range not in memory.
    std::vector<std::pair<int, int>> direct_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Range> ranges_;  // under mutex_
    int busy_fd_ = -1;          // under mutex_: the file the thread asks for now
    int forgotten_fd_ = -1;     // under mutex_: a file whose range is to end now
    bool stop_ = false;         // under mutex_
    std::thread thread_;        // started with the first range
};
