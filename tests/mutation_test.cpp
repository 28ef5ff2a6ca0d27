// Damaged snapshots, made by seeded mutations of small valid pairs: every run
// ends in a complete account or in one located report, never in a signal, a
// hang or a changed file.
#include "damaged_files.h"
#include "snapshot_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Sample {
    const char *name;
    SnapshotSpec spec;
};

void PrintTo(const Sample &value, std::ostream *out) { *out << value.name; }

const Sample samples[] = {
    {"Contiguous", {.entries = 40}},
    {"ChunkedDeflated", {.entries = 40, .layout = Layout::Chunked, .chunk_entries = 16}},
    {"Compact", {.entries = 40, .layout = Layout::Compact}},
    {"Float64", {.entries = 40, .file_type = H5T_IEEE_F64LE}},
    {"LatestFormatChunked",
     {.entries = 40, .layout = Layout::Chunked, .chunk_entries = 8, .format = {.low_bound = H5F_LIBVER_LATEST}}},
    {"UserBlockChunked",
     {.entries = 40, .layout = Layout::Chunked, .chunk_entries = 16, .format = {.user_block = 1024}}},
    // Chunk indexes that the program maps itself: a B-tree of several
    // levels, and the extensible array of a dataset that may grow.
    {"DeepChunkTree",
     {.entries = 200, .layout = Layout::Chunked, .chunk_entries = 4, .format = {.chunk_index_k = 2}}},
    {"ExtensibleArray",
     {.entries = 200, .layout = Layout::Chunked, .chunk_entries = 4, .extensible = true,
      .format = {.low_bound = H5F_LIBVER_LATEST}}},
    // Packing filters and a codec the program undoes alone, whose
    // parameters and headers it reads itself.
    {"ScaleOffsetFloats",
     {.entries = 40, .layout = Layout::Chunked, .chunk_entries = 16, .filters = ChunkFilters::ScaleOffset}},
    {"ScaleOffsetIntegers",
     {.entries = 40, .file_type = H5T_STD_I32BE, .layout = Layout::Chunked, .chunk_entries = 16,
      .filters = ChunkFilters::ScaleOffset}},
    {"NbitIntegers",
     {.entries = 40, .file_type = H5T_STD_I64LE, .layout = Layout::Chunked, .chunk_entries = 16,
      .filters = ChunkFilters::Nbit}},
    {"Zstandard",
     {.entries = 40, .layout = Layout::Chunked, .chunk_entries = 16, .filters = ChunkFilters::ShuffleZstd}},
};

using Bytes = std::string;

// Where in the file the superblock and the object headers of the root group
// and of every field lie: where metadata edits do the most damage. The
// library counts addresses from the superblock, after the user block.
std::vector<size_t> object_headers(const fs::path &path, size_t user_block)
{
    std::vector<size_t> addresses = {user_block, user_block + object_header(path, "/")};
    for (const TracerField &field : TRACER_FIELDS)
        addresses.push_back(user_block + object_header(path, field.Name));
    return addresses;
}

// One mutation of `bytes`, described in `what` so that a failure can be replayed.
void mutate(Bytes &bytes, const std::vector<size_t> &headers, std::mt19937_64 &random,
            std::string &what)
{
    auto below = [&](size_t bound) { return static_cast<size_t>(random() % std::max<size_t>(bound, 1)); };
    const size_t size = bytes.size();
    char line[160];
    switch (below(7)) {
    case 0: {  // a few bit flips anywhere
        const size_t flips = 1 + below(4);
        for (size_t k = 0; k < flips; k++) {
            const size_t at = below(size);
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
            snprintf(line, sizeof line, "flip@%zu ", at);
            what += line;
        }
        break;
    }
    case 1: {  // a run of random bytes
        const size_t at = below(size), length = std::min(1 + below(16), size - at);
        for (size_t k = 0; k < length; k++)
            bytes[at + k] = static_cast<char>(random());
        snprintf(line, sizeof line, "run@%zu+%zu", at, length);
        what += line;
        break;
    }
    case 2: {  // cut short, as by a writer that stopped
        const size_t length = below(size);
        bytes.resize(length);
        snprintf(line, sizeof line, "truncate@%zu", length);
        what += line;
        break;
    }
    case 3: {  // a block copied over another place
        const size_t length = 8 + below(57);
        const size_t from = below(size - length), to = below(size - length);
        memmove(&bytes[to], &bytes[from], length);
        snprintf(line, sizeof line, "splice %zu->%zu+%zu", from, to, length);
        what += line;
        break;
    }
    case 4: {  // a field of a chunk index's structure set to a telling value
        static constexpr const char *signatures[] = {"TREE", "FAHD", "FADB", "EAHD", "EAIB",
                                                     "EASB", "EADB"};
        const char *signature = signatures[below(std::size(signatures))];
        std::vector<size_t> found;
        for (size_t at = bytes.find(signature); at != Bytes::npos; at = bytes.find(signature, at + 1))
            found.push_back(at);
        if (!found.empty()) {
            static constexpr uint64_t values[] = {0, 1, 0xff, 0xffff, UINT64_MAX, 1ull << 40};
            const size_t at = std::min(found[below(found.size())] + 4 + below(60), size - 1);
            const uint64_t value = values[below(std::size(values))];
            const size_t width = std::min<size_t>(size_t{1} << below(4), size - at);
            memcpy(&bytes[at], &value, width);
            snprintf(line, sizeof line, "%s field@%zu width %zu to %#llx", signature, at, width,
                     static_cast<unsigned long long>(value));
            what += line;
            break;
        }
        [[fallthrough]];
    }
    case 5: {  // a chunk dimension in a layout message (version 3, chunked) raised
        const size_t at = bytes.find(std::string("\x03\x02\x02", 3), headers[below(headers.size())]);
        if (at != Bytes::npos && at + 15 <= size) {
            uint32_t entries = 0;
            memcpy(&entries, &bytes[at + 11], 4);
            entries += 1 + static_cast<uint32_t>(below(65536));
            memcpy(&bytes[at + 11], &entries, 4);
            snprintf(line, sizeof line, "chunk dimension@%zu to %u", at + 11, entries);
            what += line;
            break;
        }
        [[fallthrough]];
    }
    default: {  // a metadata field near an object header set to a telling value
        static constexpr uint64_t values[] = {0, 1, 2, 0xff, 0xffff, 0xffffffff, 0x7fffffff,
                                              0x10000, UINT64_MAX, 1ull << 40};
        const size_t at = std::min(headers[below(headers.size())] + below(320), size - 1);
        const uint64_t value = values[below(std::size(values))];
        const size_t width = std::min<size_t>(size_t{1} << below(4), size - at);
        memcpy(&bytes[at], &value, width);
        snprintf(line, sizeof line, "set@%zu width %zu to %#llx", at, width,
                 static_cast<unsigned long long>(value));
        what += line;
        break;
    }
    }
}

bool complete_account(const std::string &out)
{
    size_t value_lines = 0;
    for (size_t at = out.find("=====>"); at != std::string::npos; at = out.find("=====>", at + 1))
        value_lines++;
    return value_lines == 2 * N_TRACER_FIELDS && out.ends_with("\n23.000000\n");
}

bool one_located_report(const std::string &err, const std::string &out)
{
    const std::string header = "\nERROR Task 0: In file ";
    const size_t at = err.find(header);
    return at != std::string::npos && err.find(header, at + 1) == std::string::npos &&
           err.find("\n\n\t", at) != std::string::npos && out.find("23.000000") == std::string::npos;
}

// The last located report of a run, from its header to the blank line that
// ends it: a job's launcher may write after it.
std::string last_report(const std::string &err)
{
    const size_t at = err.rfind("\nERROR Task ");
    if (at == std::string::npos)
        return "";
    const size_t end = err.find("\n\n", err.find("\n\n\t", at) + 3);
    return err.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The MPI program started alone, a job of one task: it reads the files
// through MPI-IO, yet must come to the serial program's verdict.
RunResult run_job_of_one(const ScratchDirectory &dir)
{
    return run_in(dir, "env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 '"
                  TRACER_READER_MPI "'");
}

int mutants_per_sample()
{
    const char *count = getenv("TRACER_MUTANTS");  // raise it for a longer campaign
    return count ? atoi(count) : 200;
}

class Mutation : public testing::TestWithParam<Sample> {};

TEST_P(Mutation, EveryRunEndsInAnAccountOrOneLocatedReport)
{
    ScratchDirectory pristine;
    write_known_snapshot(pristine / FIRST_SNAPSHOT, 0, GetParam().spec);
    write_known_snapshot(pristine / SECOND_SNAPSHOT, 1, GetParam().spec);
    const Bytes originals[2] = {file_text(pristine / FIRST_SNAPSHOT),
                                file_text(pristine / SECOND_SNAPSHOT)};
    const size_t user_block = GetParam().spec.format.user_block;
    const std::vector<size_t> headers[2] = {object_headers(pristine / FIRST_SNAPSHOT, user_block),
                                            object_headers(pristine / SECOND_SNAPSHOT, user_block)};
    const char *names[2] = {FIRST_SNAPSHOT, SECOND_SNAPSHOT};

    std::seed_seq seed(GetParam().name, GetParam().name + strlen(GetParam().name));
    std::mt19937_64 random(seed);
    int reports = 0;
    const int mutants = mutants_per_sample();
    for (int mutant = 0; mutant < mutants; mutant++) {
        ScratchDirectory dir;
        Bytes files[2] = {originals[0], originals[1]};
        const int target = static_cast<int>(random() % 2);
        std::string what = std::string(names[target]) + ": ";
        mutate(files[target], headers[target], random, what);
        for (int k = 0; k < 2; k++)
            std::ofstream(dir / names[k], std::ios::binary) << files[k];

        const RunResult run = run_program(dir);

        SCOPED_TRACE("mutant " + std::to_string(mutant) + ", " + what);
        ASSERT_TRUE(run.status == 0 || run.status == 1)
            << "status " << run.status << "\n" << run.out << run.err;
        if (run.status == 0)
            EXPECT_TRUE(complete_account(run.out)) << run.out << run.err;
        else
            EXPECT_TRUE(one_located_report(run.err, run.out)) << run.out << run.err;
        reports += run.status;
        if (mutant % 10 == 0) {
            const RunResult job = run_job_of_one(dir);
            EXPECT_EQ(job.status == 0, run.status == 0) << job.out << job.err;
            EXPECT_EQ(job.out, run.out);
            EXPECT_EQ(last_report(job.err), last_report(run.err)) << job.err;
        }
        for (int k = 0; k < 2; k++)
            ASSERT_EQ(file_text(dir / names[k]), files[k]) << names[k] << " was changed";
        if (getenv("TRACER_MUTANTS_LOG") && run.err.find("crashed") != std::string::npos)
            printf("crash guarded, mutant %d, %s\n", mutant, what.c_str());
        if (getenv("TRACER_MUTANTS_LOG") && run.err.find("AddressSanitizer") != std::string::npos)
            printf("sanitizer report, mutant %d, %s\n", mutant, what.c_str());
    }
    printf("%d mutants, %d ended in a report\n", mutants, reports);
}

INSTANTIATE_TEST_SUITE_P(Samples, Mutation, testing::ValuesIn(samples),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
