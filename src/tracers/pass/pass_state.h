// What a pass holds while it runs: the file, the share, the table, and a
// record for each field (FieldWork says who writes what of it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <chrono>
#include <string>
#include <vector>

#include "base/read_failure.h"
#include "checks/storage_check.h"
#include "job/job.h"
#include "pass/account.h"
#include "pass/chunk_plan.h"
#include "pass/field_fault.h"
#include "pass/pass_input.h"
#include "pass/read_plan.h"
#include "pass/read_room.h"

// A field's part in the pass. The main thread writes it before it queues the
// field's tasks; a task reads it, and writes only its own entries of the
// table, the count of unfinished work and the fault.
struct FieldWork {
    OwnReadPlan plan;
    StoredField stored;
    unsigned char *values = nullptr;  // this rank's share's first entry
    ValueType type;                   // of the values in the table
    uint64_t width = 1;               // values an entry (of two dimensions, a row's)
    // The share's values, [first, end): its entries' of `width` values each.
    uint64_t first = 0, end = 0;
    uint64_t element_bytes_of_chunk = 0;  // chunked: the bytes of a chunk's elements
    ChunkBatches chunks;                  // chunked: its batches, and where each chunk lies
    std::vector<uint32_t> masks;  // chunked: the filters each chunk skipped
    std::atomic<int64_t> unfinished{0};  // the main thread's part, and a count a queued task
    std::atomic<bool> done{false};       // finished, its lines made
    std::atomic<bool> planned{false};    // the main thread's part is done (main thread only)
    FieldFault fault;
    // Its lines of the account, made before they are owed: a crash report
    // may only write them.
    char name_line[FIELD_LINE_BYTES] = {}, value_line[FIELD_LINE_BYTES] = {};
};

struct PassState {
    PassState(const SnapshotFile &file_, const std::vector<std::string> &names_, uint64_t n_,
              uint64_t first_, uint64_t count_, const std::vector<unsigned char *> &values_,
              const std::vector<ValueType> &types_, const std::vector<uint64_t> &columns_,
              int threads_, uint64_t span_entries_, WholeCheck check_whole_, bool echo_,
              ReadRoom &room_, const StopAsk &stop_)
        : file(file_), names(names_), room(room_), n(n_), first(first_), count(count_),
          values(values_), types(types_), columns(columns_), threads(threads_), span_entries(span_entries_),
          check_whole(check_whole_), echo(echo_), stop(stop_), fields(names_.size()),
          owed_room(std::make_unique<char[]>(2 * names_.size() * FIELD_LINE_BYTES))
    {
    }

    const SnapshotFile &file;
    const std::vector<std::string> &names;  // of the fields, in the order they are read
    ReadRoom &room;
    uint64_t n, first, count;
    const std::vector<unsigned char *> &values;  // of each field, its share's first entry
    const std::vector<ValueType> &types;         // of each field's values
    const std::vector<uint64_t> &columns;        // of each field: values an entry (0: one dimension)
    int threads;
    uint64_t span_entries;
    WholeCheck check_whole;
    bool echo;  // the read prints its account as it goes (a crash report owes it)
    // Looked at before each step (stopping()): a task skips what is left of
    // its work once it asks.
    const StopAsk &stop;
    // When the main thread polls next (its own).
    std::chrono::steady_clock::time_point next_poll{};
    // Whether this rank's share is every entry, so that it can tell the
    // values of a field.
    bool alone = job_alone();

    std::vector<FieldWork> fields;  // never resized: tasks hold on to their field
    // Room for the account owed before a report, which the crash handler
    // may only write.
    std::unique_ptr<char[]> owed_room;
    // Written by the main thread, read by it and by its crash handler.
    std::atomic<int> current{-1};  // the field that the main thread plans
    std::atomic<int> retired{0};   // the fields before it are retired
};

// Whether the read was asked to stop; on the main thread (the team's
// first), the ask's poll runs first where it is due.
bool stopping(PassState &pass);
