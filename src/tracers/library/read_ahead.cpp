#include "library/read_ahead.h"

#include <chrono>
#include <utility>

#include "library/pair_maker.h"

namespace tracer_reader {

ReadAhead::ReadAhead(std::vector<std::string> paths, PairRequest request, bool ahead)
    : paths_(std::move(paths)), request_(std::move(request)), ahead_wanted_(ahead)
{
    // The caller's stop stops the reads ahead too.
    if (request_.stop.token.stop_possible())
        forwarded_.emplace(request_.stop.token, std::function<void()>([this] {
                               dropped_.request_stop();
                           }));
}

ReadAhead::~ReadAhead()
{
    dropped_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

PairRequest ReadAhead::request_for(size_t k, bool ahead) const
{
    PairRequest request = request_;
    request.first = paths_[k];
    request.second.clear();
    if (ahead)  // on its own thread: no poll of the caller's, and the series' stop
        request.stop = {dropped_.get_token(), {}};
    return request;
}

void ReadAhead::start_ahead()
{
    std::packaged_task<PairTables()> read([request = request_for(next_, true)]() mutable {
        return PairMaker::read_tables(std::move(request));
    });
    ahead_ = read.get_future();
    thread_ = std::thread(std::move(read));
}

std::optional<std::shared_ptr<PairTables>> ReadAhead::next()
{
    if (next_ >= paths_.size())
        return std::nullopt;
    PairTables tables;
    if (ahead_) {
        // The caller's poll runs while it waits, as during a read of its own.
        while (ahead_->wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (request_.stop.poll)
                request_.stop.poll();
        thread_.join();
        std::future<PairTables> done = std::move(*ahead_);
        ahead_.reset();
        tables = done.get();  // rethrows the read's ReadError or ReadStopped
    } else {
        tables = PairMaker::read_tables(request_for(next_, false));
    }
    if (next_ == 0) {
        // Every later snapshot must hold the entries of the first.
        request_.ranged = true;
        request_.range_start = static_cast<int64_t>(tables.first);
        request_.range_stop = static_cast<int64_t>(tables.first + tables.count);
    }
    next_++;
    if (ahead_wanted_ && next_ < paths_.size() && next_ > 1)
        start_ahead();
    return std::make_shared<PairTables>(std::move(tables));
}

}  // namespace tracer_reader
