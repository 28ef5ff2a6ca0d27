#include "common.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <mpi.h>
#include <unistd.h>

Run_Parameters Param;
Task_Data ThisTask;
Snapshot_Data Snap;
Worker_Data Omp;

Particle_Data *P, *LastP;
Gas_Data *SphP, *LastSphP;

// Records each buffer really holds, so that a shift never clears past an end.
static int64_t P_Records, SphP_Records, LastP_Records, LastSphP_Records;

static void (*Fatal_Prelude)();

// What the next report writes first; cut where it is longer.
constexpr size_t PREFACE_BYTES = 8192;
static char Fatal_Preface[PREFACE_BYTES];

// A report longer than this (a message of many long paths) is cut, and
// marked where it was cut.
constexpr size_t REPORT_BYTES = 16384;

// The length of a report of `room` bytes at most once `written` more bytes
// were formatted at `length` of it (snprintf's count); where they did not
// fit, it is full and ends in a mark.
static size_t grown(char *report, size_t room, size_t length, int written)
{
    static constexpr char cut_mark[] = " ...";
    if (written < 0)
        return length;
    if (static_cast<size_t>(written) < room - length)
        return length + static_cast<size_t>(written);
    memcpy(report + room - sizeof cut_mark, cut_mark, sizeof cut_mark);
    return room - 1;
}

void Set_Fatal_Prelude(void (*prelude)()) { Fatal_Prelude = prelude; }

void Set_Fatal_Preface(const char *text)
{
    static constexpr char cut_mark[] = "...\n";
    const size_t length = text == nullptr ? 0 : strnlen(text, PREFACE_BYTES);
    if (length < PREFACE_BYTES) {
        memcpy(Fatal_Preface, text, length);
        Fatal_Preface[length] = '\0';
    } else {
        memcpy(Fatal_Preface, text, PREFACE_BYTES - sizeof cut_mark);
        memcpy(Fatal_Preface + PREFACE_BYTES - sizeof cut_mark, cut_mark, sizeof cut_mark);
    }
}

void Write_Whole(int fd, const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void Assert_Info(const char *func, const char *file, int line, int64_t condition,
                 const char *message_format, ...)
{
    if (condition)
        return;

    // Taken before it runs: a report that the prelude makes is printed as is.
    if (void (*prelude)() = std::exchange(Fatal_Prelude, nullptr))
        prelude();

    // The account printed so far belongs before the report, and an abort
    // runs no exit handlers that would flush it later.
    fflush(stdout);
    fflush(stderr);

    // One write: in a job, other ranks and the launcher write to the same
    // terminal, and would come between the pieces of a report.
    char report[PREFACE_BYTES + REPORT_BYTES];
    const size_t preface = strlen(Fatal_Preface);
    memcpy(report, Fatal_Preface, preface);
    Fatal_Preface[0] = '\0';
    // The report's own room as ever, and the blank line that ends it.
    const size_t room = preface + REPORT_BYTES - 2;
    size_t length = grown(report, room, preface,
                          snprintf(report + preface, room - preface, REPORT_HEADER_FORMAT,
                                   ThisTask.Rank, file, func, line));
    va_list args;
    va_start(args, message_format);
    length = grown(report, room, length,
                   vsnprintf(report + length, room - length, message_format, args));
    va_end(args);
    memcpy(report + length, "\n\n", 2);
    length += 2;
    Write_Whole(STDERR_FILENO, report, length);

    // The MPI standard allows the abort only between MPI_Init and
    // MPI_Finalize; a program that never started MPI just ends.
    int started = 0, finished = 0;
    MPI_Initialized(&started);
    MPI_Finalized(&finished);
    if (started && !finished)
        MPI_Abort(MPI_COMM_WORLD, -1);
    // The report is the run's last word: exit handlers (the HDF5 library's
    // among them, over the objects a failed call left open) would write
    // after it. What the run owes is flushed above.
    _exit(1);
}

// Long enough for any real source path; a longer message is cut and marked.
constexpr size_t MESSAGE_BYTES = 1024;

static void compose_message(char (&message)[MESSAGE_BYTES], const char *what, size_t size,
                            const char *func, const char *file, int line)
{
    const int length = snprintf(message, sizeof message, "%s, <%zu> bytes at %s in %s line %d \n",
                                what, size, func, file, line);
    static constexpr char cut_mark[] = "... \n";
    if (length < 0 || static_cast<size_t>(length) >= sizeof message)
        memcpy(message + sizeof message - sizeof cut_mark, cut_mark, sizeof cut_mark);
}

void *malloc_info(size_t size, const char *func, const char *file, int line)
{
    void *block = malloc(size);
    char message[MESSAGE_BYTES];
    compose_message(message, "Allocation failed", size, func, file, line);
    // The message carries a file path: never let it act as a format.
    Assert(block != nullptr, "%s", message);
    return block;
}

void *realloc_info(void *block, size_t size, const char *func, const char *file, int line)
{
    void *resized = realloc(block, size);
    char message[MESSAGE_BYTES];
    compose_message(message, "Reallocation failed", size, func, file, line);
    Assert(resized != nullptr && size != 0, "%s", message);
    return resized;
}

void free_info(void *block)
{
    Assert(block != nullptr, "Can't free a NULL pointer");
    free(block);
}

// Bytes of `records` records of `record_bytes` each; a size that can't be
// represented ends the run instead of wrapping to a too-small buffer.
static size_t buffer_bytes(int64_t records, size_t record_bytes, const char *func,
                           const char *file, int line)
{
    const bool fits = records >= 0 && static_cast<uint64_t>(records) <= SIZE_MAX / record_bytes;
    Assert_Info(func, file, line, fits,
                "Can't size buffer, <%" PRId64 "> records of <%zu> bytes at %s in %s line %d \n",
                records, record_bytes, func, file, line);
    return static_cast<size_t>(records) * record_bytes;
}

// `count` + `sign` x `delta`; a result that can't be represented ends the run
// instead of wrapping to a count the buffers would then be sized by.
static int64_t counted(int64_t count, int32_t sign, int64_t delta, const char *func,
                       const char *file, int line)
{
    int64_t change = 0, result = 0;
    const bool fits = !__builtin_mul_overflow(static_cast<int64_t>(sign), delta, &change) &&
                      !__builtin_add_overflow(count, change, &result);
    Assert_Info(func, file, line, fits,
                "Can't count particles, <%" PRId64 "> + <%d> x <%" PRId64 "> overflows",
                count, sign, delta);
    return result;
}

void Reallocate_P(int64_t delta_total, const int64_t delta_by_type[N_PART_TYPES], int32_t sign)
{
    if (delta_total == 0)
        return;

    ThisTask.NpartTotal = counted(ThisTask.NpartTotal, sign, delta_total, __func__, __FILE__,
                                  __LINE__);

    for (int type = 0; type < N_PART_TYPES; type++) {
        ThisTask.Npart[type] = counted(ThisTask.Npart[type], sign, delta_by_type[type],
                                       __func__, __FILE__, __LINE__);
        Assert(ThisTask.Npart[type] >= 0, "Can't allocate negative particles");
    }

    const size_t p_bytes = buffer_bytes(ThisTask.NpartTotal, sizeof(Particle_Data),
                                        __func__, __FILE__, __LINE__);
    P = static_cast<Particle_Data *>(Realloc(P, p_bytes));
    P_Records = ThisTask.NpartTotal;

    const size_t sph_bytes = buffer_bytes(ThisTask.Npart[0], sizeof(Gas_Data),
                                          __func__, __FILE__, __LINE__);
    SphP = static_cast<Gas_Data *>(Realloc(SphP, sph_bytes));
    SphP_Records = ThisTask.Npart[0];
}

void Shift_Particle_Data()
{
    const bool master = ThisTask.Rank == 0 && Omp.ThreadID == 0;

    if (master)
        printf("Shifting Particle data ...");

    Snap.PreviousId = Snap.CurrentId;
    Snap.PreviousB = Snap.CurrentB;
    Snap.PreviousA = Snap.CurrentA;

    std::swap(P, LastP);
    std::swap(P_Records, LastP_Records);
    std::swap(SphP, LastSphP);
    std::swap(SphP_Records, LastSphP_Records);

    // The count cleared is that of the data just moved away; the pair that
    // becomes current may hold fewer records than that.
    const int64_t gas_count = ThisTask.Npart[0];
    if (P != nullptr)
        memset(P, 0, static_cast<size_t>(std::min(gas_count, P_Records)) * sizeof(Particle_Data));
    if (SphP != nullptr)
        memset(SphP, 0, static_cast<size_t>(std::min(gas_count, SphP_Records)) * sizeof(Gas_Data));

    ThisTask.Npart[0] = 0;
    ThisTask.NpartTotal = 0;

    Snap.CounterA = 0;
    Snap.CounterB = 0;

    if (master)
        printf("done\n");
}
