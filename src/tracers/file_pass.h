// One pass of the worker threads over a snapshot file: the main thread
// opens, checks and plans field after field (the library's calls are its
// alone), and hands each field the program reads itself to the workers,
// which read, inflate and convert it into the table while the main thread
// goes on. The rooms of the pass: pass_state.h (what the pass holds),
// pass_report (the faults and the owed account), contiguous_read and
// chunked_read (the workers' tasks), chunk_plan (batches and sizes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <hdf5.h>

#include "read_plan.h"
#include "storage_check.h"

// The tables lie on huge pages of this size, and the workers' spans of
// them end on their boundaries, so that no two workers fault in one page.
constexpr uint64_t HUGE_PAGE_BYTES = uint64_t{2} << 20;

// An open snapshot file: the library's handle, and a descriptor of the
// program's own with the size of the file as this rank sees it.
struct SnapshotFile {
    const char *name;
    hid_t file;
    int fd;
    uint64_t bytes;
    uint64_t declared_end;  // the end of the file that its superblock declares
    uint64_t base;          // where the superblock lies: after the user block
    unsigned long number;   // the library's number for the file, which its objects carry
    int offset_bytes, length_bytes;  // the widths of the file's addresses and lengths
};

// One pass of the workers over the fields of a file. The main thread opens,
// checks and plans field after field (the library's calls are its alone);
// the workers read, inflate and convert the fields planned before, into this
// rank's share of each, field j at `table` + j * count. A fault ends the run
// with one located report, after the account of the fields before the
// faulty one and its name line: that of the lowest field and entry found,
// whatever the timing, located where the fault was found.
class FilePass {
public:
    // The reader's check, on the main thread, that the file still holds
    // every byte that it declares; a report naming `field` where it does not.
    using WholeCheck = void (*)(const SnapshotFile &file, const char *field);

    // A pass over entries [first, first + count) of the n of each field of
    // `file`, with a team of at most `threads`, in spans of at most
    // `span_entries` (0: spans that end on the table's huge pages). Where
    // the file ends before bytes that the workers read, `check_whole` gives
    // the report.
    FilePass(const SnapshotFile &file, uint64_t n, uint64_t first, uint64_t count, float *table,
             int threads, uint64_t span_entries, WholeCheck check_whole);
    ~FilePass();
    FilePass(const FilePass &) = delete;
    FilePass &operator=(const FilePass &) = delete;

    // Runs `plan_fields` on the main thread in the team of the pass, then
    // waits for the workers; a fault of theirs ends the run.
    void run(const std::function<void()> &plan_fields);

    // From plan_fields, in field order: field j is planned from here on.
    // Where the workers met a fault in an earlier field, it ends the run.
    void begin_field(int j);
    // Hands the field to the workers as `plan` says, or checks its chunks
    // (done when this returns): the program's own read.
    void read(hid_t dataset, const OwnReadPlan &plan, const StoredField &stored);
    // The main thread's part of the field is done.
    void end_field();

    struct State;

private:
    std::unique_ptr<State> state_;
};
