// The program's own read of a file: the HDF5 library tells where the stored
// bytes are, and worker threads read, inflate and convert them into the
// table, each into its own part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <hdf5.h>

#include "chunk_filters.h"
#include "storage_check.h"
#include "stored_elements.h"

// The tables lie on huge pages of this size, and the workers' pieces of
// them end on their boundaries, so that no two workers fault in one page.
constexpr uint64_t HUGE_PAGE_BYTES = uint64_t{2} << 20;

// An open snapshot file: the library's handle, and a descriptor of the
// program's own with the size of the file as this task sees it.
struct SnapshotFile {
    const char *name;
    hid_t file;
    int fd;
    uint64_t bytes;
    uint64_t declared_end;  // the end of the file that its superblock declares
    uint64_t base;          // where the superblock lies: after the user block
    unsigned long number;   // the library's number for the file, which its objects carry
};

// How the program reads a field itself; where `own` is false, the library
// reads it (compact or external storage, unwritten storage that the library
// fills, which has no offset or no chunk sizes, other filters, other types).
struct OwnReadPlan {
    bool own = false;
    // Chunked in a type the program does not convert: the workers only
    // check that every chunk inflates to its size before the library reads.
    bool check_chunks = false;
    StoredElement element = StoredElement::Float32;
    uint64_t data_offset = 0;  // contiguous: where the data starts in the file
    FilterPipeline pipeline;   // chunked
    // Chunked: the first entry of the partial edge chunk that the writer
    // stored unfiltered, as the library reads it; none where UINT64_MAX.
    uint64_t unfiltered_from = UINT64_MAX;
};

// On the main thread: whether and how the program reads `count` entries of
// the field itself.
OwnReadPlan plan_own_read(hid_t dataset, const StoredField &stored, uint64_t count);

// The workers worth starting for a table of `bytes`, at most `threads`: one
// a MiB.
int workers_for(uint64_t bytes, int threads);

// One pass of the workers over the fields of a file. The main thread opens,
// checks and plans field after field (the library's calls are its alone);
// the workers read, inflate and convert the fields planned before, into this
// task's share of each, field j at `table` + j * count. A fault ends the run
// with one located report, after the account of the fields before the
// faulty one and its name line: that of the lowest field and entry found,
// whatever the timing, located where the fault was found.
class FilePass {
public:
    // The reader's check, on the main thread, that the file still holds
    // every byte that it declares; a report naming `field` where it does not.
    using WholeCheck = void (*)(const SnapshotFile &file, const char *field);

    // A pass over entries [first, first + count) of the n of each field of
    // `file`, with a team of at most `threads`, in pieces of at most
    // `piece_entries` (0: pieces that end on the table's huge pages). Where
    // the file ends before bytes that the workers read, `check_whole` gives
    // the report.
    FilePass(const SnapshotFile &file, uint64_t n, uint64_t first, uint64_t count, float *table,
             int threads, uint64_t piece_entries, WholeCheck check_whole);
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
