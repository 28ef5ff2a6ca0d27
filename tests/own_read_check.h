// Reading a pair as the program does, by its own read or the library's
// alone, and comparing the tables, for tests that set the reads' seams.
#pragma once

#include "common.h"
#include "read_input.h"
#include "snapshot_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct Read {
    std::string out;
    std::vector<unsigned char> tables[2];
    int own_fields;
};

inline Read read_pair(const ScratchDirectory &dir, int64_t read_limit)
{
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    Param.ReadLimit = read_limit;
    testing::internal::CaptureStdout();
    read_input();
    Read read{testing::internal::GetCapturedStdout(), {}, fields_read_by_the_program()};
    fs::current_path(previous);
    const size_t bytes = snapshot_share().count * 12 * sizeof(float);
    for (int s = 0; s < 2; s++) {
        const auto *table = reinterpret_cast<const unsigned char *>(snapshot_table(s));
        read.tables[s].assign(table, table + bytes);
    }
    return read;
}

// The first entry where two tables differ, or "".
inline std::string first_difference(const std::vector<unsigned char> &own,
                                    const std::vector<unsigned char> &library)
{
    if (own.size() != library.size())
        return "tables of " + std::to_string(own.size()) + " and " +
               std::to_string(library.size()) + " bytes";
    for (size_t at = 0; at < own.size(); at += sizeof(float))
        if (memcmp(&own[at], &library[at], sizeof(float)) != 0) {
            float a, b;
            memcpy(&a, &own[at], sizeof a);
            memcpy(&b, &library[at], sizeof b);
            return "entry " + std::to_string(at / sizeof(float)) + ": " + std::to_string(a) +
                   " where the library gives " + std::to_string(b);
        }
    return "";
}


// The pair in `dir` read by the program with 1 and 3 workers, each table
// equal to the library's read of it; `own_fields` read by the program itself.
inline void expect_the_librarys_tables(const ScratchDirectory &dir, int own_fields,
                                       const std::string &where)
{
    set_library_read_only(true);
    const Read library = read_pair(dir, -100);
    set_library_read_only(false);
    for (int threads : {1, 3}) {
        set_worker_threads(threads);
        const Read own = read_pair(dir, -100);
        EXPECT_EQ(own.own_fields, own_fields) << where << ", " << threads << " threads";
        EXPECT_EQ(own.out, library.out) << where;
        for (int s = 0; s < 2; s++)
            EXPECT_EQ(first_difference(own.tables[s], library.tables[s]), "")
                << where << ", table " << s << ", " << threads << " threads";
    }
}
