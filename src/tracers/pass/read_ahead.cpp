#include "pass/read_ahead.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/uio.h>

namespace {

// The kernel is asked for this much at a time, so that a forget or a stop
// waits for one request at most.
constexpr uint64_t STEP_BYTES = uint64_t{8} << 20;
constexpr uint64_t MIN_BYTES = uint64_t{1} << 20;

// Whether the pages of a range are in memory already, tried at a few places
// across it with reads that fail rather than wait for the disk.
bool in_memory(int fd, uint64_t offset, uint64_t bytes)
{
    constexpr int probes = 8;
    for (int k = 0; k < probes; k++) {
        char byte;
        iovec into = {&byte, 1};
        const uint64_t at = offset + bytes / probes * static_cast<uint64_t>(k);
        if (preadv2(fd, &into, 1, static_cast<off_t>(at), RWF_NOWAIT) != 1)
            return false;
    }
    return true;
}

}  // namespace

ReadAhead::~ReadAhead()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ReadAhead::add(int fd, uint64_t offset, uint64_t bytes)
{
    // A smaller range is read as soon as the workers have it: asking ahead
    // would gain nothing.
    if (bytes < MIN_BYTES)
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ranges_.push_back({fd, offset, bytes});
    }
    // A thread that can't be started leaves the reads as they were.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&ReadAhead::run, this);
        } catch (const std::system_error &) {
            const std::lock_guard<std::mutex> lock(mutex_);
            ranges_.clear();
            return;
        }
    }
    changed_.notify_all();
}

void ReadAhead::forget(int fd)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase_if(ranges_, [fd](const Range &range) { return range.fd == fd; });
    forgotten_fd_ = fd;
    changed_.wait(lock, [&] { return busy_fd_ != fd; });
    forgotten_fd_ = -1;
}

void ReadAhead::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !ranges_.empty(); });
        if (stop_)
            return;
        Range range = ranges_.front();
        ranges_.pop_front();
        busy_fd_ = range.fd;
        lock.unlock();
        bool go_on = !in_memory(range.fd, range.offset, range.bytes);
        while (go_on && range.bytes > 0) {
            const uint64_t step = std::min(range.bytes, STEP_BYTES);
            readahead(range.fd, static_cast<off64_t>(range.offset), step);
            range.offset += step;
            range.bytes -= step;
            lock.lock();
            go_on = !stop_ && forgotten_fd_ != range.fd;
            lock.unlock();
        }
        lock.lock();
        busy_fd_ = -1;
        changed_.notify_all();
    }
}
