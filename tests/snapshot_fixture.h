// Snapshot pairs with known values, written at test time, and a way to run
// the program on them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <hdf5.h>

#include "snapshot_writer.h"
#include "tracer_fields.h"

namespace fs = std::filesystem;

// Entry i of field j in snapshot s (0 or 1): whole numbers, exact in every
// stored type the tests use.
inline float known_value(int snapshot, int field, uint64_t i)
{
    return static_cast<float>(snapshot * 100000 + field * 1000 + static_cast<int64_t>(i));
}

struct SnapshotSpec {
    uint64_t entries = 10;
    hid_t file_type = H5T_IEEE_F32LE;
    Layout layout = Layout::Contiguous;
    uint64_t chunk_entries = 1 << 18;
    bool latest_format = false;
    bool reverse_order = false;  // create the datasets from the last field to the first
    std::string skip_field;      // leave this dataset out
};

inline void write_known_snapshot(const fs::path &path, int snapshot, const SnapshotSpec &spec)
{
    const hid_t file = create_snapshot(path, spec.latest_format);
    std::vector<float> values(spec.entries);
    for (int k = 0; k < N_TRACER_FIELDS; k++) {
        const int j = spec.reverse_order ? N_TRACER_FIELDS - 1 - k : k;
        if (spec.skip_field == TRACER_FIELDS[j].Name)
            continue;
        for (uint64_t i = 0; i < spec.entries; i++)
            values[i] = known_value(snapshot, j, i);
        write_dataset(file, TRACER_FIELDS[j].Name, spec.file_type, values.data(), spec.entries,
                      spec.layout, spec.chunk_entries);
    }
    H5Fclose(file);
}

// What the program prints for a pair read with n entries per field.
inline std::string expected_account(uint64_t n, int64_t read_limit)
{
    std::string text = "Input files tracers_015_0.h5, tracers_016_0.h5, " +
                       std::to_string(read_limit) + "\nSize of dataset = " + std::to_string(n) +
                       "\n";
    char line[128];
    for (int snapshot = 0; snapshot < 2; snapshot++)
        for (int j = 0; j < N_TRACER_FIELDS; j++) {
            text += std::to_string(j) + " " + TRACER_FIELDS[j].Name + "\n";
            if (n == 0) {
                text += "=====> no entries\n";
                continue;
            }
            snprintf(line, sizeof line, "=====> %e  ==  %e\n",
                     static_cast<double>(known_value(snapshot, j, 0)),
                     static_cast<double>(known_value(snapshot, j, n - 1)));
            text += line;
        }
    return text;
}

inline std::string file_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh directory of its own for each test, removed afterwards.
struct ScratchDirectory {
    fs::path path;
    ScratchDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "tracer-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~ScratchDirectory() { fs::remove_all(path); }
    fs::path operator/(const char *name) const { return path / name; }
};

struct RunResult {
    int status;
    std::string out, err;
};

// Runs `command` in `dir`, its output in files there. The status is the
// command's exit status; one that dies of a signal gives 128 + the signal (as
// the shell reports it), one that hangs is killed after a minute.
inline RunResult run_in(const ScratchDirectory &dir, const std::string &command)
{
    const std::string line = "cd '" + dir.path.string() + "' && timeout -s KILL 60 " + command +
                             " >stdout.txt 2>stderr.txt </dev/null";
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, file_text(dir / "stdout.txt"),
            file_text(dir / "stderr.txt")};
}

#ifdef TRACER_READER
inline RunResult run_program(const ScratchDirectory &dir)
{
    return run_in(dir, "'" TRACER_READER "'");
}
#endif
