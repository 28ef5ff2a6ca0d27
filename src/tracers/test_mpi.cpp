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

// The library's error stack, kept for the report that the failure makes.
static herr_t keep_error_stack(hid_t stack, void *)
{
    static char text[8192];
    FILE *out = fmemopen(text, sizeof text - 1, "w");
    if (out == nullptr)
        return 0;
    H5Eprint2(stack, out);
    const long length = ftell(out);
    fclose(out);
    text[length > 0 ? length : 0] = '\0';
    Set_Fatal_Preface(text);
    return 0;
}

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
    // once by the library, and by every rank's own report. Rank 0's goes out
    // with its report: printed as the library met it, another rank's report
    // and abort could come after it, and the job end in the stack.
    H5Eset_auto2(H5E_DEFAULT, ThisTask.Rank == 0 ? keep_error_stack : nullptr, nullptr);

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
