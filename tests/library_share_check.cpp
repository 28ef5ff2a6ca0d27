// Started by the MPI tests under mpirun: reads the pair in the working
// directory with the library's read_share on a communicator of the ranks
// in reverse order, then checks this rank's share of every field, and its
// share of a range of one snapshot's entries (as single and double
// precision). Prints
// "rank R: FIRST COUNT" where all hold, or the ReadError's sentence.
// Usage: library_share_check N (N: the entries the files hold)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <mpi.h>

#include "tracer_reader/tracer_reader_mpi.h"

namespace {

// Entry i of field j in snapshot s, as the tests write it.
float known_value(int snapshot, int field, uint64_t i)
{
    return static_cast<float>(snapshot * 100000 + field * 1000 + static_cast<int64_t>(i));
}

}  // namespace

int main(int argc, char **argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
    int world_rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &world_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    MPI_Comm reversed;
    MPI_Comm_split(MPI_COMM_WORLD, 0, ranks - 1 - world_rank, &reversed);
    int rank = 0;
    MPI_Comm_rank(reversed, &rank);

    int status = 0;
    try {
        const tracer_reader::Pair share =
            tracer_reader::read_share(reversed, "tracers_015_0.h5", "tracers_016_0.h5");
        const uint64_t first = static_cast<uint64_t>(rank) * n / static_cast<uint64_t>(ranks);
        const uint64_t end = static_cast<uint64_t>(rank + 1) * n / static_cast<uint64_t>(ranks);
        if (share.first_entry() != first || share.entries() != end - first)
            status = 1;
        for (int s = 0; s < 2; s++)
            for (size_t j = 0; j < share.fields().size(); j++) {
                const auto values = share.field(s, share.fields()[j]);
                for (uint64_t i = 0; i < values.size(); i++)
                    if (values[i] != known_value(s, static_cast<int>(j), first + i))
                        status = 1;
            }
        // One snapshot's share of a range of its entries.
        const uint64_t from = n / 3, to = n;
        tracer_reader::Options options;
        options.fields = {"mach"};
        options.entries = tracer_reader::Range{from, to};
        const tracer_reader::Snapshot part = tracer_reader::read_share(reversed, "tracers_016_0.h5", options);
        const uint64_t part_first = from + static_cast<uint64_t>(rank) * (to - from) / static_cast<uint64_t>(ranks);
        const uint64_t part_end = from + static_cast<uint64_t>(rank + 1) * (to - from) / static_cast<uint64_t>(ranks);
        if (part.first_entry() != part_first || part.entries() != part_end - part_first)
            status = 1;
        for (uint64_t i = 0; i < part.entries(); i++)
            if (part.field("mach")[i] != known_value(1, 8, part_first + i))
                status = 1;
        // The same as double precision.
        options.values = tracer_reader::Values::Float64;
        const tracer_reader::Snapshot doubles = tracer_reader::read_share(reversed, "tracers_016_0.h5", options);
        for (uint64_t i = 0; i < doubles.entries(); i++)
            if (doubles.field_as<double>("mach")[i] != static_cast<double>(known_value(1, 8, part_first + i)))
                status = 1;
        if (status == 0)
            printf("rank %d: %llu %llu\n", rank, static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(end - first));
    } catch (const tracer_reader::ReadError &error) {
        printf("rank %d: %s\n", rank, error.what());
        status = 2;
    }
    fflush(stdout);
    MPI_Comm_free(&reversed);
    MPI_Finalize();
    return status;
}
