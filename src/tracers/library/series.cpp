// Series: consecutive pairs over the snapshots that the read ahead reads.
#include "tracer_reader/tracer_reader.h"

#include <utility>

#include "library/pair_maker.h"
#include "library/read_ahead.h"

namespace tracer_reader {

namespace {

std::vector<std::string> names_of(const std::vector<std::filesystem::path> &paths)
{
    std::vector<std::string> names;
    for (const std::filesystem::path &path : paths)
        names.push_back(path.string());
    return names;
}

}  // namespace

struct Series::State {
    State(std::vector<std::string> paths, PairRequest request)
        : reads(std::move(paths), std::move(request))
    {
    }
    ReadAhead reads;
    std::shared_ptr<PairTables> previous;  // the last pair's second snapshot
    bool ended = false;
};

// Only the options of this request count: the read ahead puts each snapshot's own path in it. With
// no paths an empty name stands in, so that paths[0] is not touched.
Series::Series(std::vector<std::filesystem::path> paths, const Options &options)
    : state_(std::make_unique<State>(names_of(paths),
                                     PairMaker::request(paths.empty() ? "" : paths[0], {}, options)))
{
}

Series::Series(Series &&) noexcept = default;
Series &Series::operator=(Series &&) noexcept = default;
Series::~Series() = default;

// Paths A, B, C give (A, B), then (B, C), then none, with three reads in all: the first call takes
// two snapshots, each later one takes one more. A single path is read but gives no pair.
std::optional<Pair> Series::next()
{
    if (state_->ended)
        return std::nullopt;
    try {
        if (!state_->previous) {
            std::optional<std::shared_ptr<PairTables>> first = state_->reads.next();
            if (!first)
                return std::nullopt;
            state_->previous = std::move(*first);
        }
        std::optional<std::shared_ptr<PairTables>> second = state_->reads.next();
        if (!second) {
            state_->ended = true;
            return std::nullopt;
        }
        Pair pair = PairMaker::pair_of(state_->previous, *second);
        state_->previous = std::move(*second);
        return pair;
    } catch (...) {
        // A failed or stopped read ends the series: later calls give none rather than pair
        // snapshots across the gap.
        state_->ended = true;
        throw;
    }
}

}  // namespace tracer_reader
