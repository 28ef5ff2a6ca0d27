// The reader as a library: read_pair over the reader's read (hdf5_reader.h),
// its failure turned into a ReadError, the HDF5 library's own printing of
// errors silenced while it reads.
#include "tracer_reader/tracer_reader.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <hdf5.h>

#include "base/read_failure.h"
#include "hdf5_reader.h"
#include "library/pair_maker.h"

namespace tracer_reader {

const std::vector<std::string> &tracer_fields()
{
    // Made at the first call and kept until the process ends, so the reference handed out stays
    // valid.
    static const std::vector<std::string> names = tracer_field_names();
    return names;
}

Pair::Pair(std::unique_ptr<Tables> tables) : tables_(std::move(tables)) {}
// The moves and the destructor are defined here, where Tables is a complete type, as unique_ptr
// needs. A Pair moved from holds no tables: it may only be assigned to or destroyed.
Pair::Pair(Pair &&) noexcept = default;
Pair &Pair::operator=(Pair &&) noexcept = default;
Pair::~Pair() = default;

// The first part speaks for the whole pair: in one read both snapshots share its tables, and in a
// series every later read is held to the first one's entries.
uint64_t Pair::entries() const { return tables_->part[0]->count; }

uint64_t Pair::first_entry() const { return tables_->part[0]->first; }

const std::vector<std::string> &Pair::fields() const { return tables_->part[0]->fields; }

FieldValues Pair::values(int snapshot, std::string_view name) const
{
    // The second part is null where one snapshot was read; snapshot 1 is then out of range.
    const int snapshots = tables_->part[1] ? 2 : 1;
    if (snapshot < 0 || snapshot >= snapshots)
        throw std::out_of_range("snapshot " + std::to_string(snapshot) +
                                (snapshots == 2 ? ": a pair has 0 and 1" : ": one was read, 0"));
    // Snapshot 1 of a pair read at once is values[1] of the shared part; in a series' pair it is
    // values[0] of the second part. The index tells which.
    const PairTables &part = *tables_->part[snapshot];
    const std::vector<std::string> &names = part.fields;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        throw std::out_of_range("field \"" + std::string(name) + "\" was not read");
    const auto j = static_cast<size_t>(found - names.begin());
    return {part.values[tables_->index[snapshot]][j], dtype_of(part.types[j]), part.count,
            part.columns[j]};
}

FieldValues Pair::typed(int snapshot, std::string_view name, char kind, size_t bytes) const
{
    FieldValues values = this->values(snapshot, name);
    // The first character of the dtype is skipped and the rest must match exactly: kind 'f' with 4
    // bytes asks for "f4", so a field of "f8" throws instead of being taken for values of half the
    // size.
    if (values.dtype.substr(1) != std::string{kind} + std::to_string(bytes))
        throw std::invalid_argument("field \"" + std::string(name) + "\" holds values of " +
                                    values.dtype + ", not " + kind + std::to_string(bytes));
    return values;
}

Snapshot::Snapshot(Pair pair) : pair_(std::move(pair)) {}
Snapshot::Snapshot(Snapshot &&) noexcept = default;
Snapshot &Snapshot::operator=(Snapshot &&) noexcept = default;
Snapshot::~Snapshot() = default;

uint64_t Snapshot::entries() const { return pair_.entries(); }

uint64_t Snapshot::first_entry() const { return pair_.first_entry(); }

const std::vector<std::string> &Snapshot::fields() const { return pair_.fields(); }


ReadError::ReadError(const std::string &sentence, std::string file, std::string field,
                     std::string where, std::string account)
    : std::runtime_error(sentence), file_(std::move(file)), field_(std::move(field)),
      where_(std::move(where)), account_(std::move(account))
{
}

ReadStopped::ReadStopped() : std::runtime_error("the read was asked to stop") {}

// One read at a time in the process, and none while the host calls HDF5:
// the HDF5 library is not thread-safe, and a caller's threads (Python's,
// with the GIL released) may call at once.
std::recursive_mutex &hdf5_lock()
{
    // Recursive, so that a host thread that already holds the lock can start a read, which locks
    // it again, without waiting on itself.
    static std::recursive_mutex lock;
    return lock;
}

void throw_read_error(const ReadFailure &failure)
{
    // The place in the sources where the failure was found; failure.file is passed on apart from
    // it.
    const std::string where = std::string(failure.place.file) + ", function " +
                              failure.place.func + "(), line " + std::to_string(failure.place.line);
    throw ReadError(failure.sentence, failure.file, failure.field, where, failure.account);
}

PairTables PairMaker::read_tables(PairRequest request)
{
    // Capturing by reference is enough: the work runs on this thread and ends before as_a_read
    // returns.
    return as_a_read([&request] { return read_pair_tables(request); });
}

Pair PairMaker::read(PairRequest request)
{
    auto tables = std::make_unique<Pair::Tables>();
    auto read = std::make_shared<PairTables>(read_tables(std::move(request)));
    tables->part[0] = read;
    // No values for a second snapshot means that one was read: part[1] stays null, which is how
    // values() knows. Otherwise both parts share the one read's tables.
    if (!read->values[1].empty())
        tables->part[1] = read;
    return Pair(std::move(tables));
}

Pair PairMaker::pair_of(std::shared_ptr<PairTables> first, std::shared_ptr<PairTables> second)
{
    auto tables = std::make_unique<Pair::Tables>();
    tables->part[0] = std::move(first);
    tables->part[1] = std::move(second);
    // Each part comes from a read of one snapshot, whose values stand at 0; the default index of 1
    // would look in the slot for a second.
    tables->index[1] = 0;
    return Pair(std::move(tables));
}

PairRequest PairMaker::request(const std::filesystem::path &first,
                               const std::filesystem::path &second, const Options &options)
{
    PairRequest request;
    request.first = first.string();
    request.second = second.string();
    request.fields = options.fields;
    request.read_limit = options.read_limit;
    if (options.entries) {
        // Beyond INT64_MAX no file holds entries: the check then tells.
        const auto bound = [](uint64_t at) {
            // Capped before the cast, since a bound of 2^63 would otherwise turn into a negative
            // one.
            return static_cast<int64_t>(std::min<uint64_t>(at, INT64_MAX));
        };
        request.ranged = true;
        request.range_start = bound(options.entries->start);
        request.range_stop = bound(options.entries->stop);
    }
    request.values = options.values == Values::Float64  ? ::Values::Float64
                     : options.values == Values::Stored ? ::Values::Stored
                                                        : ::Values::Float32;
    request.two_dimensional = true;
    // A negative count is passed on as 0, just as if 0 had been asked for.
    request.threads = std::max(options.threads, 0);
    request.stop.token = options.stop;
    request.in_host = true;
    return request;
}

Pair read_pair(const std::filesystem::path &first, const std::filesystem::path &second,
               const Options &options)
{
    return PairMaker::read(PairMaker::request(first, second, options));
}

Snapshot read_snapshot(const std::filesystem::path &path, const Options &options)
{
    // The empty second path makes this a read of one snapshot, so the Pair inside the Snapshot has
    // only its first part.
    return PairMaker::snapshot(PairMaker::read(PairMaker::request(path, {}, options)));
}

}  // namespace tracer_reader
