// The faults of a pass and the account it owes before a report.
//
// Fields retire in the order of the file. Each field counts its unfinished
// work: one for the main thread's part (from begin_field to end_field) and
// one for each queued task. The main thread retires finished fields in order
// (retire_fields); a retired field's fault fails the read, so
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

struct FieldWork;
struct PassState;

// The pass under way, for the crash handler's report; set on the main thread
// in the team's region only.
extern PassState *active_pass;

// Until every queued task is done, the main thread runs them with the others.
void wait_for_workers();

// On the main thread: retires the finished fields up to field k in order;
// the first with a fault fails the read (throws its ReadFailure).
void retire_fields(PassState &pass, int k);

// On the main thread: once every task is done, the fields before j are
// retired, and then a fault of field j fails the read.
void report_fault_of(PassState &pass, int j);

// On the main thread, where `failure` left the main thread's part of the
// pass: waits for every task, and gives the failure the account owed before
// it; where a worker met a fault in an earlier field, that fault is thrown
// in its place.
struct ReadFailure;
void stop_after(PassState &pass, ReadFailure &failure);

// Before a crash's report (the crash handler's, which returns true where it
// wrote a report of the workers' in its place).
bool crash_prelude();

// Work on the field begins (the main thread's part, or a task is queued).
void begin_work(FieldWork &work);
// That work is done; whoever finishes the field makes its line of values.
void finish_work(const PassState &pass, FieldWork &work);
