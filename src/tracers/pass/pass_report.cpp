#include "pass/pass_report.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <time.h>
#include <unistd.h>

#include "common.h"
#include "pass/pass_state.h"

PassState *active_pass;

namespace {

bool finished(const FieldWork &work)
{
    return work.done.load(std::memory_order_acquire);
}

// Appends field `work`'s name line, and its value line where `values`, to
// the account at `text`. Async-signal-safe.
void add_lines(const FieldWork &work, bool values, char *text, size_t *length)
{
    for (const char *line : {work.name_line, values ? work.value_line : ""}) {
        const size_t bytes = strlen(line);
        memcpy(text + *length, line, bytes);
        *length += bytes;
    }
}

// The owed account before a report about field k: the retired fields'
// lines, and k's name line unless it is retired too, into the pass's room
// for it. Only a task that holds every entry can tell them. Its length;
// async-signal-safe.
size_t compose_owed(const PassState &pass, int retired, int k)
{
    if (!pass.alone || !job_prints())
        return 0;
    char *text = pass.owed_room.get();
    size_t length = 0;
    for (int f = 0; f < retired; f++)
        add_lines(pass.fields[static_cast<size_t>(f)], true, text, &length);
    if (k >= retired && k >= 0)
        add_lines(pass.fields[static_cast<size_t>(k)], false, text, &length);
    return length;
}

std::string owed_account(const PassState &pass, int retired, int k)
{
    return std::string(pass.owed_room.get(), compose_owed(pass, retired, k));
}

// A crash report's owed account, on standard output where the read prints
// its account. Async-signal-safe.
void write_owed_account(const PassState &pass, int retired, int k)
{
    const size_t length = compose_owed(pass, retired, k);
    if (pass.echo)
        Write_Whole(STDOUT_FILENO, pass.owed_room.get(), length);
}

// Fails with retired field f's fault, after the account owed before it:
// where the file ended before the bytes a worker read and is shorter now
// than it declares, the reader's failure that it shrank (whatever the
// timing of its own checks).
[[noreturn]] void report_fault(PassState &pass, int f)
{
    std::string owed = owed_account(pass, pass.retired, f);
    const FieldWork &work = pass.fields[static_cast<size_t>(f)];
    if (work.fault.past_end_when_finished()) {
        try {
            pass.check_whole(pass.file, pass.names[static_cast<size_t>(f)].c_str());
        } catch (ReadFailure &shrunk) {
            shrunk.owed = std::move(owed);
            throw;
        }
    }
    throw work.fault.failure(std::move(owed));
}

}  // namespace

void wait_for_workers()
{
#pragma omp taskwait
}

void retire_fields(PassState &pass, int k)
{
    for (int f = pass.retired; f <= k && finished(pass.fields[static_cast<size_t>(f)]); f++) {
        if (pass.fields[static_cast<size_t>(f)].fault.seen_when_finished())
            report_fault(pass, f);
        pass.retired = f + 1;
    }
}

void report_fault_of(PassState &pass, int j)
{
    wait_for_workers();
    retire_fields(pass, j - 1);
    if (pass.fields[static_cast<size_t>(j)].fault.seen())
        report_fault(pass, j);
}

void stop_after(PassState &pass, ReadFailure &failure)
{
    wait_for_workers();
    if (failure.owed)
        return;
    retire_fields(pass, pass.current);  // an earlier field's fault comes first
    failure.owed = owed_account(pass, pass.retired, pass.current);
}

namespace {

// Seconds the crash report waits for a task to end before it gives up on
// the rest: a worker may be stuck for good on a lock that the crashed
// thread holds (the allocator's, after the library corrupted the heap).
constexpr int CRASH_WAIT_SECONDS = 2;

// The work left in fields [from, to]: a field whose work is all done but
// whose lines its last worker is still making counts one more, so that a
// wait for none left ends once they are made. Async-signal-safe.
int64_t work_left(const PassState &pass, int from, int to)
{
    int64_t left = 0;
    for (int f = std::max(from, 0); f <= to; f++) {
        const FieldWork &work = pass.fields[static_cast<size_t>(f)];
        const int64_t unfinished = work.unfinished.load(std::memory_order_acquire);
        left += unfinished > 0 ? unfinished : !finished(work);
    }
    return left;
}

// Waits while the tasks of fields [from, to] end one after another, never
// longer than CRASH_WAIT_SECONDS for the next. Async-signal-safe.
void wait_for_tasks(const PassState &pass, int from, int to)
{
    int64_t left = work_left(pass, from, to);
    timespec since{};
    clock_gettime(CLOCK_MONOTONIC, &since);
    while (left > 0) {
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
        const int64_t now_left = work_left(pass, from, to);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now_left < left) {
            left = now_left;
            since = now;
        } else if (now.tv_sec - since.tv_sec > CRASH_WAIT_SECONDS) {
            return;
        }
    }
}

}  // namespace

// On the main thread, in a signal handler: the main thread was in the midst
// of field k, so the fields before it are the workers' to finish, and field
// k too once the main thread's part of it is done. Retires what they finish
// in time (without changing the pass) and writes its account; a fault of a
// finished field is reported in the crash's place.
bool crash_prelude()
{
    const PassState &pass = *active_pass;
    const int k = pass.current;
    const bool k_planned = k >= 0 && pass.fields[static_cast<size_t>(k)].planned;
    wait_for_tasks(pass, pass.retired, k_planned ? k : k - 1);
    int retired = pass.retired;
    while (retired <= k && finished(pass.fields[static_cast<size_t>(retired)])) {
        const FieldWork &work = pass.fields[static_cast<size_t>(retired)];
        if (work.fault.seen_when_finished()) {
            write_owed_account(pass, retired, retired);
            const std::string &report = work.fault.report_when_finished();
            Write_Whole(STDERR_FILENO, report.data(), report.size());
            return true;
        }
        retired++;
    }
    // What is certain: the fields retired, then k's name line where every
    // field before it was.
    write_owed_account(pass, retired, retired == k ? k : -1);
    return false;
}

void begin_work(FieldWork &work)
{
    work.unfinished.fetch_add(1, std::memory_order_relaxed);
}

void finish_work(const PassState &pass, FieldWork &work)
{
    if (work.unfinished.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (pass.alone)
        field_value_line(pass.count > 0 ? value_at(work.type, work.values, 0) : 0.0,
                         pass.count > 0
                             ? value_at(work.type, work.values, pass.count * work.width - 1)
                             : 0.0,
                         pass.n,
                         work.value_line);
    work.done.store(true, std::memory_order_release);
}
