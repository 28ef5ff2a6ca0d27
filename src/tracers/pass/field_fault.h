// A fault that a pass's workers met in a field, kept with its report
// composed, and the texts of the entries it concerns. Workers only record a
// fault here; the main thread reports it (pass_report.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/read_failure.h"

// The fault at the lowest entry of a field that its workers met.
class FieldFault {
public:
    // From any thread: keeps the fault if it is the lowest so far.
    void record(const Place &place, uint64_t entry, const char *file_name, const char *field_name,
                const std::string &text, bool past_end = false);
    bool seen();

    // Once the field is finished (no task writes here any more), without a
    // lock: whether there is one, whether the file ended before its bytes
    // did, and its whole report (async-signal-safe to read).
    bool seen_when_finished() const { return entry_ != UINT64_MAX; }
    bool past_end_when_finished() const { return past_end_; }
    const std::string &report_when_finished() const { return report_; }
    // The failure it is, after the account `owed` before it.
    ReadFailure failure(std::string owed) const;

private:
    std::mutex mutex_;
    uint64_t entry_ = UINT64_MAX;
    bool past_end_ = false;
    Place place_{};
    std::string message_, report_;
};

std::string entries_text(uint64_t from, uint64_t to);

// The entries [from, to) of the chunk of `chunk_entries` from `start` on
// that the share [first, end) holds: those its values and faults concern.
struct EntryRange {
    uint64_t from, to;
};

EntryRange in_share(uint64_t start, uint64_t chunk_entries, uint64_t first, uint64_t end);

std::string entries_text(const EntryRange &range);

// The entries of a range of values of `width` values an entry (a field of
// two dimensions' rows; of one dimension, the same).
inline EntryRange entries_of(const EntryRange &values, uint64_t width)
{
    return {values.from / width, (values.to + width - 1) / width};
}

// Reads `bytes` bytes at `offset` of the file, by `direct_fd` past the
// page cache where it is not -1 (cold_reads.h), else by `fd`; "" or what
// went wrong with the entries `from` to `to` that they hold (*past_end: the
// file ended first).
std::string read_exactly(int fd, int direct_fd, void *into, size_t bytes, uint64_t offset,
                         uint64_t from, uint64_t to, bool *past_end);
