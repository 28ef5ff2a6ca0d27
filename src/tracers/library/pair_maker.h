// What the library's sources share: a Pair's tables, and the one maker of
// Pairs from the reader's read.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include <hdf5.h>

#include "base/read_failure.h"
#include "hdf5_reader.h"
#include "tracer_reader/tracer_reader.h"

namespace tracer_reader {

// The HDF5 library's printing of its error stack, off while it lives: a
// failure is the caller's to tell.
class QuietLibrary {
public:
    QuietLibrary()
    {
        H5Eget_auto2(H5E_DEFAULT, &print_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietLibrary() { H5Eset_auto2(H5E_DEFAULT, print_, data_); }
    QuietLibrary(const QuietLibrary &) = delete;
    QuietLibrary &operator=(const QuietLibrary &) = delete;

private:
    H5E_auto2_t print_ = nullptr;
    void *data_ = nullptr;
};

// The reader's failure as the library's ReadError.
[[noreturn]] void throw_read_error(const ReadFailure &failure);

// Runs `work` (a read of the reader's) as the library runs a read: one at a
// time, in turn with the host's calls into HDF5, the library's error
// printing quiet; its failure a ReadError, its stop ReadStopped.
template <typename Work>
auto as_a_read(Work work) -> decltype(work())
{
    const std::scoped_lock turn(hdf5_lock());
    const QuietLibrary quiet;
    try {
        return work();
    } catch (const ::ReadStopped &) {
        throw ReadStopped();
    } catch (const ReadFailure &failure) {
        throw_read_error(failure);
    }
}

// A pair's two snapshots: the parts that hold them, snapshot s as snapshot
// index[s] of part[s]. read_pair's one read holds both (one part twice); a
// series' pairs hold one snapshot a part, each shared with the pair beside.
struct Pair::Tables {
    std::shared_ptr<PairTables> part[2];
    int index[2] = {0, 1};
};

struct PairMaker {
    // A request for the pair, or, where `second` is empty, the one snapshot.
    static PairRequest request(const std::filesystem::path &first,
                               const std::filesystem::path &second, const Options &options);
    // The read, its failure thrown as a ReadError (ReadStopped where it was
    // asked to stop).
    static Pair read(PairRequest request);
    // The reader's tables behind a Pair, for the Python module, which hands
    // each field's table to the array that owns it.
    static PairTables &tables_of(Pair &pair) { return *pair.tables_->part[0]; }
    // The read's tables alone (of one snapshot, where the request names one).
    static PairTables read_tables(PairRequest request);
    // A pair of two snapshots read apart, each kept as long as a pair holds it.
    static Pair pair_of(std::shared_ptr<PairTables> first, std::shared_ptr<PairTables> second);
    static Snapshot snapshot(Pair pair) { return Snapshot(std::move(pair)); }
};

}  // namespace tracer_reader
