// Reads the tracers of two consecutive snapshots as an MPI job: every rank
// holds its share of them, rank 0 reports what the job read.
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <hdf5.h>
#include <mpi.h>

#include "../common.h"
#include "read_input.h"
#include "pass/account.h"

int main(int argc, char **argv)
{
    // Open MPI's default transport selection loads its cm layer and costs
    // about 0.2 s at every start; ob1 serves these small messages. A user's
    // own choice stands.
    setenv("OMPI_MCA_pml", "ob1", 0);
    // Worker threads read the snapshots; only this one calls MPI.
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask.Rank);
    // One HDF5 error stack a job: a failure that every rank meets is told
    // once by the library, and by every rank's own report.
    if (ThisTask.Rank != 0)
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

    // Inflating chunks frees and takes back the heap's top all the time;
    // keeping a margin there spares the page faults.
    mallopt(M_TOP_PAD, 64 << 20);

    Param.ReadLimit = -100;
    const double result = read_input();
    if (ThisTask.Rank == 0)
        printf("%f\n", result);
    finish_account();

    MPI_Finalize();
    return 0;
}
