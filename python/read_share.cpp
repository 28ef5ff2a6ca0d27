// The Python module's read_share: the ranks of an mpi4py job each read their
// share alone, then tell one another how their reads ended, so that a
// failure on one raises on every rank and none waits for another.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <sched.h>

#include <pybind11/stl.h>

#include "module_reads.h"

namespace python_module {

namespace {

// Runs each rank's read independently and delays its outcome until the ranks have exchanged
// theirs. read_share() turns the arguments into a request, marks it with this rank's share and a
// thread count from share_threads(), and catches whatever read_tables() throws. An allgather then
// gives every rank the same list of failures, from which each picks the same one to raise. The
// collective calls on the communicator must be reached by its ranks in the same order, which is
// why a failed read may not leave the function early.
constexpr const char *READ_SHARE_DOC = R"(Reads this rank's share of a pair (or of one snapshot) in an MPI job.

Collective over `comm`, an mpi4py communicator: every rank calls it with
the same arguments. Rank r of K reads entries [r*N/K, (r+1)*N/K) of every
field (of `entries`, where given: its share of them), by its own threads,
alone (no MPI call inside the read), each field checked to hold all N
entries as read_pair checks it. The ranks then agree: where a read failed
on any rank, every rank raises a ReadError, the lowest failing rank's
(its `rank` attribute names that rank; an exception other than ReadError,
KeyboardInterrupt say, is raised as it is on its own rank), so no rank
waits for another. With threads=0, ranks of one machine whose CPUs overlap
share them.

Parameters
----------
comm : mpi4py.MPI.Comm
first : str, bytes or os.PathLike
second : str, bytes or os.PathLike, optional
    None reads one snapshot.
fields, limit, threads, entries, dtype
    As read_pair's.

Returns
-------
(dict, dict), or dict of one snapshot
    As read_pair (read_snapshot) returns them, of this rank's share.
)";

// The workers of a rank where threads is 0: every CPU it may run on, shared
// with the ranks of its machine whose CPUs overlap its own. Collective.
int share_threads(const py::object &comm, int threads)
{
    // Returns before the collective calls below, so all ranks have to pass the same threads: a
    // rank that went on alone would wait in Split_type.
    if (threads > 0)
        return threads;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0)
        return 0;
    py::list cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &mine))
            cpus.append(cpu);
    const py::object mpi = py::module_::import("mpi4py.MPI");
    // Groups the ranks that can share memory, that is, those of one machine; CPU numbers are
    // comparable only within it.
    py::object machine = comm.attr("Split_type")(mpi.attr("COMM_TYPE_SHARED"));
    const py::list all = machine.attr("allgather")(cpus);
    machine.attr("Free")();
    int sharing = 0;
    for (const py::handle other : all)
        for (const py::handle cpu : other)
            if (CPU_ISSET(cpu.cast<int>(), &mine)) {
                // Counts a rank once however many CPUs it has in common with this one, hence the
                // break. This rank's own list is in the gathered ones too, so it counts itself.
                sharing++;
                break;
            }
    // With 16 CPUs and 4 overlapping ranks each takes 4 workers; with 8 CPUs and 12 ranks the
    // division gives 0, raised to 1 because 0 would ask the reader to choose a count itself.
    return std::max(1, static_cast<int>(py::len(cpus)) / std::max(sharing, 1));
}

py::object read_share(const py::object &comm, const py::object &first, const py::object &second,
                      const std::optional<std::vector<std::string>> &fields, int64_t limit,
                      int threads, const py::object &entries, const py::object &dtype)
{
    const int rank = comm.attr("Get_rank")().cast<int>();
    const int ranks = comm.attr("Get_size")().cast<int>();
    PairRequest request = request_of(first, second, fields, limit, threads, entries, dtype);
    request.share_rank = rank;
    request.share_ranks = ranks;
    // Replaces the count that request_of() stored from the raw argument.
    request.threads = share_threads(comm, threads);

    // The read ends on every rank, whatever happened on the others: then
    // they tell one another how it ended, each its failure or None.
    py::object tables = py::none(), failure = py::none();
    // Keeps this rank's own exception until after the allgather; thrown at once, it would leave
    // the other ranks waiting there.
    std::exception_ptr raised;
    // Gives other exceptions the five-part layout of a ReadError's failure: sentence, file, field,
    // where, account, the last four empty.
    const auto other = [rank](const std::string &what) {
        return py::make_tuple("The read of task " + std::to_string(rank) + " failed: " + what, "",
                              "", "", "");
    };
    try {
        tables = read_tables(std::move(request));
    } catch (py::error_already_set &error) {
        const py::object value = error.value();
        if (error.matches(read_error_type))
            value.attr("rank") = rank;
        // Plain texts rather than the exception object, since mpi4py's lowercase allgather pickles
        // what it sends.
        failure = error.matches(read_error_type)
                      ? py::make_tuple(py::str(value), value.attr("file"), value.attr("field"),
                                       value.attr("where"), value.attr("account"))
                      : other(py::repr(value).cast<std::string>());
        raised = std::current_exception();
    } catch (const std::exception &error) {
        failure = other(error.what());
        raised = std::current_exception();
    }
    const py::list ends = comm.attr("allgather")(failure);
    // Ascending order makes every rank stop at the same, lowest failure. If ranks 1 and 3 fail,
    // rank 1 rethrows its own exception and ranks 0, 2 and 3 raise a ReadError built from rank 1's
    // tuple.
    for (int r = 0; r < ranks; r++) {
        const py::object end = ends[static_cast<size_t>(r)];
        if (end.is_none())
            continue;
        // raised is set here: both handlers that fill failure also store the exception.
        if (r == rank)
            std::rethrow_exception(raised);
        py::object error = read_error_type(end[py::int_(0)]);
        for (const auto &[at, name] : {std::pair{1, "file"}, {2, "field"}, {3, "where"},
                                       {4, "account"}})
            error.attr(name) = end[py::int_(at)];
        error.attr("rank") = r;
        // Raises the instance built above, so its attributes survive; error_already_set then takes
        // over the pending Python error.
        PyErr_SetObject(read_error_type.ptr(), error.ptr());
        throw py::error_already_set();
    }
    // read_tables() lists one dict a snapshot, so a read without a second file is unwrapped to its
    // only dict.
    return second.is_none() ? py::object(tables[py::int_(0)]) : py::object(py::tuple(tables));
}

}  // namespace

void add_read_share(py::module_ &module)
{
    module.def("read_share", &read_share, READ_SHARE_DOC, py::arg("comm"), py::arg("first"),
               py::arg("second") = py::none(), py::arg("fields") = py::none(),
               py::arg("limit") = 0, py::arg("threads") = 0, py::arg("entries") = py::none(),
               py::arg("dtype") = py::none());
}

}  // namespace python_module
