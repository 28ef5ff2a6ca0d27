#include "read_input.h"

#include <cstdio>
#include <utility>

#include "../common.h"
#include "base/read_failure.h"
#include "base/tracer_fields.h"
#include "hdf5_reader.h"

// The last read's tables, kept for the rest of the run. A second read in
// one process (as tests do) replaces the first one's.
static PairTables Last;

// Seams for tests, as PairRequest has them.
static uint64_t LibraryReadCap, SpanEntries;
static bool LibraryReadOnly;
static int WorkerThreads;

const float *snapshot_table(int file)
{
    const std::vector<unsigned char *> &values = Last.values[file == 0 ? 0 : 1];
    return values.empty() ? nullptr : reinterpret_cast<const float *>(values.front());
}

TableShare snapshot_share() { return {Last.first, Last.count}; }

void set_library_read_cap(uint64_t entries) { LibraryReadCap = entries; }

void set_span_entries(uint64_t entries) { SpanEntries = entries; }

void set_library_read_only(bool library_only) { LibraryReadOnly = library_only; }

void set_worker_threads(int threads) { WorkerThreads = threads; }

int fields_read_by_the_program() { return Last.own_fields; }

// Particle storage for this rank's share of the tracers, all gas; the share
// fits, since tables of that many tracers were allocated.
static void reserve_particles(uint64_t count)
{
    const int64_t tracers = static_cast<int64_t>(count);
    const int64_t by_type[N_PART_TYPES] = {tracers, 0, 0, 0, 0, 0};
    int64_t total = 0;
    for (int64_t type_count : by_type)
        total += type_count;
    Reallocate_P(total, by_type, +1);
}

double read_input()
{
    PairRequest request;
    request.first = FIRST_SNAPSHOT;
    request.second = SECOND_SNAPSHOT;
    request.read_limit = Param.ReadLimit;
    request.threads = WorkerThreads;
    request.echo = true;
    request.sized = reserve_particles;
    request.library_read_cap = LibraryReadCap;
    request.span_entries = SpanEntries;
    request.library_only = LibraryReadOnly;

    Last = {};
    try {
        Last = read_pair_tables(request);
    } catch (const ReadFailure &failure) {
        // The account went out as the read made it, but for what it owed.
        if (failure.owed)
            fputs(failure.owed->c_str(), stdout);
        Assert_Info(failure.place.func, failure.place.file, failure.place.line, false, "%s",
                    failure.sentence.c_str());
    }
    return 23.0;
}
