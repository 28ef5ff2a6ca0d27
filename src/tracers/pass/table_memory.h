// The memory of a read's tables: each field's values after the one before,
// each on a multiple of its value size, on huge pages where large.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/value_type.h"

struct FreeTable {
    void operator()(unsigned char *table) const { free(table); }
};
using Table = std::unique_ptr<unsigned char[], FreeTable>;

// A snapshot's tables for fields of `types` and `columns` (values an entry;
// 0: one) of n tracers each, one of every field or (`per_field`) one a
// field, and where each field's values lie in them. Fails the read where
// they can't be had.
void allocate_tables(uint64_t n, const std::vector<ValueType> &types,
                     const std::vector<uint64_t> &columns, bool per_field,
                     std::vector<Table> *tables, std::vector<unsigned char *> *values);
