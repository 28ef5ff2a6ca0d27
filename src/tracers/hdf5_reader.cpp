#include "hdf5_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <omp.h>

#include <hdf5.h>

#include "base/float_environment.h"
#include "base/hdf5_handle.h"
#include "base/read_failure.h"
#include "base/tracer_fields.h"
#include "checks/field_failure.h"
#include "checks/library_guard.h"
#include "checks/open_failure.h"
#include "checks/parameter_check.h"
#include "checks/storage_check.h"
#include "decode/chunk_filters.h"
#include "decode/stored_elements.h"
#include "format/superblock.h"
#include "job/job.h"
#include "pass/account.h"
#include "pass/file_pass.h"
#include "pass/read_room.h"
#include "pass/worker_team.h"
#include "snapshot_file.h"

OpenSnapshot::~OpenSnapshot()
{
    if (view.fd >= 0) {
        cold_.forget(view.fd);
        close(view.fd);
    }
    if (!job_closes_alone())
        file.release();
}

void OpenSnapshot::close_well()
{
    cold_.forget(view.fd);
    close(std::exchange(view.fd, -1));
    GUARDED("closing", view.name, nullptr, H5Fclose(file.release()));
}

// Opens a snapshot with the library and with a descriptor of the program's
// own, which also tells the size of the file as this rank sees it: every
// byte that the snapshot declares must be there. `in_host`: the read is a
// guest in a process that may write the file itself.
void open_snapshot(const char *file_name, bool in_host, OpenSnapshot &snapshot, bool alone)
{
    // What the program alone opens is a snapshot: a rank of a job opens the
    // file so first, since the MPI-IO driver goes on past reads that fail
    // (a damaged superblock that points past the file) where the program's
    // driver stops.
    const hid_t access = alone ? H5P_DEFAULT : job_file_access();
    Require(!in_host || !held_for_writing_here(file_name), "Can't open snapshot file \"%s\": %s",
            file_name, HELD_HERE_CAUSE);
    hid_t file = GUARDED("opening", file_name, nullptr,
                         H5Fopen(file_name, H5F_ACC_RDONLY, H5P_DEFAULT));
    if (file >= 0 && access != H5P_DEFAULT) {
        GUARDED("closing", file_name, nullptr, H5Fclose(file));
        file = GUARDED("opening", file_name, nullptr, H5Fopen(file_name, H5F_ACC_RDONLY, access));
    }
    if (file < 0) {
        char cause[512];
        open_failure_cause(file_name, cause, sizeof cause);
        fail(HERE, "Can't open snapshot file \"%s\": %s", file_name, cause);
    }
    snapshot.file = Handle(file, H5Fclose);
    snapshot.view.name = file_name;
    snapshot.view.file = file;

    const int fd = open(file_name, O_RDONLY | O_CLOEXEC);
    snapshot.view.fd = fd;
    struct stat status;
    Require(fd >= 0 && fstat(fd, &status) == 0, "Can't open snapshot file \"%s\": %s",
            file_name, strerror(errno));
    const auto bytes = static_cast<uint64_t>(status.st_size);
    // The library learns the end of the file once (in a job, from rank 0)
    // and reads what lies beyond this rank's end as zeros.
    int error = 0;
    const Superblock superblock = read_superblock(fd, bytes, &error);
    const uint64_t end = superblock.declared_end;
    Require(error == 0, "Can't read snapshot file \"%s\": %s", file_name, strerror(error));
    Require(end > 0, "Can't find the end of snapshot file \"%s\" in its superblock", file_name);
    Require(bytes >= end, "Snapshot file \"%s\" is truncated: the file has %" PRIu64
            " bytes, the snapshot declares %" PRIu64, file_name, bytes, end);
    H5O_info_t root;
    Require(H5Oget_info2(file, &root, H5O_INFO_BASIC) >= 0,
            "Can't get the root group of snapshot file \"%s\"", file_name);
    snapshot.view = {file_name, file, fd, bytes, end, static_cast<uint64_t>(superblock.offset),
                     root.fileno, superblock.offset_bytes, superblock.length_bytes};
}

namespace {

// Workers for the program's own read: as many as the CPUs this rank may run
// on, shared with the ranks of the job that run on the same ones, unless
// the caller or OMP_NUM_THREADS set them. In a job every rank asks at the
// same step.
int worker_threads(int asked)
{
    cpu_set_t cpus;
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int threads = job_threads(usable);
    if (asked > 0)
        threads = asked;
    else if (getenv("OMP_NUM_THREADS") != nullptr)
        threads = omp_get_max_threads();
    return std::max(threads, 1);
}

Handle open_dataset(const SnapshotFile &snapshot, const char *field)
{
    const char *file_name = snapshot.name;
    const hid_t dataset =
        GUARDED("opening", file_name, field, H5Dopen2(snapshot.file, field, H5P_DEFAULT));
    if (dataset < 0) {
        char cause[512];
        arm_library_guard(__func__, __FILE__, __LINE__, "opening", file_name, field);
        field_failure_cause(snapshot.file, bytes_of(snapshot), snapshot.number, field, cause,
                            sizeof cause);
        disarm_library_guard();
        fail(HERE, "Can't open dataset \"%s\" in snapshot file \"%s\": %s", field, file_name,
             cause);
    }
    return Handle(dataset, H5Dclose);
}

// Closes a dataset that was read, guarded.
void close_dataset(Handle &dataset, const char *file_name, const char *field)
{
    GUARDED("closing", file_name, field, H5Dclose(dataset.release()));
}

Handle dataset_space(hid_t dataset, const char *file_name, const char *field)
{
    Handle space(H5Dget_space(dataset), H5Sclose);
    Require(space.get() >= 0, "Can't get the extent of dataset \"%s\" in snapshot file \"%s\"",
            field, file_name);
    return space;
}

// Entries of a one-dimensional dataspace; any other rank fails the read,
// since the extent is read into a single dimension. Where `columns` is
// given, two dimensions are entries of so many values each (*columns; 0
// for one dimension).
uint64_t extent_of(hid_t space, const char *file_name, const char *field,
                   uint64_t *columns = nullptr)
{
    const int rank = H5Sget_simple_extent_ndims(space);
    Require(rank == 1 || (rank == 2 && columns != nullptr), "Dataset \"%s\" in snapshot file "
            "\"%s\" has rank %d, not %s", field, file_name, rank, columns ? "1 or 2" : "1");
    hsize_t extent[2] = {0, 0};
    Require(H5Sget_simple_extent_dims(space, extent, nullptr) == rank,
            "Can't get the extent of dataset \"%s\" in snapshot file \"%s\"", field, file_name);
    if (columns != nullptr)
        *columns = extent[1];
    Require(rank == 1 || extent[1] > 0, "Dataset \"%s\" in snapshot file \"%s\" holds no values "
            "an entry: its shape is (%" PRIu64 ", 0)", field, file_name, uint64_t{extent[0]});
    return extent[0];
}

// A field's shape as numpy writes it, its entries N.
std::string shape_text(uint64_t columns)
{
    return columns == 0 ? "(N,)" : "(N, " + std::to_string(columns) + ")";
}

// Where the program can read the dataset's bytes: none where it does not lie
// in the snapshot file itself (one reached through an external link lies in
// another file, which only the library follows).
std::optional<FieldBytes> bytes_in(const SnapshotFile &snapshot, hid_t dataset)
{
    H5O_info_t info;
    if (H5Oget_info2(dataset, &info, H5O_INFO_BASIC) < 0 || info.fileno != snapshot.number)
        return std::nullopt;
    return FieldBytes{bytes_of(snapshot), info.addr};
}

// Opens a field for reading its first n entries, after checking that it has
// them: the library itself would read a shorter dataset through the kept
// dataspace without complaint; where `columns` is given, of that shape (a
// count of values an entry, 0: one dimension). Tells how it is stored, and
// where the program can read its bytes.
Handle open_field(const SnapshotFile &snapshot, const char *field, uint64_t n, uint64_t first,
                  uint64_t count, const uint64_t *columns, StoredField *stored,
                  std::optional<FieldBytes> *bytes)
{
    const char *file_name = snapshot.name;
    Handle dataset = open_dataset(snapshot, field);

    uint64_t holds = 0;
    const uint64_t length = extent_of(dataset_space(dataset.get(), file_name, field).get(),
                                      file_name, field, columns ? &holds : nullptr);
    Require(columns == nullptr || holds == *columns, "Dataset \"%s\" in snapshot file \"%s\" is "
            "of shape %s, where the first snapshot's is %s", field, file_name,
            shape_text(holds).c_str(), shape_text(*columns).c_str());
    Require(length >= n,
            "Dataset \"%s\" in snapshot file \"%s\" holds %" PRIu64 " entries, fewer than the %"
            PRIu64 " to read", field, file_name, length, n);

    *bytes = bytes_in(snapshot, dataset.get());
    *stored = check_contents(dataset.get(), file_name, field, n, first, count,
                             bytes->has_value() ? &**bytes : nullptr, columns ? *columns : 0);
    return dataset;
}

// The entries [*start, stop) to read of fields whose first holds `length`:
// the first ones (at most read_limit), or the request's range, its
// negative bounds counted from the end; stop is returned. A range that
// lies outside the field fails the read with the reader's sentence.
uint64_t entries_to_read(const PairRequest &request, uint64_t length, const char *file_name,
                         const char *field, uint64_t *start)
{
    *start = 0;
    if (!request.ranged) {
        const int64_t limit = request.read_limit;
        return limit > 0 && static_cast<uint64_t>(limit) <= length ? static_cast<uint64_t>(limit)
                                                                   : length;
    }
    const auto bound = [length](int64_t at) {
        return at < 0 ? static_cast<int64_t>(length) + at : at;
    };
    const int64_t from = bound(request.range_start);
    const int64_t to = request.range_stop ? bound(*request.range_stop) : static_cast<int64_t>(length);
    Require(from >= 0 && to >= from,
            "Entries %" PRId64 " to %" PRId64 " of dataset \"%s\" in snapshot file \"%s\" are no "
            "range of its %" PRIu64 " entries", request.range_start,
            request.range_stop.value_or(static_cast<int64_t>(length)), field, file_name, length);
    Require(static_cast<uint64_t>(to) <= length,
            "Dataset \"%s\" in snapshot file \"%s\" holds %" PRIu64 " entries, fewer than the %"
            PRId64 " to read", field, file_name, length, to);
    *start = static_cast<uint64_t>(from);
    return static_cast<uint64_t>(to);
}

// Reads `count` entries from `first` on into `values`, in library reads of at
// most `cap` entries (one read when the share fits in one), through the kept
// file dataspace; of a field of two dimensions (`columns` values an entry),
// through its own.
void read_share(hid_t dataset, hid_t file_space, uint64_t first, uint64_t count, uint64_t cap,
                ValueType type, uint64_t columns, unsigned char *values, const char *file_name,
                const char *field)
{
    const Handle memory_type(memory_type_of(type), H5Tclose);
    Require(memory_type.get() >= 0, "Can't read dataset \"%s\" in snapshot file \"%s\"", field,
            file_name);
    const int rank = columns > 0 ? 2 : 1;
    Handle own_space;
    if (rank == 2 || file_space < 0) {
        own_space = dataset_space(dataset, file_name, field);
        file_space = own_space.get();
        cap = std::max<uint64_t>(1, cap / values_an_entry(columns));
    }
    uint64_t done = 0;
    do {
        const hsize_t start[2] = {first + done, 0};
        const hsize_t entries[2] = {std::min(cap, count - done), columns};
        const Handle memory_space(H5Screate_simple(rank, entries, nullptr), H5Sclose);
        Require(memory_space.get() >= 0 && H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start,
                                                               nullptr, entries, nullptr) >= 0,
                "Can't select %" PRIu64 " entries of dataset \"%s\" in snapshot file \"%s\"",
                uint64_t{entries[0]}, field, file_name);
        const herr_t status = GUARDED("reading", file_name, field,
                                      H5Dread(dataset, memory_type.get(), memory_space.get(),
                                              file_space, H5P_DEFAULT,
                                              values + done * values_an_entry(columns) *
                                                           type.bytes));
        Require(status >= 0, "Can't read dataset \"%s\" in snapshot file \"%s\"", field,
                file_name);
        done += entries[0];
    } while (done < count);
}

// Where the library reads a chunked field, it must be able to undo its
// filters: found before anything of it is read.
void check_library_filters(hid_t dataset, const char *file_name, const char *field)
{
    const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
    Require(properties.get() >= 0, "Can't get the filters of dataset \"%s\" in snapshot file "
            "\"%s\"", field, file_name);
    const std::string lacking = filter_the_library_lacks(properties.get());
    Require(lacking.empty(), "Dataset \"%s\" in snapshot file \"%s\" is compressed with %s",
            field, file_name, lacking.c_str());
}

// The library reads what lies past the end of a file as zeros: after a
// field's read, the file must still hold every byte that it declares. The
// program's own reads find a shorter file by themselves.
void check_still_whole(const SnapshotFile &snapshot, const char *field)
{
    struct stat status;
    Require(fstat(snapshot.fd, &status) == 0, "Can't read snapshot file \"%s\": %s",
            snapshot.name, strerror(errno));
    const auto bytes = static_cast<uint64_t>(status.st_size);
    Require(bytes >= snapshot.declared_end, "Snapshot file \"%s\" is truncated: the file has %"
            PRIu64 " bytes, the snapshot declares %" PRIu64 " (it shrank while dataset \"%s\" "
            "was read)", snapshot.name, bytes, snapshot.declared_end, field);
}

// The value type of a dataset read in its stored type.
ValueType stored_type_of(hid_t dataset, const char *file_name, const char *field)
{
    const Handle type(H5Dget_type(dataset), H5Tclose);
    Require(type.get() >= 0, "Can't get the element type of dataset \"%s\" in snapshot file "
            "\"%s\"", field, file_name);
    ValueType value;
    std::string why;
    Require(stored_value_type(type.get(), &value, &why), "Dataset \"%s\" in snapshot file \"%s\" "
            "%s", field, file_name, why.empty() ? "does not hold numbers" : why.c_str());
    return value;
}

// The type and the columns of each field's values in the tables, from the
// first file: the request's type, or where it asks for stored types, each
// field's own; where it takes fields of two dimensions, their values an
// entry (0: one dimension). A field that can't tell keeps single precision
// of one dimension: its read fails in its place, after the fields before
// it, as ever.
void shape_tables(const PairRequest &request, const SnapshotFile &snapshot, PairTables *tables)
{
    const std::vector<std::string> &names = tables->fields;
    tables->types.assign(names.size(), request.values == Values::Float64 ? FLOAT64 : FLOAT32);
    tables->columns.assign(names.size(), 0);
    if (request.values != Values::Stored && !request.two_dimensional)
        return;
    for (size_t j = 0; j < names.size(); j++) {
        const char *field = names[j].c_str();
        try {
            Handle dataset = open_dataset(snapshot, field);
            if (request.values == Values::Stored)
                tables->types[j] = stored_type_of(dataset.get(), snapshot.name, field);
            if (request.two_dimensional)
                extent_of(dataset_space(dataset.get(), snapshot.name, field).get(), snapshot.name,
                          field, &tables->columns[j]);
            close_dataset(dataset, snapshot.name, field);
        } catch (const ReadFailure &) {
            tables->types[j] = FLOAT32;
            tables->columns[j] = 0;
        }
    }
}

// What one read holds while it runs, beside the tables.
struct ReadState {
    const PairRequest &request;
    const std::vector<std::string> &names;
    const std::vector<ValueType> &types;  // of each field's values
    const std::vector<uint64_t> &columns;  // of each field: values an entry (0: one dimension)
    // Of the first field of the first file, where it has one dimension:
    // every library read's of a field of one dimension.
    hid_t file_space;
    uint64_t n, first, count;  // n: the end of the entries read, which every field holds
    uint64_t entries;          // the entries read, of every rank
    int threads;
    Account &account;
    ReadRoom &room;
    int own_fields = 0;
};

// Entries of `element_bytes` each (stored, or in memory where more) that
// one library read may move.
uint64_t read_cap(const ReadState &read, size_t element_bytes)
{
    const uint64_t job_bound = job_read_entries(element_bytes);
    const uint64_t cap = read.request.library_read_cap;
    return cap > 0 ? std::min(cap, job_bound) : job_bound;
}

// Reads this rank's share of the first n entries of every field, field j
// into `values`[j], in one pass of the workers: the program's own read where
// it can take the stored form, the library's otherwise. Then gives the
// file's account.
void read_fields(ReadState &read, const SnapshotFile &snapshot,
                 const std::vector<unsigned char *> &values)
{
    const PairRequest &request = read.request;
    const std::vector<ValueType> &types = read.types;
    const uint64_t count = read.count, first = read.first;
    uint64_t tracer_bytes = 0;  // the tables were allocated: no overflow
    for (size_t j = 0; j < types.size(); j++)
        tracer_bytes += types[j].bytes * values_an_entry(read.columns[j]);
    const int team = request.threads > 0 ? request.threads
                                         : workers_for(count * tracer_bytes, read.threads);
    FilePass pass(snapshot, read.names, read.n, first, count, values, types, read.columns, team,
                  request.span_entries, check_still_whole, read.account.echo(), read.room,
                  request.stop);
    pass.run([&] {
        for (size_t j = 0; j < read.names.size(); j++) {
            const char *field = read.names[j].c_str();
            pass.begin_field(static_cast<int>(j));

            StoredField stored;
            std::optional<FieldBytes> bytes;
            Handle dataset =
                open_field(snapshot, field, read.n, first, count,
                           request.two_dimensional ? &read.columns[j] : nullptr, &stored, &bytes);
            check_parameters(dataset.get(), stored, snapshot.name, field);
            // Read in their stored types, a pair's fields must agree in them:
            // a conversion to the first's type might not hold the values.
            if (request.values == Values::Stored) {
                const ValueType type = stored_type_of(dataset.get(), snapshot.name, field);
                Require(type == types[j], "Dataset \"%s\" in snapshot file \"%s\" stores values "
                        "of %s, where the first snapshot's are %s: a pair read in its stored "
                        "types must store each field in one", field, snapshot.name,
                        dtype_of(type).c_str(), dtype_of(types[j]).c_str());
            }
            OwnReadPlan plan = request.library_only || !bytes
                                   ? OwnReadPlan{}
                                   : plan_own_read(dataset.get(), stored, count, types[j]);
            plan.header = bytes ? bytes->header : 0;
            read.own_fields += plan.own;
            const size_t element_bytes = std::max<size_t>(stored.element_bytes, types[j].bytes);
            if (!plan.own && stored.layout == H5D_CHUNKED)
                check_library_filters(dataset.get(), snapshot.name, field);
            if (!plan.own && !plan.check_chunks)
                check_unfiltered_chunks(dataset.get(), stored, snapshot.name, field);
            // A plugin loaded for the field may have set modes of its own.
            use_default_float_environment();
            if (plan.own || plan.check_chunks)
                pass.read(dataset.get(), plan, std::move(stored));
            if (!plan.own)
                read_share(dataset.get(), read.file_space, first, count,
                           read_cap(read, element_bytes), types[j], read.columns[j], values[j],
                           snapshot.name, field);
            check_still_whole(snapshot, field);
            pass.end_field();
            close_dataset(dataset, snapshot.name, field);
        }
    });
    account_fields(read.account, read.names, values, types, read.columns, count, read.entries);
}

// The file and the field that a failure's sentence names.
void name_subjects(ReadFailure &failure, const PairRequest &request,
                   const std::vector<std::string> &names)
{
    const auto named = [&](const std::string &name) {
        return failure.sentence.find('"' + name + '"') != std::string::npos;
    };
    for (const std::string &file : {request.first, request.second})
        if (failure.file.empty() && named(file))
            failure.file = file;
    for (const std::string &field : names)
        if (failure.field.empty() && named(field))
            failure.field = field;
}

PairTables read_tables(const PairRequest &request, const std::vector<std::string> &names,
                       Account &account)
{
    const char *first_name = request.first.c_str(), *second_name = request.second.c_str();
    const int snapshots = request.second.empty() ? 1 : 2;
    if (snapshots == 2)
        account.add("Input files %s, %s, %" PRId64 "\n", first_name, second_name,
                    request.read_limit);
    else
        account.add("Input file %s, %" PRId64 "\n", first_name, request.read_limit);

    look_for_serial_plugins();
    ReadRoom room;  // outlives the files, whose descriptors its cold reads use
    OpenSnapshot first_file(room.cold);
    open_snapshot(first_name, request.in_host, first_file);

    // The first field of the first file fixes the entry count and the file
    // dataspace for every read of both files.
    const char *first_field = names[0].c_str();
    Handle dataset = open_dataset(first_file.view, first_field);
    const Handle file_space = dataset_space(dataset.get(), first_name, first_field);
    uint64_t first_columns = 0;
    const uint64_t length = extent_of(file_space.get(), first_name, first_field,
                                      request.two_dimensional ? &first_columns : nullptr);

    uint64_t start = 0;
    const uint64_t n = entries_to_read(request, length, first_name, first_field, &start);
    uint64_t first = 0, count = 0;
    if (request.share_ranks > 1)
        share_of(n - start, request.share_rank, request.share_ranks, &first, &count);
    else
        job_share(n - start, &first, &count);
    first += start;
    job_agree_on(first_name, first_field,
                 {first_file.view.bytes, first_file.view.declared_end, length});
    // A damaged extent must not size the tables.
    const std::optional<FieldBytes> bytes = bytes_in(first_file.view, dataset.get());
    check_contents(dataset.get(), first_name, first_field, n, first, count,
                   bytes ? &*bytes : nullptr, first_columns);
    close_dataset(dataset, first_name, first_field);
    account.add("Size of dataset = %" PRIu64 "\n", n - start);

    PairTables result;
    result.fields = names;
    result.first = first;
    result.count = count;
    shape_tables(request, first_file.view, &result);
    for (int s = 0; s < snapshots; s++)
        allocate_tables(count, result.types, result.columns, request.table_per_field,
                        &result.tables[s], &result.values[s]);
    if (request.sized)
        request.sized(count);

    ReadState read{request, names, result.types, result.columns,
                   first_columns == 0 ? file_space.get() : H5I_INVALID_HID, n, first, count, n - start,
                   worker_threads(request.threads), account, room};
    read_fields(read, first_file.view, result.values[0]);
    first_file.close_well();

    if (snapshots == 2) {
        OpenSnapshot second_file(room.cold);
        open_snapshot(second_name, request.in_host, second_file);
        job_agree_on(second_name, first_field,
                     {second_file.view.bytes, second_file.view.declared_end, 0});
        read_fields(read, second_file.view, result.values[1]);
        second_file.close_well();
    }

    result.account = account.text();
    result.own_fields = read.own_fields;
    return result;
}

}  // namespace

std::vector<std::string> tracer_field_names()
{
    std::vector<std::string> names;
    for (const TracerField &field : TRACER_FIELDS)
        names.emplace_back(field.Name);
    return names;
}

PairTables read_pair_tables(const PairRequest &request)
{
    // A child of fork whose thread ran a team before: the read, and its
    // team, go to a thread of their own, this one waiting.
    if (team_left_behind()) {
        std::packaged_task<PairTables()> read([&request] { return read_pair_tables(request); });
        std::future<PairTables> tables = read.get_future();
        std::thread(std::move(read)).join();
        return tables.get();
    }
    const std::vector<std::string> names =
        request.fields.empty() ? tracer_field_names() : request.fields;
    const LibraryGuardScope guard;
    // The caller's own, as it is again afterwards; the read's is the default.
    const FloatEnvironment caller;
    use_default_float_environment();
    Account account(request.echo);
    try {
        return read_tables(request, names, account);
    } catch (ReadFailure &failure) {
        name_subjects(failure, request, names);
        failure.account = account.text() + failure.owed.value_or("");
        throw;
    }
}
