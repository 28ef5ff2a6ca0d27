// Snapshot pairs with known values, written at test time, and a way to run
// the program on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hdf5.h>

#include "base/tracer_fields.h"
#include "snapshot_writer.h"

namespace fs = std::filesystem;

// The twelve fields as a user knows them, in their order: spelt out here, not
// taken from the program's own table, so that a misspelt or swapped name there
// shows in every account the tests expect.
constexpr const char *FIELD_NAMES[12] = {
    "xcoord", "ycoord", "zcoord", "xvelocity", "yvelocity", "zvelocity",
    "density", "temperature", "mach", "B", "div_v", "rot_v",
};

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
    ChunkFilters filters = ChunkFilters::ShuffleDeflate;  // chunked
    bool extensible = false; // chunked: chunks of exactly chunk_entries, even past the extent
    FileFormat format;
    bool reverse_order = false;  // create the datasets from the last field to the first
    std::string skip_field;      // leave this dataset out
};

inline void write_known_snapshot(const fs::path &path, int snapshot, const SnapshotSpec &spec)
{
    const hid_t file = create_snapshot(path, spec.format);
    std::vector<float> values(spec.entries);
    for (int k = 0; k < N_TRACER_FIELDS; k++) {
        const int j = spec.reverse_order ? N_TRACER_FIELDS - 1 - k : k;
        if (spec.skip_field == FIELD_NAMES[j])
            continue;
        for (uint64_t i = 0; i < spec.entries; i++)
            values[i] = known_value(snapshot, j, i);
        write_dataset(file, FIELD_NAMES[j], spec.file_type, values.data(), spec.entries,
                      spec.layout, spec.chunk_entries, spec.filters, spec.extensible);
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
            text += std::to_string(j) + " " + FIELD_NAMES[j] + "\n";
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

using ExpectedValue = std::function<float(int snapshot, int field, uint64_t entry)>;

// Checks every entry of both tables of a share (`count` entries from `first`
// on, field j at entry j * count) against the values written; returns the
// first that differs, or "" when all hold.
inline std::string table_mismatch(const float *const tables[2], uint64_t first, uint64_t count,
                                  const ExpectedValue &expected = known_value)
{
    for (int snapshot = 0; snapshot < 2; snapshot++)
        for (int j = 0; j < 12; j++)
            for (uint64_t i = 0; i < count; i++) {
                const float want = expected(snapshot, j, first + i);
                const float got = tables[snapshot][j * count + i];
                if (got != want)
                    return "table " + std::to_string(snapshot) + ", field " + FIELD_NAMES[j] +
                           ", entry " + std::to_string(first + i) + ": " + std::to_string(got) +
                           " where the file stores " + std::to_string(want);
            }
    return "";
}

// Caps this process's address space at what it holds now and `more` bytes.
inline void cap_address_space(rlim_t more)
{
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1)
        abort();
    fclose(statm);
    const rlim_t held = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const struct rlimit cap = {held + more, held + more};
    setrlimit(RLIMIT_AS, &cap);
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
    // An MPI job's daemon may still be removing its session files in it
    // (run_in): what vanishes meanwhile is asked again, a while at most.
    ~ScratchDirectory()
    {
        std::error_code error;
        for (int tries = 0; tries < 100 && fs::exists(path, error); tries++) {
            fs::remove_all(path, error);
            if (error)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    fs::path operator/(const char *name) const { return path / name; }
};

// Both snapshots in `dir` written out and evicted from the page cache, as
// if the machine had not read them since it started.
inline void evict(const ScratchDirectory &dir)
{
    for (const char *name : {FIRST_SNAPSHOT, SECOND_SNAPSHOT}) {
        const int fd = open((dir / name).c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

struct RunResult {
    int status;
    std::string out, err;
};

// Runs `command` in `dir`, its output in files there. The status is the
// command's exit status; one that dies of a signal gives 128 + the signal (as
// the shell reports it), one that hangs is killed after a minute.
// Standard output goes to `out`, a path as the shell takes it.
inline RunResult run_in(const ScratchDirectory &dir, const std::string &command,
                        const std::string &out = "stdout.txt")
{
    // An MPI job's session files in the test's own directory: Open MPI's
    // shared one in /tmp is made and removed by every job, and a job that
    // starts while another one's ends can find it gone.
    const std::string line = "cd '" + dir.path.string() + "' && OMPI_MCA_orte_tmpdir_base='" +
                             dir.path.string() + "' timeout -s KILL 60 " + command + " >" + out +
                             " 2>stderr.txt </dev/null";
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, file_text(dir / "stdout.txt"),
            file_text(dir / "stderr.txt")};
}

#ifdef TRACER_READER
inline RunResult run_program(const ScratchDirectory &dir, const std::string &out = "stdout.txt")
{
    return run_in(dir, "'" TRACER_READER "'", out);
}
#endif
