// The Python module: read_pair hands out the tables as numpy arrays over the
// memory the workers filled, kept alive by the arrays themselves.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tracer_reader/tracer_reader.h"

namespace py = pybind11;

namespace {

constexpr const char *READ_PAIR_DOC = R"(Reads the tracer particles of two consecutive HDF5 snapshots.

Reads the first N entries of each field of both files, N being the length
of the first field in `first` (or `limit`, where positive and smaller), as
single precision, whatever type the files store them in. The reader's own
worker threads read, decompress and convert the stored bytes; the GIL is
released while they do.

Parameters
----------
first, second : str or os.PathLike
    The snapshot files.
fields : sequence of str, optional
    The datasets of each file's root group to read, in order; None reads
    the twelve tracer fields of FIELDS.
limit : int
    At most this many entries a field; 0 or less reads every entry.
threads : int
    Worker threads; 0 uses every CPU the process may run on (or
    OMP_NUM_THREADS, where set).

Returns
-------
(dict, dict)
    For each snapshot a dict from field name to a one-dimensional
    numpy.float32 array of N entries, in field order. The arrays share the
    memory the reader filled (no copy); it is freed with the last of them.

Raises
------
ReadError
    A file is missing, damaged or does not hold what is asked: str() of the
    error says why, as the tracer_reader program's report does; its `file`
    and `field` attributes name what it concerns ('' for none).
)";

// Made once, when the module is imported, and kept for the process's life.
py::handle read_error_type;

// os.fspath gives the path of a str or an os.PathLike and raises TypeError for an object that is
// neither. It runs Python code, so it may be called only while the GIL is held.
std::string path_text(const py::object &path)
{
    return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

// Arguments become C++ values under the GIL, the read runs without it, and the tables are wrapped
// as arrays once it is held again. Only ReadError is translated by hand; other C++ exceptions are
// left to pybind11.
py::tuple read_pair(const py::object &first, const py::object &second,
                    const std::optional<std::vector<std::string>> &fields, int64_t limit,
                    int threads)
{
    tracer_reader::Options options;
    // None leaves the list empty, which the reader takes as the twelve tracer fields; an empty
    // sequence therefore means the same.
    if (fields)
        options.fields = *fields;
    options.read_limit = limit;
    options.threads = threads;
    const std::string first_path = path_text(first), second_path = path_text(second);

    // Pair has no default constructor: the pointer lets it be made inside the try block and
    // outlive it, on the heap, where the capsule can take it over.
    std::unique_ptr<tracer_reader::Pair> pair;
    try {
        // Its destructor takes the GIL back when the try block is left, by an exception too, so
        // the handler below may create Python objects. No Python object may be touched while it
        // lives.
        py::gil_scoped_release unlocked;
        pair = std::make_unique<tracer_reader::Pair>(
            tracer_reader::read_pair(first_path, second_path, options));
    } catch (const tracer_reader::ReadError &error) {
        // The instance is made first so that it can carry the attributes, then set as the pending
        // Python error, which error_already_set picks up and hands to the caller.
        py::object raised = read_error_type(error.what());
        raised.attr("file") = error.file();
        raised.attr("field") = error.field();
        raised.attr("where") = error.where();
        PyErr_SetObject(read_error_type.ptr(), raised.ptr());
        throw py::error_already_set();
    }

    // One owner for every array: the pair goes with the last of them.
    tracer_reader::Pair *held = pair.get();
    // The capsule takes over only the deletion, so `held` stays usable while `owner` lives. With
    // twelve fields, 24 arrays come to refer to this one capsule.
    const py::capsule owner(pair.release(), [](void *p) {
        delete static_cast<tracer_reader::Pair *>(p);
    });
    py::dict tables[2];
    for (int snapshot = 0; snapshot < 2; snapshot++)
        for (const std::string &name : held->fields()) {
            const std::span<const float> values = held->field(snapshot, name);
            // The caller's arrays, to use as any: the pair holds nothing else.
            auto *data = const_cast<float *>(values.data());
            // Passing `owner` as the base makes pybind11 wrap the memory; without a base it would
            // copy the values. The stride is one float, since a field's values are consecutive.
            tables[snapshot][py::str(name)] = py::array_t<float>(
                {static_cast<py::ssize_t>(values.size())}, {py::ssize_t{sizeof(float)}}, data,
                owner);
        }
    return py::make_tuple(tables[0], tables[1]);
}

}  // namespace

PYBIND11_MODULE(tracer_reader, module)
{
    module.doc() = "The tracer particles of two consecutive HDF5 snapshots, read into numpy "
                   "arrays by the reader's own worker threads.";
    // The new reference is kept in a bare handle, which never drops it, so nothing is released
    // after the interpreter has shut down. Code that catches RuntimeError catches this type too.
    read_error_type = PyErr_NewExceptionWithDoc(
        "tracer_reader.ReadError", "A snapshot could not be read: str() says why.",
        PyExc_RuntimeError, nullptr);
    // A null result means that Python has already set an error; throwing it makes the import fail
    // with that error.
    if (!read_error_type)
        throw py::error_already_set();
    module.attr("ReadError") = read_error_type;
    // The vector converts to a list; the tuple made from it can't be changed by a caller.
    module.attr("FIELDS") = py::tuple(py::cast(tracer_reader::tracer_fields()));
    module.def("read_pair", &read_pair, READ_PAIR_DOC, py::arg("first"), py::arg("second"),
               py::arg("fields") = py::none(), py::arg("limit") = 0, py::arg("threads") = 0);
}
