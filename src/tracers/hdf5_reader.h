// The reader: a pair of snapshots read into two tables, for the programs
// and the library alike. It opens the files and plans the fields; the pass
// (pass/) reads them. It ends nothing: a failure is thrown as a ReadFailure once the
// workers have stopped and every HDF5 object, descriptor and table of the
// read is closed or freed, and the guard's signal handlers are the host's
// again. One read at a time, on the thread that calls the HDF5 library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/read_failure.h"
#include "base/value_type.h"
#include "pass/table_memory.h"

struct PairRequest {
    std::string first, second;        // the snapshot files; no second: one snapshot
    std::vector<std::string> fields;  // the datasets to read, in order
    int64_t read_limit = 0;           // most entries read a field; <= 0: no cap
    // Where `ranged`, entries [range_start, range_stop) of every field in
    // place of the first ones: a negative bound counts from the end of the
    // first field, no stop is its end (read_limit then takes no part).
    bool ranged = false;
    int64_t range_start = 0;
    std::optional<int64_t> range_stop;
    Values values = Values::Float32;  // what the tables hold of every field
    // Fields of two dimensions taken, as entries of so many values each
    // (else a rank other than 1 fails the read).
    bool two_dimensional = false;
    // A share that the caller's own ranks take, each reading alone (no job
    // of the reader's): rank r of K reads entries [r*n/K, (r+1)*n/K) of the
    // range, every field still checked to hold all of it.
    int share_rank = 0, share_ranks = 1;
    int threads = 0;                  // workers; 0: as many as the job gives this rank
    bool echo = false;                // print the account on standard output as it goes
    // Called once the tables are sized, before any field is read, with this
    // rank's count of tracers (the program reserves its particle storage).
    std::function<void(uint64_t count)> sized;
    // Seams for tests: the most entries one library read moves (0: only the
    // job's bound), one span of a worker's contiguous read (0: up to a huge
    // page), and the library's read for every field.
    uint64_t library_read_cap = 0, span_entries = 0;
    bool library_only = false;
    // The read is a library's, in a host's process: a file that the host
    // holds open for writing is refused, since what it wrote may not be in
    // the file yet.
    bool in_host = false;
    // A table a field in place of one a snapshot, so that each field's
    // memory can be handed out (and freed) on its own.
    bool table_per_field = false;
    // Once asked, the read stops at its next step (a chunk, a span, a
    // field) and throws ReadStopped once the workers stopped.
    StopAsk stop;
};


// This rank's share [first, first + count) of the entries of every field
// read, field j of snapshot s at values[s][j] (of one snapshot, s = 0 only),
// and the account of the read.
// The values lie in tables[s]: one table of every field (each field's on a
// cache line of its own), or one a field. Field j's values are of types[j],
// in both snapshots.
struct PairTables {
    std::vector<Table> tables[2];
    std::vector<unsigned char *> values[2];
    std::vector<ValueType> types;
    // Field j's values an entry, row after row (0: one, of one dimension).
    std::vector<uint64_t> columns;
    std::vector<std::string> fields;  // in the order read
    uint64_t first = 0, count = 0;
    std::string account;  // on the printing task of a job only
    int own_fields = 0;   // fields that the program read itself
};

PairTables read_pair_tables(const PairRequest &request);

// The twelve fields of a tracer snapshot, read where a request names none.
std::vector<std::string> tracer_field_names();
