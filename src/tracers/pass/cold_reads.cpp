/*
 * Sorts byte ranges by size and by whether they are in memory, then hands back a direct descriptor
 * or queues the range for a thread that walks it with readahead. The direct descriptors stay with
 * the calling thread and need no lock, while the queue and flags pass between both threads under
 * one mutex. Queued ranges hold bare descriptor numbers, so forget has to come before a file is
 * closed.
 */
#include "pass/cold_reads.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "format/direct_read.h"

namespace {

// The kernel is asked for this much at a time, so that a forget or a stop
// waits for one request at most.
constexpr uint64_t STEP_BYTES = uint64_t{8} << 20;
// A smaller range is read as soon as the workers have it, through the
// cache: reading it otherwise would gain nothing.
constexpr uint64_t MIN_BYTES = uint64_t{1} << 20;

}  // namespace

ColdReads::~ColdReads()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    for (const auto &[fd, direct] : direct_)
        if (direct >= 0)
            close(direct);
}

int ColdReads::direct_fd(int fd, uint64_t offset, uint64_t bytes)
{
    if (bytes < MIN_BYTES || in_memory(fd, offset, bytes))
        return -1;
    auto known = std::find_if(direct_.begin(), direct_.end(),
                              [fd](const auto &entry) { return entry.first == fd; });
    // A failed open is kept as -1 too, so a file is tried once and its later ranges go straight to
    // the queue.
    if (known == direct_.end())
        known = direct_.insert(direct_.end(), {fd, open_direct(fd)});
    if (known->second < 0)
        ask({fd, offset, bytes});
    return known->second;
}

void ColdReads::read_ahead(int fd, uint64_t offset, uint64_t bytes)
{
    if (bytes >= MIN_BYTES && !in_memory(fd, offset, bytes))
        ask({fd, offset, bytes});
}

void ColdReads::ask(const Range &range)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ranges_.push_back(range);
    }
    // A thread that can't be started leaves the reads as they were.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&ColdReads::run, this);
        } catch (const std::system_error &) {
            const std::lock_guard<std::mutex> lock(mutex_);
            ranges_.clear();
            return;
        }
    }
    changed_.notify_all();
}

void ColdReads::forget(int fd)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::erase_if(ranges_, [fd](const Range &range) { return range.fd == fd; });
        // Ends the range in progress after its current step; without it the wait below could last
        // for the whole range.
        forgotten_fd_ = fd;
        changed_.wait(lock, [&] { return busy_fd_ != fd; });
        forgotten_fd_ = -1;
    }
    std::erase_if(direct_, [fd](const auto &entry) {
        if (entry.first == fd && entry.second >= 0)
            close(entry.second);
        return entry.first == fd;
    });
}

void ColdReads::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !ranges_.empty(); });
        if (stop_)
            return;
        Range range = ranges_.front();
        ranges_.pop_front();
        // Set under the same lock as the pop, so forget finds the range either queued or busy,
        // with no gap between.
        busy_fd_ = range.fd;
        lock.unlock();
        bool go_on = true;
        while (go_on && range.bytes > 0) {
            // A range of 20 MiB goes out as 8, 8 and 4 MiB.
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
