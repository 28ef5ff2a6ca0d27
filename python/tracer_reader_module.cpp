// The Python module: read_pair, read_snapshot and series hand out the
// tables as numpy arrays over the memory the workers filled, each array the
// owner of its field's table (describe.cpp and read_share.cpp beside it). The
// GIL is released while the read runs; the read takes it back now and then
// to run the signal handlers that are due, and one that raised stops it:
// the exception propagates once the read has released everything.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "library/read_ahead.h"
#include "module_reads.h"
#include "tracer_reader/tracer_reader.h"

namespace python_module {

constexpr const char *READ_PAIR_DOC = R"(Reads the tracer particles of two consecutive HDF5 snapshots.

Reads the first N entries of each field of both files, N being the length
of the first field in `first` (or `limit`, where positive and smaller), as
single precision, whatever type the files store them in (or as `dtype`
says). The reader's own
worker threads read, decompress and convert the stored bytes; the GIL is
released while they do. A signal whose handler raises (Ctrl-C's
KeyboardInterrupt) stops the read within a fraction of a second, and the
exception propagates once everything of the read is released.

Parameters
----------
first, second : str, bytes or os.PathLike
    The snapshot files (names in any bytes, as os.fsencode makes them).
fields : sequence of str, optional
    The datasets to read, in order, each named once, each a path from the
    root group ("tracers/ids"); None reads the twelve tracer fields of
    FIELDS. A dataset of two dimensions (N, k), positions say, is read as
    an (N, k) array (ranges take its rows); other ranks raise ReadError.
limit : int
    At most this many entries a field; 0 or less reads every entry.
threads : int
    Worker threads; 0 uses every CPU the process may run on (or
    OMP_NUM_THREADS, where set).
entries : slice or (start, stop), optional
    These entries of every field in place of the first N, as numpy slices
    them (a negative bound counts from the end of the first field, None is
    its start or end; no step); every field must hold them all.
dtype : None, numpy.float32, numpy.float64 or "stored"
    None or numpy.float32: single precision; numpy.float64: double
    precision; "stored": each field in its stored numeric type (native byte
    order: 64-bit identifiers exact); both files must store a field in one
    type (a series' snapshots may differ, each read in its own).

Returns
-------
(dict, dict)
    For each snapshot a dict from field name to a numpy array of N entries
    (of shape (N, k) for a dataset of two dimensions; numpy.float32 unless
    `dtype` says), in field order. Each array owns the
    memory the reader filled for its field (no copy), freed with it.

Raises
------
ReadError
    A file is missing, damaged or does not hold what is asked.
ValueError
    `fields` is empty or names a field twice; `entries` has a step, or
    comes with `limit`; `dtype` is none of those above.
TypeError
    A path is not str, bytes or os.PathLike; `entries` is no slice or pair.
)";

constexpr const char *READ_SNAPSHOT_DOC = R"(Reads the tracer particles of one HDF5 snapshot.

As read_pair, for one file: returns one dict from field name to a numpy
array, in field order.

Parameters
----------
path : str, bytes or os.PathLike
    The snapshot file.
fields, limit, threads, entries, dtype
    As read_pair's.
)";

constexpr const char *READ_ERROR_DOC = R"(A snapshot could not be read.

str() of the error is the sentence of the tracer_reader program's report.
Attributes: `file` and `field`, the snapshot file and the field that it
concerns ('' for none); `where`, the place in the reader's sources where the
failure was found; `account`, what was read before it, as the program
prints it.)";

// Made once, when the module is imported, and kept for the process's life.
py::handle read_error_type;

// A path as the system takes it: the bytes of os.fsencode.
std::string path_bytes(const py::object &path)
{
    const py::object os = py::module_::import("os");
    return os.attr("fsencode")(os.attr("fspath")(path)).cast<std::string>();
}

// A text of the reader's (which may hold a file's name in any bytes) as
// os.fsdecode makes it.
py::str fs_text(const std::string &text)
{
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(),
                                                         static_cast<Py_ssize_t>(text.size()));
    if (decoded == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

std::vector<std::string> checked_fields(const std::vector<std::string> &fields)
{
    if (fields.empty())
        throw py::value_error("fields is empty: None reads the twelve tracer fields");
    std::set<std::string> seen;
    for (const std::string &name : fields)
        if (!seen.insert(name).second)
            throw py::value_error("fields names \"" + name + "\" twice");
    return fields;
}

// h5py's lock around its calls into HDF5, where h5py calls the very HDF5
// library that the reader is linked with (Debian's h5py switches to its MPI
// build under mpirun); None where it is not imported or has an HDF5 of its
// own (its serial build), so that the two still read at once.
py::object h5py_turns()
{
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("h5py"))
        return py::none();
    try {
        const py::object h5py = modules["h5py"];
        if (!h5py.attr("get_config")().attr("mpi").cast<bool>())
            return py::none();
        return h5py.attr("_objects").attr("phil");
    } catch (py::error_already_set &) {
        return py::none();  // an h5py without these: not Debian's MPI build
    }
}

H5pyTurn::H5pyTurn() : lock_(h5py_turns())
{
    if (!lock_.is_none())
        lock_.attr("acquire")();
}

H5pyTurn::~H5pyTurn()
{
    if (!lock_.is_none())
        lock_.attr("release")();
}

// Python's signal handlers for a read whose GIL is released: every 20 ms at
// most, between its steps, the read takes the GIL back to run the handlers
// that are due (on the caller's thread only). A handler that raised asks the
// read to stop; its exception is thrown once the read ended and released
// everything. (Handlers run only on Python's main thread: a read from
// another thread runs on to its end.)
class SignalWatch {
public:
    SignalWatch() = default;
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    // The read's stop and poll; the watch outlives the read.
    StopAsk ask()
    {
        return {stop_.get_token(), [this] {
                    const py::gil_scoped_acquire held;
                    if (!raised_ && PyErr_CheckSignals() != 0) {
                        raised_.emplace();
                        stop_.request_stop();
                    }
                }};
    }
    // Throws what a handler raised, if one did.
    void raise_if_raised()
    {
        if (raised_)
            throw std::move(*raised_);
    }

private:
    std::stop_source stop_;
    std::optional<py::error_already_set> raised_;
};

tracer_reader::Pair read_interruptibly(PairRequest request)
{
    SignalWatch signals;
    request.stop = signals.ask();
    std::optional<tracer_reader::Pair> pair;
    try {
        const py::gil_scoped_release unlocked;
        pair.emplace(tracer_reader::PairMaker::read(std::move(request)));
    } catch (const tracer_reader::ReadStopped &) {
        // The read stopped for the handler's exception, raised below.
    }
    signals.raise_if_raised();
    return std::move(*pair);
}

[[noreturn]] void raise_read_error(const tracer_reader::ReadError &error)
{
    py::object raised = read_error_type(fs_text(error.what()));
    raised.attr("file") = fs_text(error.file());
    raised.attr("field") = error.field();
    raised.attr("where") = error.where();
    raised.attr("account") = fs_text(error.account());
    PyErr_SetObject(read_error_type.ptr(), raised.ptr());
    throw py::error_already_set();
}

// What dtype= asks of every field's values.
Values values_of(const py::object &dtype)
{
    if (dtype.is_none())
        return Values::Float32;
    if (py::isinstance<py::str>(dtype) && dtype.cast<std::string>() == "stored")
        return Values::Stored;
    const py::object asked = py::module_::import("numpy").attr("dtype")(dtype);
    if (asked.equal(py::dtype::of<float>()))
        return Values::Float32;
    if (asked.equal(py::dtype::of<double>()))
        return Values::Float64;
    throw py::value_error("dtype is None or numpy.float32 (single precision), numpy.float64, or "
                          "\"stored\" (each field in its stored type)");
}

// A range of entries as numpy slices them: a slice without a step, or a
// (start, stop) pair; each bound an int (negative: from the end) or None.
void set_range(const py::object &entries, int64_t limit, PairRequest *request)
{
    if (entries.is_none())
        return;
    if (limit > 0)
        throw py::value_error("entries and limit can't both be given: limit reads the first ones");
    py::object start, stop;
    if (py::isinstance<py::slice>(entries)) {
        if (!entries.attr("step").is_none() && entries.attr("step").cast<int64_t>() != 1)
            throw py::value_error("entries takes no step: every entry of the range is read");
        start = entries.attr("start");
        stop = entries.attr("stop");
    } else if (py::isinstance<py::tuple>(entries) && py::len(entries) == 2) {
        start = entries[py::int_(0)];
        stop = entries[py::int_(1)];
    } else {
        throw py::type_error("entries is a slice or a (start, stop) pair");
    }
    request->ranged = true;
    request->range_start = start.is_none() ? 0 : start.cast<int64_t>();
    if (!stop.is_none())
        request->range_stop = stop.cast<int64_t>();
}

PairRequest request_of(const py::object &first, const py::object &second,
                       const std::optional<std::vector<std::string>> &fields, int64_t limit,
                       int threads, const py::object &entries, const py::object &dtype)
{
    tracer_reader::Options options;
    if (fields)
        options.fields = checked_fields(*fields);
    options.read_limit = limit;
    options.threads = threads;
    PairRequest request = tracer_reader::PairMaker::request(
        path_bytes(first), second.is_none() ? std::string() : path_bytes(second), options);
    set_range(entries, limit, &request);
    request.values = values_of(dtype);
    request.table_per_field = true;
    return request;
}

// A snapshot's tables as a dict of numpy arrays. Each array owns its
// field's table: a kept array keeps no other.
py::dict dict_of(PairTables &read, int snapshot)
{
    const auto entries = static_cast<py::ssize_t>(read.count);
    py::dict tables;
    for (size_t j = 0; j < read.fields.size(); j++) {
        Table &table = read.tables[snapshot][j];
        unsigned char *values = table.get();
        const py::capsule owner(values, [](void *freed) { free(freed); });
        static_cast<void>(table.release());  // the capsule's now
        const ValueType type = read.types[j];
        const auto element = static_cast<py::ssize_t>(type.bytes);
        const auto columns = static_cast<py::ssize_t>(read.columns[j]);
        const py::dtype dtype(dtype_of(type));
        tables[py::str(read.fields[j])] =
            columns == 0 ? py::array(dtype, {entries}, {element}, values, owner)
                         : py::array(dtype, {entries, columns}, {columns * element, element},
                                     values, owner);
    }
    return tables;
}

// The read's tables as dicts of numpy arrays, one a snapshot read.
py::list read_tables(PairRequest request)
{
    std::optional<tracer_reader::Pair> pair;
    try {
        const H5pyTurn turn;
        pair.emplace(read_interruptibly(std::move(request)));
    } catch (const tracer_reader::ReadError &error) {
        raise_read_error(error);
    }

    PairTables &read = tracer_reader::PairMaker::tables_of(*pair);
    py::list snapshots;
    for (int snapshot = 0; snapshot < 2 && !read.tables[snapshot].empty(); snapshot++)
        snapshots.append(dict_of(read, snapshot));
    return snapshots;
}

py::tuple read_pair(const py::object &first, const py::object &second,
                    const std::optional<std::vector<std::string>> &fields, int64_t limit,
                    int threads, const py::object &entries, const py::object &dtype)
{
    if (second.is_none())
        throw py::type_error("second is a path: read_snapshot reads one snapshot");
    return py::tuple(read_tables(request_of(first, second, fields, limit, threads, entries, dtype)));
}

py::dict read_snapshot(const py::object &path, const std::optional<std::vector<std::string>> &fields,
                       int64_t limit, int threads, const py::object &entries, const py::object &dtype)
{
    return read_tables(request_of(path, py::none(), fields, limit, threads, entries, dtype))[0];
}

constexpr const char *SERIES_DOC = R"(The pairs of consecutive snapshots of a series, each file read once.

Iterates over (first, second) for (paths[0], paths[1]), (paths[1],
paths[2]), ...: each a dict as read_pair returns, the second of one pair
the very dict of the next pair's first (no read, no copy). While the
caller works on a pair, the snapshot after it is read in the background by
the reader's own threads, one file ahead at most (so the memory of three
snapshots). The first file fixes the entries read of every other, as in
read_pair. A failure to read a snapshot raises its ReadError where the
pair that needs it is asked for, and ends the series; dropping the series
(or close()) stops and waits for the read ahead. Where h5py's MPI build is
imported, which calls this very HDF5, each snapshot is read when asked for.

Parameters
----------
paths : sequence of str, bytes or os.PathLike
fields, limit, threads, entries, dtype
    As read_pair's.
)";

// The Python series: the read ahead's snapshots as dicts, each pair's
// second kept as the next pair's first.
class Series {
public:
    Series(const std::vector<py::object> &paths, const std::optional<std::vector<std::string>> &fields,
           int64_t limit, int threads, const py::object &entries, const py::object &dtype)
    {
        std::vector<std::string> names;
        for (const py::object &path : paths)
            names.push_back(path_bytes(path));
        PairRequest request = request_of(paths.empty() ? py::str("") : paths[0], py::none(), fields,
                                         limit, threads, entries, dtype);
        // Polled on the caller's thread only (its reads, and its waits for
        // the read ahead): a signal handler that raised stops the series.
        request.stop = signals_.ask();
        reads_ = std::make_unique<tracer_reader::ReadAhead>(std::move(names), std::move(request),
                                                             h5py_turns().is_none());
    }

    py::tuple next()
    {
        if (!reads_)
            throw py::stop_iteration();
        if (previous_.is_none()) {
            py::object first = read_next();
            if (first.is_none())
                return end();
            previous_ = first;
        }
        py::object second = read_next();
        if (second.is_none())
            return end();
        py::tuple pair = py::make_tuple(previous_, second);
        previous_ = second;
        return pair;
    }

    void close() { reads_.reset(); }

private:
    [[noreturn]] py::tuple end()
    {
        close();
        throw py::stop_iteration();
    }

    // The next snapshot's dict, or None after the last.
    py::object read_next()
    {
        std::optional<std::shared_ptr<PairTables>> tables;
        try {
            const H5pyTurn turn;
            const py::gil_scoped_release unlocked;
            tables = reads_->next();
        } catch (const tracer_reader::ReadStopped &) {
            close();
            signals_.raise_if_raised();
            throw;
        } catch (const tracer_reader::ReadError &error) {
            close();
            raise_read_error(error);
        }
        if (!tables)
            return py::none();
        return dict_of(**tables, 0);
    }

    SignalWatch signals_;
    std::unique_ptr<tracer_reader::ReadAhead> reads_;
    py::object previous_ = py::none();
};

}  // namespace python_module

PYBIND11_MODULE(tracer_reader, module)
{
    using namespace python_module;
    module.doc() = "The tracer particles of two consecutive HDF5 snapshots, read into numpy "
                   "arrays by the reader's own worker threads.";
    module.attr("__version__") = TRACER_READER_VERSION;
    read_error_type = PyErr_NewExceptionWithDoc("tracer_reader.ReadError", READ_ERROR_DOC,
                                                PyExc_RuntimeError, nullptr);
    if (!read_error_type)
        throw py::error_already_set();
    module.attr("ReadError") = read_error_type;
    module.attr("FIELDS") = py::tuple(py::cast(tracer_reader::tracer_fields()));
    module.def("read_pair", &read_pair, READ_PAIR_DOC, py::arg("first"), py::arg("second"),
               py::arg("fields") = py::none(), py::arg("limit") = 0, py::arg("threads") = 0,
               py::arg("entries") = py::none(), py::arg("dtype") = py::none());
    add_describe(module);
    add_read_share(module);
    py::class_<Series>(module, "Series", SERIES_DOC)
        .def("__iter__", [](Series &series) -> Series & { return series; })
        .def("__next__", &Series::next)
        .def("close", &Series::close, "Stops the read ahead and waits for it; the series ends.")
        .def("__enter__", [](Series &series) -> Series & { return series; })
        .def("__exit__", [](Series &series, const py::args &) { series.close(); });
    module.def(
        "series",
        [](const std::vector<py::object> &paths, const std::optional<std::vector<std::string>> &fields,
           int64_t limit, int threads, const py::object &entries, const py::object &dtype) {
            return std::make_unique<Series>(paths, fields, limit, threads, entries, dtype);
        },
        SERIES_DOC, py::arg("paths"), py::arg("fields") = py::none(), py::arg("limit") = 0,
        py::arg("threads") = 0, py::arg("entries") = py::none(), py::arg("dtype") = py::none());
    module.def("read_snapshot", &read_snapshot, READ_SNAPSHOT_DOC, py::arg("path"),
               py::arg("fields") = py::none(), py::arg("limit") = 0, py::arg("threads") = 0,
               py::arg("entries") = py::none(), py::arg("dtype") = py::none());
}
