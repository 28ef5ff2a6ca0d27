// The Python module's describe: what a snapshot holds, as dicts of numbers,
// texts, tuples and numpy dtypes and arrays.
#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "module_reads.h"
#include "tracer_reader/tracer_reader.h"

namespace python_module {

namespace {

// Bridges the library's description of a snapshot to Python in two phases. describe() first fills
// a plain C++ Description with the GIL released and h5py's lock held, then builds Python objects
// from it with the GIL held again, since no Python object may be touched without it. Attribute
// values go through a visit over their variant, with value_of() handling the numeric vectors. A
// ReadError leaves through raise_read_error() as the module's Python exception.
constexpr const char *DESCRIBE_DOC = R"(What a snapshot holds, without reading its data.

Returns
-------
dict
    {"datasets": {path: {"shape", "dtype", "chunks", "filters", "read_by"}},
     "attrs": {name: value}}. A dataset's path is from the root group
    ("tracers/ids" in a group; read_pair's fields may name it so); its dtype
    a numpy.dtype of the stored type (or the class's name where numpy has
    none, "compound", "string", ...); chunks its chunk shape, or None;
    filters their names in the order applied; read_by "reader" where the
    reader undoes and converts it, "library" where HDF5 does, "none" where
    it is no field (not numbers of one or two dimensions). The root group's
    attributes as numbers, strings or numpy arrays (None for other types).

Raises
------
ReadError
    The file is missing, damaged or no HDF5 file.
)";

// An attribute's values as Python takes them: a number or a text alone,
// an array of its shape otherwise.
template <typename Value>
py::object value_of(const std::vector<Value> &values, const std::vector<uint64_t> &shape)
{
    // An empty shape marks a single value; an attribute of shape {1} still becomes an array of one
    // element.
    if (shape.empty() && values.size() == 1)
        return py::cast(values[0]);
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    py::array_t<Value> array(dims);
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

py::dict describe(const py::object &path)
{
    std::optional<tracer_reader::Description> described;
    // Calls into Python's os module, so it must come before the GIL is released.
    const std::string file = path_bytes(path);
    try {
        // The order matters: destructors run in reverse, so the GIL is back before turn calls the
        // lock's Python release(). On an exception this unwinding is done before the handler runs,
        // so raise_read_error() has the GIL it needs.
        const H5pyTurn turn;
        const py::gil_scoped_release unlocked;
        described.emplace(tracer_reader::describe(file));
    } catch (const tracer_reader::ReadError &error) {
        raise_read_error(error);
    }
    const py::object dtype = py::module_::import("numpy").attr("dtype");
    py::dict datasets, attrs;
    for (const tracer_reader::DatasetDescription &dataset : described->datasets) {
        py::dict entry;
        entry["shape"] = py::tuple(py::cast(dataset.shape));
        // The first character tells the two kinds of text apart: ">i8" opens with a byte-order
        // mark and becomes a numpy.dtype, "compound" doesn't and stays a str.
        const bool numpy_type = std::string("<>|").find(dataset.dtype[0]) != std::string::npos;
        entry["dtype"] = numpy_type ? dtype(dataset.dtype) : py::str(dataset.dtype);
        entry["chunks"] = dataset.chunks.empty() ? py::object(py::none())
                                                 : py::object(py::tuple(py::cast(dataset.chunks)));
        entry["filters"] = py::cast(dataset.filters);
        entry["read_by"] = dataset.read_by;
        datasets[fs_text(dataset.path)] = entry;
    }
    for (const tracer_reader::AttributeDescription &attribute : described->attrs)
        attrs[fs_text(attribute.name)] = std::visit(
            [&](const auto &value) -> py::object {
                using Value = std::decay_t<decltype(value)>;
                // Resolved at compile time for each alternative, so value_of() is instantiated for
                // the vectors alone.
                if constexpr (std::is_same_v<Value, std::monostate>)
                    return py::none();
                else if constexpr (std::is_same_v<Value, std::string>)
                    return fs_text(value);
                else
                    return value_of(value, attribute.shape);
            },
            attribute.value);
    py::dict result;
    result["datasets"] = datasets;
    result["attrs"] = attrs;
    return result;
}

}  // namespace

void add_describe(py::module_ &module)
{
    module.def("describe", &describe, DESCRIBE_DOC, py::arg("path"));
}

}  // namespace python_module
