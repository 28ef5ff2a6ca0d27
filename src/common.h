// Process-wide records and the common run-time module of the toolkit:
// located fatal errors, guarded allocation, particle storage by type and
// the shift from one snapshot's particle data to the next.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int N_PART_TYPES = 6;  // particle types 0..5; only type 0 is gas

// Run parameters, fixed by the program before any work starts.
struct Run_Parameters {
    int64_t ReadLimit;  // most entries read per dataset; <= 0 means no cap
};

// This task's place in the job and its particle counts.
struct Task_Data {
    int32_t Rank;
    int64_t NpartTotal;
    int64_t Npart[N_PART_TYPES];
};

// Bookkeeping of the current and the previous snapshot.
struct Snapshot_Data {
    int32_t CurrentId;
    int32_t PreviousId;
    double CurrentA;
    double PreviousA;
    double CurrentB;
    double PreviousB;
    int64_t CounterA;
    int64_t CounterB;
};

// The calling worker; 0 is the master.
struct Worker_Data {
    int32_t ThreadID;
};

// One record per particle of any type.
struct Particle_Data {
    float Pos[3];
    uint32_t ID;
};

// One record per gas (type 0) particle.
struct Gas_Data {
    float Primitive[12];  // the gas state the solver works from
    double Work[70];
};

// Buffer sizes are computed from these record sizes by other tools too.
static_assert(sizeof(Particle_Data) == 16, "particle record must be 16 bytes");
static_assert(sizeof(Gas_Data) == 608, "gas record must be 608 bytes");

extern Run_Parameters Param;
extern Task_Data ThisTask;
extern Snapshot_Data Snap;
extern Worker_Data Omp;

extern Particle_Data *P, *LastP;
extern Gas_Data *SphP, *LastSphP;

// The first lines of every fatal report: rank, file, function, line.
#define REPORT_HEADER_FORMAT "\nERROR Task %d: In file %s, function %s(), line %d :\n\n\t"

// Prints a located report and aborts the job unless `condition` holds.
void Assert_Info(const char *func, const char *file, int line, int64_t condition,
                 const char *message_format, ...)
    __attribute__((format(printf, 5, 6)));

// Writes all of `text` to `fd` with write(2) alone, again after a short
// write, so that a signal handler may use it; gives up where a write fails.
// A report goes out in one call, so that nothing another rank writes to the
// same terminal comes between its lines.
void Write_Whole(int fd, const char *text, size_t length);

// What a fatal report owes first (say, the account of what was read before
// it): called once, on the main thread, by the next report, before it is
// printed; null for nothing.
void Set_Fatal_Prelude(void (*prelude)());

// Text that the next fatal report writes before its own, in its one write
// (what explains it, such as the HDF5 library's error stack), so that in a
// job nothing of another rank comes between the two; copied, and cut past
// 8 KiB. Null or empty for none.
void Set_Fatal_Preface(const char *text);

// Allocation that either succeeds or ends the run, naming the requester.
void *malloc_info(size_t size, const char *func, const char *file, int line);
void *realloc_info(void *block, size_t size, const char *func, const char *file, int line);
void free_info(void *block);

// Adds (sign +1) or removes (sign -1) particles by type and resizes P and SphP.
void Reallocate_P(int64_t delta_total, const int64_t delta_by_type[N_PART_TYPES], int32_t sign);

// Moves the current particle data into the last buffers and clears the new current ones.
void Shift_Particle_Data();

// Callers pass their own location through these.
#define Assert(condition, ...) Assert_Info(__func__, __FILE__, __LINE__, (condition), __VA_ARGS__)
#define Malloc(size) malloc_info((size), __func__, __FILE__, __LINE__)
#define Realloc(block, size) realloc_info((block), (size), __func__, __FILE__, __LINE__)
#define Free(block) free_info(block)
