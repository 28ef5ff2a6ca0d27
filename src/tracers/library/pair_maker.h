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
    // The read, its failure thrown as a ReadError.
    static Pair read(PairRequest request);
};

}  // namespace tracer_reader
