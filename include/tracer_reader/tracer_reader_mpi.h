// tracer_reader for the ranks of an MPI job (TracerReader::tracer_reader_mpi):
// each rank reads its own consecutive share of the tracers of both
// snapshots, through MPI-IO.
//
//   tracer_reader::Pair share = tracer_reader::read_share(MPI_COMM_WORLD,
//                                                         "tracers_015_0.h5",
//                                                         "tracers_016_0.h5");
//   // share.entries() values from entry share.first_entry() on, of each field
#pragma once

#include <filesystem>

#include <mpi.h>

#include "tracer_reader/tracer_reader.h"

namespace tracer_reader {

// Collective over `comm`: every rank calls it with the same files and
// options. Rank r of K holds entries [r*N/K, (r+1)*N/K) of every field. MPI
// must be initialised (with MPI_THREAD_FUNNELED at least: only the calling
// thread calls MPI and HDF5), and every rank of `comm` must see one copy of
// the files. A ReadError on a rank is that rank's own: the others may wait
// for it in the read's collective steps, so a rank that catches one should
// end the job (MPI_Abort), as the tracer_reader_mpi program does. A rank
// whose read failed keeps the snapshot file open: MPI-IO closes a file on
// every rank at once.
Pair read_share(MPI_Comm comm, const std::filesystem::path &first,
                const std::filesystem::path &second, const Options &options = {});

// The same of one snapshot: rank r of K holds entries [r*N/K, (r+1)*N/K)
// of the N it reads (of Options::entries, where set: their share of them).
Snapshot read_share(MPI_Comm comm, const std::filesystem::path &path, const Options &options = {});

}  // namespace tracer_reader
