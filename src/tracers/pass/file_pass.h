// One pass of the worker threads over a snapshot file: the main thread
// opens, checks and plans field after field (the library's calls are its
// alone), and hands each field the program reads itself to the workers,
// which read, inflate and convert it into the table while the main thread
// goes on. The rooms of the pass: pass_input.h (what it is given),
// pass_state.h (what it holds), field_fault (a field's fault), pass_report
// (retiring fields and the owed account), contiguous_read and chunked_read
// (the workers' tasks), chunk_plan (batches and sizes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <hdf5.h>

#include "base/read_failure.h"
#include "base/value_type.h"
#include "checks/storage_check.h"
#include "pass/pass_input.h"
#include "pass/read_plan.h"

struct PassState;
struct ReadRoom;

// One pass of the workers over the fields of a file. The main thread opens,
// checks and plans field after field (the library's calls are its alone);
// the workers read, inflate and convert the fields planned before, into this
// rank's share of each. A fault fails the read (a ReadFailure, thrown once
// the workers stopped) with the account of the fields before the faulty one
// and its name line: that of the lowest field and entry found, whatever the
// timing, located where it was found.
class FilePass {
public:
    // A pass over entries [first, first + count) of the n of each of the
    // fields `names` of `file`, field j into `values`[j] as `types`[j]
    // (`columns`[j] values an entry, where not 0), with a team of at
    // most `threads`, in spans of at most `span_entries` (0: spans that end
    // on the table's huge pages). Where the file ends before bytes that the
    // workers read, `check_whole` gives the failure. `echo`: the read prints
    // its account as it goes, so a crash report writes what it owes. The
    // buffers come from `room`. Once `stop` asks, the workers skip what is
    // left and the pass throws ReadStopped.
    FilePass(const SnapshotFile &file, const std::vector<std::string> &names, uint64_t n,
             uint64_t first, uint64_t count, const std::vector<unsigned char *> &values,
             const std::vector<ValueType> &types, const std::vector<uint64_t> &columns,
             int threads,
             uint64_t span_entries, WholeCheck check_whole, bool echo, ReadRoom &room,
             const StopAsk &stop);
    ~FilePass();
    FilePass(const FilePass &) = delete;
    FilePass &operator=(const FilePass &) = delete;

    // Runs `plan_fields` on the main thread in the team of the pass, then
    // waits for the workers; a failure of either is thrown after that.
    void run(const std::function<void()> &plan_fields);

    // From plan_fields, in field order: field j is planned from here on.
    // Where the workers met a fault in an earlier field, it fails the read.
    void begin_field(int j);
    // Hands the field to the workers as `plan` says, or checks its chunks
    // (done when this returns): the program's own read.
    void read(hid_t dataset, const OwnReadPlan &plan, StoredField stored);
    // The main thread's part of the field is done.
    void end_field();

private:
    std::unique_ptr<PassState> state_;
};
