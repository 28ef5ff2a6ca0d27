// Writes a pair of sample tracer snapshots: tracers drifting through a
// periodic box, the second snapshot one step on from the first.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "snapshot_writer.h"
#include "tracer_fields.h"

namespace {

constexpr float BOX = 100.0f;      // box side, Mpc/h
constexpr float TIME_STEP = 0.01f;  // between the snapshots, in box units per km/s

struct Options {
    uint64_t tracers = 100000;
    std::string directory = ".";
    bool double_precision = false;
    Layout layout = Layout::Contiguous;
    uint64_t chunk_entries = 1 << 18;
};

[[noreturn]] void usage(const std::string &problem)
{
    fprintf(stderr,
            "make_snapshots: %s\n"
            "usage: make_snapshots [--tracers N] [--dir DIR] [--type float32|float64]\n"
            "                      [--layout contiguous|chunked] [--chunk-entries N]\n",
            problem.c_str());
    exit(2);
}

uint64_t parse_count(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE ||
        value > (1ull << 40))
        usage(std::string("not a tracer count (0 to 2^40): ") + text);
    return value;
}

// A chunk holds less than 4 GiB, the library's bound, even of 64-bit values.
uint64_t parse_chunk_entries(const char *text)
{
    const uint64_t entries = parse_count(text);
    if (entries == 0 || entries > (1u << 28))
        usage(std::string("not a chunk size (1 to 2^28 entries): ") + text);
    return entries;
}

Options parse_options(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h")
            usage("writes tracers_015_0.h5 and tracers_016_0.h5");
        if (i + 1 >= argc)
            usage("missing value for " + option);
        const char *value = argv[++i];
        if (option == "--tracers")
            options.tracers = parse_count(value);
        else if (option == "--dir")
            options.directory = value;
        else if (option == "--type" && strcmp(value, "float32") == 0)
            options.double_precision = false;
        else if (option == "--type" && strcmp(value, "float64") == 0)
            options.double_precision = true;
        else if (option == "--layout" && strcmp(value, "contiguous") == 0)
            options.layout = Layout::Contiguous;
        else if (option == "--layout" && strcmp(value, "chunked") == 0)
            options.layout = Layout::Chunked;
        else if (option == "--chunk-entries")
            options.chunk_entries = parse_chunk_entries(value);

        else
            usage("unknown option or value: " + option + " " + value);
    }
    return options;
}

// Field j of tracer i lives at fields[j * n + i], as the reader lays it out.
std::vector<float> first_snapshot(uint64_t n, std::mt19937_64 &random)
{
    std::vector<float> fields(N_TRACER_FIELDS * n);
    std::uniform_real_distribution<float> position(0.0f, BOX);
    std::normal_distribution<float> velocity(0.0f, 300.0f), gradient(0.0f, 1.0f);
    std::lognormal_distribution<float> density(0.0f, 1.5f), temperature(std::log(1e4f), 1.0f),
        field_strength(std::log(1e-6f), 0.5f);
    for (uint64_t i = 0; i < n; i++) {
        float *tracer = fields.data() + i;
        for (int axis = 0; axis < 3; axis++) {
            tracer[axis * n] = position(random);
            tracer[(3 + axis) * n] = velocity(random);
        }
        tracer[6 * n] = density(random);
        tracer[7 * n] = temperature(random);
        tracer[8 * n] = std::fabs(gradient(random)) * 2.0f;
        tracer[9 * n] = field_strength(random);
        tracer[10 * n] = gradient(random);
        tracer[11 * n] = std::fabs(gradient(random));
    }
    return fields;
}

// One step on: positions drift with their velocities, the rest evolves a little.
void step_on(std::vector<float> &fields, uint64_t n, std::mt19937_64 &random)
{
    std::normal_distribution<float> change(0.0f, 0.05f);
    for (uint64_t i = 0; i < n; i++) {
        float *tracer = fields.data() + i;
        for (int axis = 0; axis < 3; axis++) {
            const float moved = tracer[axis * n] + tracer[(3 + axis) * n] * TIME_STEP * 1e-3f;
            tracer[axis * n] = moved - BOX * std::floor(moved / BOX);
            tracer[(3 + axis) * n] *= 1.0f + change(random);
        }
        for (int j = 6; j < N_TRACER_FIELDS; j++)
            tracer[j * n] *= std::exp(change(random));
    }
}

void write_snapshot(const std::string &path, const std::vector<float> &fields, uint64_t n,
                    const Options &options)
{
    const hid_t file_type = options.double_precision ? H5T_IEEE_F64LE : H5T_IEEE_F32LE;
    const hid_t file = create_snapshot(path);
    for (int j = 0; j < N_TRACER_FIELDS; j++)
        write_dataset(file, TRACER_FIELDS[j].Name, file_type, fields.data() + j * n, n,
                      options.layout, options.chunk_entries);
    require(H5Fclose(file) >= 0, "can't close " + path);
}

}  // namespace

int main(int argc, char **argv)
{
    const Options options = parse_options(argc, argv);
    const uint64_t n = options.tracers;

    std::mt19937_64 random(20261220);
    std::vector<float> fields = first_snapshot(n, random);
    write_snapshot(options.directory + "/" + FIRST_SNAPSHOT, fields, n, options);
    step_on(fields, n, random);
    write_snapshot(options.directory + "/" + SECOND_SNAPSHOT, fields, n, options);

    printf("Wrote %s and %s in %s: %" PRIu64 " tracers, %d fields, %s, %s\n", FIRST_SNAPSHOT,
           SECOND_SNAPSHOT, options.directory.c_str(), n, N_TRACER_FIELDS,
           options.double_precision ? "float64" : "float32",
           options.layout == Layout::Chunked ? "chunked and compressed" : "contiguous");
    return 0;
}
