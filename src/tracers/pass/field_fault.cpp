/*
 * Keeps, of the faults that threads record in any order, the one at the lowest entry, so the
 * report doesn't depend on which worker came first. read_exactly words a failed read, and its text
 * and past_end flag are what record takes.
 */
#include "pass/field_fault.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "common.h"
#include "format/direct_read.h"
#include "format/exact_read.h"

void FieldFault::record(const Place &place, uint64_t entry, const char *file_name,
                        const char *field_name, const std::string &text, bool past_end)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // UINT64_MAX stands for no fault yet, so the first one gets in; at equal entries the earlier
    // record stays.
    if (entry >= entry_)
        return;
    entry_ = entry;
    past_end_ = past_end;
    place_ = place;
    message_ = std::string("Dataset \"") + field_name + "\" in snapshot file \"" + file_name +
               "\" " + text;
    char header[1024];
    snprintf(header, sizeof header, REPORT_HEADER_FORMAT, ThisTask.Rank, place.file, place.func,
             place.line);
    report_ = header + message_ + "\n\n";
}

bool FieldFault::seen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entry_ != UINT64_MAX;
}

ReadFailure FieldFault::failure(std::string owed) const
{
    return {place_, message_, std::move(owed), "", "", ""};
}

std::string entries_text(uint64_t from, uint64_t to)
{
    return "entries " + std::to_string(from) + " to " + std::to_string(to);
}

EntryRange in_share(uint64_t start, uint64_t chunk_entries, uint64_t first, uint64_t end)
{
    // Compares a difference because start + chunk_entries could overflow; start must not exceed
    // end. With start 100, chunk_entries 50 and first 120, an end of 130 gives [120, 130) and an
    // end of 200 gives [120, 150).
    return {std::max(start, first), end - start > chunk_entries ? start + chunk_entries : end};
}

std::string entries_text(const EntryRange &range)
{
    // The text names the last entry itself, so the range must not be empty.
    return entries_text(range.from, range.to - 1);
}

std::string read_exactly(int fd, int direct_fd, void *into, size_t bytes, uint64_t offset,
                         uint64_t from, uint64_t to, bool *past_end)
{
    size_t done = 0;
    const int error = direct_fd >= 0 ? read_direct(direct_fd, fd, into, bytes, offset, &done)
                                     : read_fully(fd, into, bytes, offset, &done);
    *past_end = error < 0;
    if (error > 0) {
        char reason[128];
        return "can't be read at " + entries_text(from, to) + ": " +
               strerror_r(error, reason, sizeof reason);
    }
    if (error < 0)
        return "has " + entries_text(from, to) + " past the end of the file at byte " +
               std::to_string(offset + done) + ": the file is truncated or damaged";
    return "";
}
