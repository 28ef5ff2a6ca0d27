// The faults of a pass and the account it owes before a report. Workers
// only record a fault (its report composed, under a lock); the main thread
// reports it. The owed account is written with write(2) alone, from lines
// made in advance, so that the crash handler may write it: what runs in a
// signal handler here is marked async-signal-safe and takes no lock.
#pragma once

#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "../common.h"
#include "file_pass.h"

struct FieldWork;

// Where in the sources a fault was found: its report names that place.
struct Place {
    const char *func, *file;
    int line;
};
#define HERE (Place{__func__, __FILE__, __LINE__})
// The fault at the lowest field and entry that any worker met. Workers only
// record it, with its report composed; the main thread reports it.
class FirstFault {
public:
    void record(const Place &place, int field, uint64_t entry, const char *file_name,
                const char *field_name, const std::string &text, bool past_end = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::pair(field, entry) >= std::pair(field_, entry_))
            return;
        field_ = field;
        entry_ = entry;
        past_end_ = past_end;
        place_ = place;
        message_ = std::string("Dataset \"") + field_name + "\" in snapshot file \"" + file_name +
                   "\" " + text;
        char header[1024];
        snprintf(header, sizeof header, REPORT_HEADER_FORMAT, ThisTask.Rank, place.file,
                 place.func, place.line);
        report_ = header + message_ + "\n\n";
    }
    bool seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return field_ != INT_MAX;
    }
    int field()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return field_;
    }
    // Whether the file ended before the fault's bytes did.
    bool past_end()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return past_end_;
    }

    // Ends the run with the report of the fault, if there was one.
    void report()
    {
        if (seen())
            Assert_Info(place_.func, place_.file, place_.line, false, "%s", message_.c_str());
    }

    // Once no worker runs, without a lock (in a signal handler): the field
    // of the fault (INT_MAX: none) and its whole report.
    int field_when_done() const { return field_; }
    const std::string &report_when_done() const { return report_; }

private:
    std::mutex mutex_;
    int field_ = INT_MAX;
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

// Reads `bytes` bytes at `offset` of the file; "" or what went wrong with
// the entries `from` to `to` that they hold (*past_end: the file ended first).
std::string read_exactly(int fd, void *into, size_t bytes, uint64_t offset, uint64_t from,
                         uint64_t to, bool *past_end);

// The pass under way, for the reports that end it; set on the main thread
// in the team's region only.
extern FilePass::State *active_pass;

// Until every queued task is done, the main thread runs them with the others.
void wait_for_workers();

// The report of a fault that the workers met, with what the account owes
// before it. Ends the run where there was one. On the main thread.
void report_faults(FilePass::State &pass);

// Before any report of the main thread's in the pass (Assert_Info's
// prelude), and before a crash's report (the crash handler's, which returns
// true where it wrote a report of the workers' in its place).
void fatal_prelude();
bool crash_prelude();

// A task on the field is queued: it holds the field.
void hold(FilePass::State &pass, FieldWork &work);
// Lets go of a hold on the field; the last makes its line of values.
void let_go(FilePass::State &pass, FieldWork &work);
// The task's hold on the field ends: it let go last of all, so that a crash
// report that sees no task pending finds every line made.
void task_done(FilePass::State &pass, FieldWork &work);
