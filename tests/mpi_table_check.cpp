// Started by the MPI tests under mpirun: reads the pair in the working
// directory as one task of the job, then checks every entry of this task's
// share of both tables, the share itself and the particles it reserved.
// Usage: mpi_table_check N PIECE (N entries written; PIECE: the most entries
// one library read moves, 0 for the job's own bound). Exit status 0: all hold.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sched.h>

#include <mpi.h>

#include "common.h"
#include "read_input.h"
#include "job/job.h"
#include "snapshot_fixture.h"

// Tasks that share every CPU of the machine split them: K tasks never run
// more workers in all than there are CPUs (or one each).
std::string workers_problem(int tasks)
{
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    const int usable = CPU_COUNT(&cpus);
    const int workers = job_threads(usable);
    if (workers >= 1 && (workers == 1 || workers * tasks <= usable))
        return "";
    return std::to_string(tasks) + " tasks on " + std::to_string(usable) +
           " shared CPUs would run " + std::to_string(workers) + " workers each";
}

// MPI-IO counts the bytes of one transfer in an int: a library read of the
// job's most entries moves fewer than 2^31 bytes, stored or as floats.
std::string transfer_problem()
{
    for (const size_t element_bytes : {1, 2, 4, 8, 16, 32, 255}) {
        const uint64_t entries = job_read_entries(element_bytes);
        const uint64_t bytes = entries * std::max(element_bytes, sizeof(float));
        if (entries == 0 || bytes >= (uint64_t{1} << 31))
            return "one read of elements of " + std::to_string(element_bytes) + " bytes moves " +
                   std::to_string(entries) + " of them";
    }
    return "";
}

// This task's share, its particles and every entry of both its tables.
std::string share_problem(uint64_t n, int tasks)
{
    const uint64_t first = ThisTask.Rank * n / tasks;
    const uint64_t count = (ThisTask.Rank + 1) * n / tasks - first;
    const TableShare share = snapshot_share();
    if (share.first != first || share.count != count)
        return "share [" + std::to_string(share.first) + ", +" + std::to_string(share.count) +
               ") where [" + std::to_string(first) + ", +" + std::to_string(count) + ") was due";
    if (ThisTask.NpartTotal != static_cast<int64_t>(count) ||
        ThisTask.Npart[0] != static_cast<int64_t>(count))
        return "reserved " + std::to_string(ThisTask.NpartTotal) + " particles, " +
               std::to_string(ThisTask.Npart[0]) + " of type 0, for a share of " +
               std::to_string(count);
    const float *const tables[2] = {snapshot_table(0), snapshot_table(1)};
    return table_mismatch(tables, first, count);
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int tasks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask.Rank);
    MPI_Comm_size(MPI_COMM_WORLD, &tasks);
    if (argc != 3) {
        fprintf(stderr, "usage: mpi_table_check N PIECE\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    const uint64_t n = strtoull(argv[1], nullptr, 10);
    set_library_read_cap(strtoull(argv[2], nullptr, 10));
    set_span_entries(strtoull(argv[2], nullptr, 10));

    std::string problem = workers_problem(tasks);
    if (problem.empty())
        problem = transfer_problem();
    Param.ReadLimit = -100;
    read_input();
    if (problem.empty())
        problem = share_problem(n, tasks);
    if (!problem.empty())
        fprintf(stderr, "task %d of %d: %s\n", ThisTask.Rank, tasks, problem.c_str());

    MPI_Finalize();
    return problem.empty() ? 0 : 1;
}
