// What the library's sources share: a Pair's tables, and the one maker of
// Pairs from the reader's read.
#pragma once

#include <filesystem>

#include "hdf5_reader.h"
#include "tracer_reader/tracer_reader.h"

namespace tracer_reader {

struct Pair::Tables {
    PairTables read;
};

struct PairMaker {
    static PairRequest request(const std::filesystem::path &first,
                               const std::filesystem::path &second, const Options &options);
    // The read, its failure thrown as a ReadError (ReadStopped where it was
    // asked to stop).
    static Pair read(PairRequest request);
    // The reader's tables behind a Pair, for the Python module, which hands
    // each field's table to the array that owns it.
    static PairTables &tables_of(Pair &pair) { return pair.tables_->read; }
};

}  // namespace tracer_reader
