// tracer_reader: the tracer particles of two consecutive HDF5 snapshots read
// into memory, exactly, by worker threads of the reader's own.
//
//   tracer_reader::Pair pair = tracer_reader::read_pair("tracers_015_0.h5",
//                                                       "tracers_016_0.h5");
//   std::span<const float> x = pair.field(0, "xcoord");  // pair.entries() values
//
// Every field is read as single precision, whatever its stored type (or as
// double precision, or in its stored type: Options::values), from every
// layout and filter that the reader or the HDF5 library undoes. A
// file that is damaged or does not hold what is asked raises a ReadError
// that says why; the process is left as it was (no thread, descriptor,
// HDF5 object or buffer of the read remains). Reads from many threads are
// made one at a time: the HDF5 library under them is not thread-safe, and
// a host that calls the same HDF5 library from threads of its own takes
// turns with them through hdf5_lock(). A read works in a child of fork,
// whatever the parent read before, and stops when Options::stop asks. A
// crash inside the HDF5 library itself (a file damaged past its checks)
// can't be recovered: it ends the process with a report naming the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tracer_reader {

// The twelve fields of a tracer snapshot, in the order the program reads them.
const std::vector<std::string> &tracer_fields();

// What a read makes of every field's values.
enum class Values {
    Float32,  // single precision, whatever the stored type
    Float64,  // double precision
    // Each field in its stored numeric type in the machine's byte order:
    // integers of their size and sign (64-bit identifiers exact), floats of
    // 2, 4 or 8 bytes. A pair's two snapshots must store a field in one type
    // (else a ReadError); a series' snapshots may differ, each in its own.
    Stored,
};

// A field's values as they lie in memory: `entries` numbers of `dtype`, in
// numpy's notation ("<f4", "<f8", "<i8", "<u2", "<f2", "|i1"); of a
// dataset of two dimensions (N, k), `columns` = k values an entry, row
// after row (0: one dimension, one value an entry).
struct FieldValues {
    const void *data = nullptr;
    std::string dtype;
    uint64_t entries = 0;
    uint64_t columns = 0;
};

// Entries [start, stop) of a field.
struct Range {
    uint64_t start = 0, stop = 0;
};

struct Options {
    // The datasets of each file's root group to read, in this order; empty
    // means the twelve tracer fields. The first sets the entry count N. A
    // dataset of two dimensions (N, k) is N entries of k values each (its
    // rows; ranges take rows); other ranks are a ReadError.
    std::vector<std::string> fields;
    // At most this many entries a field (zero or less: every entry).
    int64_t read_limit = 0;
    // Where set, these entries of every field in place of the first N (and
    // read_limit takes no part): a field that does not hold them all, or a
    // start past the stop, is a ReadError.
    std::optional<Range> entries;
    // Single precision (as the program reads), double precision, or each
    // field's stored type.
    Values values = Values::Float32;
    // Worker threads; 0: as many as the CPUs the process may run on (or
    // OMP_NUM_THREADS where it is set).
    int threads = 0;
    // Once a stop is asked (std::stop_source::request_stop, from any
    // thread), the read ends at its next chunk or span of the fields the
    // reader reads itself (of a field the HDF5 library reads, when that
    // read ends) and throws ReadStopped. read_share does not take it.
    std::stop_token stop;
};

// Both snapshots' tables: N entries of every field, as Options::values says.
class Pair {
public:
    Pair(Pair &&) noexcept;
    Pair &operator=(Pair &&) noexcept;
    ~Pair();

    // N: the entries of every field (of a job's share, those of this rank).
    uint64_t entries() const;
    // The fields read, in order.
    const std::vector<std::string> &fields() const;
    // Field `name` of snapshot 0 (the first) or 1 (the second): N values, or
    // of an (N, k) dataset N * k, row after row. Throws std::out_of_range for
    // any other snapshot or a field not read. The span lives as long as the
    // Pair. Throws std::invalid_argument where the values are of another
    // type than single precision.
    std::span<const float> field(int snapshot, std::string_view name) const
    {
        return field_as<float>(snapshot, name);
    }
    // The same, as values of T (double, int64_t, ...: the type that
    // Options::values gave the field); std::invalid_argument where they are
    // of another.
    template <typename T>
    std::span<const T> field_as(int snapshot, std::string_view name) const
    {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
        const char kind = std::is_floating_point_v<T> ? 'f' : std::is_signed_v<T> ? 'i' : 'u';
        const FieldValues values = typed(snapshot, name, kind, sizeof(T));
        return {static_cast<const T *>(values.data),
                values.entries * (values.columns > 0 ? values.columns : 1)};
    }
    // The same, in whatever type it has (halves included).
    FieldValues values(int snapshot, std::string_view name) const;
    // Entry index of the first value of the tables: 0, the start of
    // Options::entries, or a job's share's start.
    uint64_t first_entry() const;

    struct Tables;  // the reader's own

private:
    friend struct PairMaker;
    explicit Pair(std::unique_ptr<Tables> tables);
    FieldValues typed(int snapshot, std::string_view name, char kind, size_t bytes) const;
    std::unique_ptr<Tables> tables_;
};

// One snapshot's tables: N entries of every field, as Options::values says.
class Snapshot {
public:
    Snapshot(Snapshot &&) noexcept;
    Snapshot &operator=(Snapshot &&) noexcept;
    ~Snapshot();

    // N: the entries of every field.
    uint64_t entries() const;
    // The fields read, in order.
    const std::vector<std::string> &fields() const;
    // Field `name`; throws std::out_of_range for a field not read. The span
    // lives as long as the Snapshot.
    std::span<const float> field(std::string_view name) const { return pair_.field(0, name); }
    template <typename T>
    std::span<const T> field_as(std::string_view name) const
    {
        return pair_.field_as<T>(0, name);
    }
    FieldValues values(std::string_view name) const { return pair_.values(0, name); }
    // Entry index of the first value: 0, or the start of Options::entries.
    uint64_t first_entry() const;

private:
    friend struct PairMaker;
    explicit Snapshot(Pair pair);
    Pair pair_;
};

// Why a read failed. what() is the sentence of the program's report, for
// example: Dataset "xcoord" in snapshot file "a.h5" holds 5 entries, fewer
// than the 10 to read.
class ReadError : public std::runtime_error {
public:
    ReadError(const std::string &sentence, std::string file, std::string field,
              std::string where, std::string account);

    // The snapshot file and the field the sentence names ("" where none).
    const std::string &file() const { return file_; }
    const std::string &field() const { return field_; }
    // Where in the reader's sources the failure was found ("pass/chunked_read.cpp,
    // function read_chunked(), line 12").
    const std::string &where() const { return where_; }
    // The account of what was read before the failure, as the program prints it.
    const std::string &account() const { return account_; }

private:
    std::string file_, field_, where_, account_;
};

// A read that stopped because Options::stop asked it to: no fault of the
// files. Everything of the read is released, as for a ReadError.
class ReadStopped : public std::runtime_error {
public:
    ReadStopped();
};

// Reads the first N entries of every field of both snapshots, N being the
// first field's length in `first` (or options.read_limit, where smaller).
// Throws ReadError, or ReadStopped.
Pair read_pair(const std::filesystem::path &first, const std::filesystem::path &second,
               const Options &options = {});

// Reads the first N entries of every field of one snapshot, as read_pair
// reads each of two. Throws ReadError, or ReadStopped.
Snapshot read_snapshot(const std::filesystem::path &path, const Options &options = {});

// The pairs of consecutive snapshots of a series: (paths[0], paths[1]),
// (paths[1], paths[2]), ..., each file read once; the second snapshot of a
// pair is the first of the next, the same tables. While the caller holds a
// pair, the snapshot after it is read on a thread of the library's own, at
// most one ahead (the memory of three snapshots). The first file fixes the
// entries of every other, as read_pair's first file fixes the second's.
//
//   tracer_reader::Series series({"s_040.h5", "s_041.h5", "s_042.h5"});
//   while (std::optional<tracer_reader::Pair> pair = series.next()) ...
class Series {
public:
    explicit Series(std::vector<std::filesystem::path> paths, const Options &options = {});
    Series(Series &&) noexcept;
    Series &operator=(Series &&) noexcept;
    // Stops the read ahead and waits for it: nothing of it is left.
    ~Series();

    // The next pair; none after the last (or after a failure). Throws the
    // ReadError (or ReadStopped) of the read of a snapshot that it needs, as
    // read_pair would throw it; the series ends there.
    std::optional<Pair> next();

    struct State;  // the library's own

private:
    std::unique_ptr<State> state_;
};

// What a snapshot holds, without reading its data: each dataset of the
// file (in its groups too, path "a/b" from the root group, which read_pair's
// fields may name) and the root group's attributes.
struct DatasetDescription {
    std::string path;
    std::vector<uint64_t> shape;
    // The stored type in numpy's notation ("<f4", ">i8", "|u1"), or its
    // class where numpy has none ("compound", "string", ...).
    std::string dtype;
    std::vector<uint64_t> chunks;      // the chunk's shape; empty where not chunked
    std::vector<std::string> filters;  // in the order the writer applied them
    // "reader": the reader undoes and converts it itself; "library": the
    // HDF5 library does; "none": no field read_pair reads (not numbers of
    // one or two dimensions).
    std::string read_by;
};

// A root-group attribute: its shape (empty: a single value) and values, as
// text, integers or floating point numbers; of other types, none.
struct AttributeDescription {
    std::string name;
    std::vector<uint64_t> shape;
    std::variant<std::monostate, std::string, std::vector<int64_t>, std::vector<uint64_t>,
                 std::vector<double>>
        value;
};

struct Description {
    std::vector<DatasetDescription> datasets;  // in path order
    std::vector<AttributeDescription> attrs;   // in name order
};

// Describes the snapshot at `path`. Throws ReadError where it can't be opened
// or its groups are damaged.
Description describe(const std::filesystem::path &path);

// The lock that a read holds from its start to its end, around every call
// it makes into the HDF5 library (the one of this process that the reader
// is linked with). A host that calls the same HDF5 library from threads of
// its own holds it around those calls, and so never calls HDF5 while a
// read does; it may hold it while it reads on the same thread:
//   { std::scoped_lock turn(tracer_reader::hdf5_lock()); H5Dread(...); }
std::recursive_mutex &hdf5_lock();

}  // namespace tracer_reader
