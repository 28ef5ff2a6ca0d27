// Reading ahead of the workers, for files that are not in memory. The main
// thread names the byte ranges that a pass will read, in the order it plans
// them; a thread of the read's own tells the kernel to read each (readahead),
// in that order, so that the disk streams them while the workers read and
// decode behind it, instead of meeting the workers' scattered reads one at a
// time. A range whose pages are in memory already is passed over. The thread
// calls neither HDF5 nor MPI, and touches no table: it only asks the kernel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class ReadAhead {
public:
    ReadAhead() = default;
    ~ReadAhead();  // stops the thread
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // On the main thread: a pass will read `bytes` bytes at `offset` of `fd`.
    void add(int fd, uint64_t offset, uint64_t bytes);
    // On the main thread, before `fd` is closed: what is left of its ranges
    // is dropped, and the thread is done with it once this returns.
    void forget(int fd);

private:
    struct Range {
        int fd;
        uint64_t offset, bytes;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Range> ranges_;  // under mutex_
    int busy_fd_ = -1;          // under mutex_: the file the thread asks for now
    int forgotten_fd_ = -1;     // under mutex_: a file whose range is to end now
    bool stop_ = false;         // under mutex_
    std::thread thread_;        // started with the first range
};
