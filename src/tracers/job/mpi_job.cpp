// The program reads as one rank of an MPI job: each rank its own contiguous
// share of every field, through MPI-IO, and rank 0 prints.
#include "job/job.h"

#include <algorithm>
#include <cinttypes>

#include <sched.h>
#include <vector>

#include <mpi.h>

#include "base/read_failure.h"
#include "job/mpi_communicator.h"

static MPI_Comm Communicator = MPI_COMM_WORLD;
static hid_t Access = H5I_INVALID_HID;  // file access through MPI-IO on Communicator

void set_job_communicator(MPI_Comm communicator)
{
    Communicator = communicator;
    if (Access >= 0)
        H5Pclose(Access);  // made for the communicator before
    Access = H5I_INVALID_HID;
}

static int job_ranks()
{
    int ranks = 1;
    MPI_Comm_size(Communicator, &ranks);
    return ranks;
}

static int job_rank()
{
    int rank = 0;
    MPI_Comm_rank(Communicator, &rank);
    return rank;
}

// Made once for the communicator, and kept for the next read on it.
hid_t job_file_access()
{
    if (Access < 0) {
        Access = H5Pcreate(H5P_FILE_ACCESS);
        Require(Access >= 0 && H5Pset_fapl_mpio(Access, Communicator, MPI_INFO_NULL) >= 0,
               "Can't set up MPI-IO file access for %d tasks", job_ranks());
    }
    return Access;
}

void job_share(uint64_t n, uint64_t *first, uint64_t *count)
{
    share_of(n, job_rank(), job_ranks(), first, count);
}

bool job_prints() { return job_rank() == 0; }

// MPI-IO counts the bytes of one transfer in an int: stay well below 2 GiB.
uint64_t job_read_entries(size_t element_bytes)
{
    constexpr uint64_t most_bytes = uint64_t{1} << 30;
    return std::max<uint64_t>(1, most_bytes / std::max<size_t>(element_bytes, sizeof(float)));
}

// Every rank offers its share's first and last entry of each field, all in
// one gather; rank 0 takes the first from the lowest rank that holds entries
// and the last from the highest.
void job_field_ends(const double *ends, bool holds, int fields, double *firsts, double *lasts)
{
    const size_t offer = 1 + 2 * static_cast<size_t>(fields);
    std::vector<double> mine(offer, 0.0);
    mine[0] = holds ? 1.0 : 0.0;
    for (size_t j = 0; j < 2 * static_cast<size_t>(fields) && holds; j++)
        mine[1 + j] = ends[j];
    std::vector<double> all(job_rank() == 0 ? offer * static_cast<size_t>(job_ranks()) : 0);
    MPI_Gather(mine.data(), static_cast<int>(offer), MPI_DOUBLE, all.data(),
               static_cast<int>(offer), MPI_DOUBLE, 0, Communicator);
    bool found = false;
    for (size_t rank_index = 0; rank_index < all.size(); rank_index += offer) {
        if (all[rank_index] == 0.0)
            continue;
        for (size_t j = 0; j < static_cast<size_t>(fields); j++) {
            if (!found)
                firsts[j] = all[rank_index + 1 + 2 * j];
            lasts[j] = all[rank_index + 2 + 2 * j];
        }
        found = true;
    }
}

bool job_alone() { return job_ranks() == 1; }

bool job_closes_alone() { return job_ranks() == 1; }

// Open MPI binds ranks to a whole socket when K > 2, so every rank of a
// machine may see all of its cores: those whose CPUs overlap split them.
int job_threads(int cpus)
{
    MPI_Comm machine;
    MPI_Comm_split_type(Communicator, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &machine);
    int ranks = 1;
    MPI_Comm_size(machine, &ranks);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    std::vector<cpu_set_t> all(static_cast<size_t>(ranks));
    MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, machine);
    MPI_Comm_free(&machine);
    int sharing = 0;
    for (cpu_set_t &theirs : all) {
        cpu_set_t both;
        CPU_AND(&both, &mine, &theirs);
        sharing += CPU_COUNT(&both) > 0;
    }
    return std::max(1, cpus / std::max(sharing, 1));
}

// Parallel HDF5 takes the end of a file from rank 0, and reads past the end
// of a shorter copy as zeros: every rank must see the same file.
void job_agree_on(const char *file_name, const char *field, const FileView &view)
{
    const bool leader = job_rank() == 0;
    std::vector<FileView> all(leader ? static_cast<size_t>(job_ranks()) : 0);
    MPI_Gather(&view, sizeof view, MPI_BYTE, all.data(), sizeof view, MPI_BYTE, 0,
               Communicator);
    for (size_t rank_index = 1; rank_index < all.size(); rank_index++) {
        const FileView &theirs = all[rank_index];
        const int t = static_cast<int>(rank_index);
        Require(theirs.bytes == view.bytes,
               "Task %d sees %s with %" PRIu64 " bytes, task 0 with %" PRIu64 ": the hosts do "
               "not see one copy of the file", t, file_name, theirs.bytes, view.bytes);
        Require(theirs.declared_end == view.declared_end,
               "Task %d sees %s declare its end at byte %" PRIu64 ", task 0 at byte %" PRIu64
               ": the hosts do not see one copy of the file", t, file_name, theirs.declared_end,
               view.declared_end);
        Require(theirs.entries == view.entries,
               "Task %d sees %" PRIu64 " entries in dataset \"%s\" of %s, task 0 %" PRIu64
               ": the hosts do not see one copy of the file", t, theirs.entries, field, file_name,
               view.entries);
    }
    // The other ranks wait for rank 0's verdict, so that a difference ends the job
    // with its one report (rank 0 fails before it and aborts the job).
    int agreed = 1;
    MPI_Bcast(&agreed, 1, MPI_INT, 0, Communicator);
}
