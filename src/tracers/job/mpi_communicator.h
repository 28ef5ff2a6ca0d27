// The communicator of the MPI job (mpi_job.cpp): MPI_COMM_WORLD unless a
// caller of the library's read_share gives its own.
#pragma once

#include <mpi.h>

void set_job_communicator(MPI_Comm communicator);
