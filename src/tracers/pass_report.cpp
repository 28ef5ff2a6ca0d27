#include "pass_report.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <time.h>
#include <unistd.h>

#include "exact_read.h"
#include "library_guard.h"
#include "pass_state.h"

std::string entries_text(uint64_t from, uint64_t to)
{
    return "entries " + std::to_string(from) + " to " + std::to_string(to);
}

EntryRange in_share(uint64_t start, uint64_t chunk_entries, uint64_t first, uint64_t end)
{
    return {std::max(start, first), end - start > chunk_entries ? start + chunk_entries : end};
}

std::string entries_text(const EntryRange &range)
{
    return entries_text(range.from, range.to - 1);
}

// Reads `bytes` bytes at `offset` of the file; "" or what went wrong with
// the entries `from` to `to` that they hold (*past_end: the file ended first).
std::string read_exactly(int fd, void *into, size_t bytes, uint64_t offset, uint64_t from,
                         uint64_t to, bool *past_end)
{
    size_t done = 0;
    const int error = read_fully(fd, into, bytes, offset, &done);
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

FilePass::State *active_pass;

namespace {

// What the account owes before a report about field k: the lines of the
// fields before it, and its name line (and its values, where `read`), as
// far as they are certain: the account stops before the first field whose
// tasks are not all done. Only a task that holds every entry can tell them.
// Async-signal-safe.
void write_owed_account(const FilePass::State &pass, int k, bool read)
{
    if (!pass.alone || !job_prints() || k < 0)
        return;
    for (int f = 0; f <= k; f++) {
        const FieldWork &work = pass.fields[static_cast<size_t>(f)];
        const bool done = work.holds.load(std::memory_order_acquire) == 0;
        if (f < k && !done)
            return;
        write_whole(STDOUT_FILENO, work.name_line, strlen(work.name_line));
        if (f < k || (read && done))
            write_whole(STDOUT_FILENO, work.value_line, strlen(work.value_line));
    }
}

// Whether the workers' fault in `field` comes before a report of the main
// thread's now: read field by field, it came once that field was read.
bool comes_first(const FilePass::State &pass, int field)
{
    return field < pass.current || (field == pass.current && pass.current_read);
}

}  // namespace

void wait_for_workers()
{
#pragma omp taskwait
}

namespace {

// Ends the run with the report of the fault that the workers met: where
// the file ended before the bytes they read, and is shorter now than it
// declares, the reader's report that it shrank (whatever the timing of its
// own checks). Once no worker runs.
void report_workers_fault(FilePass::State &pass)
{
    pass.current_read = false;
    pass.current = pass.fault.field();
    if (pass.fault.past_end())
        pass.check_whole(pass.file, TRACER_FIELDS[static_cast<size_t>(pass.current)].Name);
    pass.fault.report();
}

}  // namespace

void report_faults(FilePass::State &pass)
{
    wait_for_workers();
    if (pass.fault.seen())
        report_workers_fault(pass);
}

// Before any report of the main thread's in the pass: the account owed,
// unless the workers met a fault in an earlier field, whose report then
// comes in its place.
void fatal_prelude()
{
    FilePass::State &pass = *active_pass;
    wait_for_workers();
    const bool theirs = pass.fault.seen() && comes_first(pass, pass.fault.field());
    fflush(stdout);
    if (theirs)
        write_owed_account(pass, pass.fault.field(), false);
    else
        write_owed_account(pass, pass.current, pass.current_read);
    if (theirs)
        report_workers_fault(pass);
}

namespace {

// Seconds the crash report waits for a task to end before it gives up on
// the rest: a worker may be stuck for good on a lock that the crashed
// thread holds (the allocator's, after the library corrupted the heap).
constexpr int CRASH_WAIT_SECONDS = 2;

// Whether every queued task ended, waiting while they end one after another
// but never longer than CRASH_WAIT_SECONDS for the next. Async-signal-safe.
bool tasks_end_in_time(const FilePass::State &pass)
{
    int64_t left = pass.pending.load(std::memory_order_acquire);
    timespec since{};
    clock_gettime(CLOCK_MONOTONIC, &since);
    while (left > 0) {
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
        const int64_t now_left = pass.pending.load(std::memory_order_acquire);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now_left < left) {
            left = now_left;
            since = now;
        } else if (now.tv_sec - since.tv_sec > CRASH_WAIT_SECONDS) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The same where the library crashed on the main thread, in a signal
// handler: the workers need nothing of it to finish the fields before
// (the main thread is done with every field before the current one). Where
// they don't finish in time, only what is certain is written: the lines of
// the fields whose tasks are done, and the crash's report (a fault that a
// worker may still be recording is not read).
bool crash_prelude()
{
    const FilePass::State &pass = *active_pass;
    const int fault_field = tasks_end_in_time(pass) ? pass.fault.field_when_done() : INT_MAX;
    const bool theirs = comes_first(pass, fault_field);
    if (theirs)
        write_owed_account(pass, fault_field, false);
    else
        write_owed_account(pass, pass.current, pass.current_read);
    if (theirs) {
        const std::string &report = pass.fault.report_when_done();
        write_whole(STDERR_FILENO, report.data(), report.size());
    }
    return theirs;
}

void hold(FilePass::State &pass, FieldWork &work)
{
    pass.pending.fetch_add(1, std::memory_order_relaxed);
    work.holds.fetch_add(1, std::memory_order_relaxed);
}

void let_go(FilePass::State &pass, FieldWork &work)
{
    if (work.holds.fetch_sub(1, std::memory_order_acq_rel) == 1 && pass.alone)
        field_value_line(pass.count > 0 ? work.values[0] : 0.0f,
                         pass.count > 0 ? work.values[pass.count - 1] : 0.0f, pass.n,
                         work.value_line);
}

void task_done(FilePass::State &pass, FieldWork &work)
{
    let_go(pass, work);
    pass.pending.fetch_sub(1, std::memory_order_release);
}
