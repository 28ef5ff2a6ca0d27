// The faults of a pass and the account it owes before a report.
//
// Fields retire in the order of the file. Each field counts its unfinished
// work: one for the main thread's part (from begin_field to end_field) and
// one for each queued task. The main thread retires finished fields in order
// (retire_fields); a retired field's fault ends the run with its report, so
// the first fault in the order of the file comes first, as it would field by
// field, whatever the timing.
//
// Workers only record a fault in their field's FieldFault, under its lock,
// its report composed; they never report. The owed account before a report
// is the lines of the retired fields, then the name line of the field under
// way. The lines are made before they are owed, by whoever finishes the
// field, so that the crash handler can write them with write(2) alone. What
// the handler runs is marked async-signal-safe: it takes no lock, and waits
// for nothing without a bound.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "file_pass.h"

struct FieldWork;

// Where in the sources a fault was found: its report names that place.
struct Place {
    const char *func, *file;
    int line;
};
#define HERE (Place{__func__, __FILE__, __LINE__})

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
    // Ends the run with its report.
    [[noreturn]] void report() const;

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

// Reads `bytes` bytes at `offset` of the file; "" or what went wrong with
// the entries `from` to `to` that they hold (*past_end: the file ended first).
std::string read_exactly(int fd, void *into, size_t bytes, uint64_t offset, uint64_t from,
                         uint64_t to, bool *past_end);

// The pass under way, for the reports that end it; set on the main thread
// in the team's region only.
extern FilePass::State *active_pass;

// Until every queued task is done, the main thread runs them with the others.
void wait_for_workers();

// On the main thread: retires the finished fields up to field k in order;
// the first with a fault ends the run with its report.
void retire_fields(FilePass::State &pass, int k);

// On the main thread: once every task is done, the fields before j are
// retired, and then a fault of field j ends the run.
void report_fault_of(FilePass::State &pass, int j);

// Before any report of the main thread's in the pass (Assert_Info's
// prelude), and before a crash's report (the crash handler's, which returns
// true where it wrote a report of the workers' in its place).
void fatal_prelude();
bool crash_prelude();

// Work on the field begins (the main thread's part, or a task is queued).
void begin_work(FieldWork &work);
// That work is done; whoever finishes the field makes its line of values.
void finish_work(const FilePass::State &pass, FieldWork &work);
