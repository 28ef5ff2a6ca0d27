// read_share: the library's read as one rank of an MPI job on a caller's
// communicator.
#include "tracer_reader/tracer_reader_mpi.h"

#include "../common.h"
#include "job/mpi_communicator.h"
#include "library/pair_maker.h"

#include <utility>

namespace tracer_reader {

namespace {

// A read on `comm`'s ranks, each of its share.
Pair shared_read(MPI_Comm comm, const std::filesystem::path &first,
                 const std::filesystem::path &second, const Options &options)
{
    set_job_communicator(comm);
    MPI_Comm_rank(comm, &ThisTask.Rank);  // the rank a crash report names
    PairRequest request = PairMaker::request(first, second, options);
    // A rank that stopped alone would leave the others waiting in the job's calls.
    request.stop = {};
    return PairMaker::read(std::move(request));
}

}  // namespace

Pair read_share(MPI_Comm comm, const std::filesystem::path &first,
                const std::filesystem::path &second, const Options &options)
{
    return shared_read(comm, first, second, options);
}

Snapshot read_share(MPI_Comm comm, const std::filesystem::path &path, const Options &options)
{
    return PairMaker::snapshot(shared_read(comm, path, {}, options));
}

}  // namespace tracer_reader
