// The snapshots of a series read one after another, each once, the next
// one read on a thread of its own while the caller works on those before:
// at most one ahead. That thread's read is a read as any other (it holds
// hdf5_lock() throughout, its team is its own); it stops when the series
// is dropped, and is joined before anything of the series goes.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "hdf5_reader.h"

namespace tracer_reader {

class ReadAhead {
public:
    // `request` holds the read's options (its files are the series');
    // `ahead`: read the next snapshot on a thread of its own, else each
    // in turn on the caller's.
    ReadAhead(std::vector<std::string> paths, PairRequest request, bool ahead = true);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next snapshot's tables (one snapshot's PairTables), once read;
    // none after the last. The first is read on the caller's thread, with
    // the request's own stop (and poll), and fixes the entries of every
    // later one, as the first file of a pair fixes them for the second.
    // Throws ReadError or ReadStopped as the read of that snapshot would.
    std::optional<std::shared_ptr<PairTables>> next();

    // Whether a read ahead is under way (waited for by next).
    bool reading() const { return ahead_.has_value(); }

private:
    PairRequest request_for(size_t k, bool ahead) const;
    void start_ahead();

    std::vector<std::string> paths_;
    PairRequest request_;
    bool ahead_wanted_;
    size_t next_ = 0;
    std::stop_source dropped_;
    std::optional<std::stop_callback<std::function<void()>>> forwarded_;
    std::optional<std::future<PairTables>> ahead_;
    std::thread thread_;
};

}  // namespace tracer_reader
