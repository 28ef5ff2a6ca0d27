// What the Python module's sources share: its ReadError, paths and texts as
// Python takes them, h5py's turn, and a read from its request to its dicts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "library/pair_maker.h"

namespace py = pybind11;

namespace python_module {

// tracer_reader.ReadError: made once, when the module is imported, and kept
// for the process's life.
extern py::handle read_error_type;

// A path as the system takes it: the bytes of os.fsencode.
std::string path_bytes(const py::object &path);

// A text of the reader's (which may hold a file's name in any bytes) as
// os.fsdecode makes it.
py::str fs_text(const std::string &text);

// Holds h5py's lock (where there is one to take part in) while it lives:
// Debian's MPI build of h5py calls the very HDF5 library of the reader.
class H5pyTurn {
public:
    H5pyTurn();
    ~H5pyTurn();
    H5pyTurn(const H5pyTurn &) = delete;
    H5pyTurn &operator=(const H5pyTurn &) = delete;

private:
    py::object lock_;
};

// The request of read_pair's arguments (no second: one snapshot).
PairRequest request_of(const py::object &first, const py::object &second,
                       const std::optional<std::vector<std::string>> &fields, int64_t limit,
                       int threads, const py::object &entries, const py::object &dtype);

// The read's tables as dicts of numpy arrays, one a snapshot read; its
// failure raised as a ReadError, a signal handler's exception as raised.
py::list read_tables(PairRequest request);

// Raises the ReadError of the library's.
[[noreturn]] void raise_read_error(const tracer_reader::ReadError &error);

// describe(path), read_share(comm, ...) added to the module.
void add_describe(py::module_ &module);
void add_read_share(py::module_ &module);

}  // namespace python_module
