// Writes sample tracer snapshots: tracers drifting through a periodic box,
// each snapshot one step on from the one before; a pair, or a series.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/tracer_fields.h"
#include "snapshot_writer.h"

namespace {

// first_snapshot draws coordinates from 0 to this side and step_on wraps them by it, so both have
// to use the same value.
constexpr float BOX = 100.0f;      // box side, Mpc/h
constexpr float TIME_STEP = 0.01f;  // between the snapshots, in box units per km/s

// The stored types a pair may take, by name.
enum class StoredType { Float32, Float64, Float64BigEndian, Float16, Int32, Int32BigEndian,
                        Float32Mantissa16 };

// A value of an option, by its name on the command line.
template <typename Value>
struct Named {
    const char *name;
    Value value;
};

// Options keeps an index into this table, so one number gives both the type write_snapshot stores
// and the name main prints. Entry 0 is the default: a new first entry would change what a run
// without --type writes.
constexpr Named<StoredType> TYPES[] = {{"float32", StoredType::Float32},
                                       {"float64", StoredType::Float64},
                                       {"float64be", StoredType::Float64BigEndian},
                                       {"float16", StoredType::Float16},
                                       {"int32", StoredType::Int32},
                                       {"int32be", StoredType::Int32BigEndian},
                                       {"float32m16", StoredType::Float32Mantissa16}};

// Entry 0 is the default here too. A new filter also needs a branch in set_filters, where a value
// that matches none leaves the chunks unfiltered.
constexpr Named<ChunkFilters> FILTERS[] = {
    {"shuffle-deflate", ChunkFilters::ShuffleDeflate},
    {"none", ChunkFilters::None},
    {"lzf", ChunkFilters::Lzf},
    {"shuffle-lzf", ChunkFilters::ShuffleLzf},
    {"shuffle-deflate-fletcher32", ChunkFilters::ShuffleDeflateFletcher},
    {"nbit", ChunkFilters::Nbit},
    {"scaleoffset", ChunkFilters::ScaleOffset},
    {"shuffle-lz4", ChunkFilters::ShuffleLz4},
    {"bzip2", ChunkFilters::Bzip2},
    {"shuffle-zstd", ChunkFilters::ShuffleZstd}};

struct Options {
    uint64_t tracers = 100000;
    std::string directory = ".";
    int type = 0;  // in TYPES
    Layout layout = Layout::Contiguous;
    uint64_t chunk_entries = 1 << 18;
    int filters = 0;  // in FILTERS
    int first_snapshot = 15, last_snapshot = 16;  // tracers_FFF_0.h5 to tracers_LLL_0.h5
    bool ids = false;  // a 64-bit identifier of each tracer ("ids"), beyond float's reach
    bool vectors = false;  // positions and velocities as (N, 3) datasets ("pos", "vel") too
};

// The name it is installed under, which its messages use.
constexpr const char *PROGRAM = "make_tracer_snapshots";

void print_usage(FILE *to)
{
    fprintf(to,
            "usage: %s [--tracers N] [--dir DIR] [--type TYPE]\n"
            "                             [--layout contiguous|chunked] [--chunk-entries N]\n"
            "                             [--filters FILTERS] [--snapshots FIRST:LAST] [--ids]\n"
            "                             [--vectors]\n"
            "Writes a pair of sample tracer snapshots, tracers_015_0.h5 and tracers_016_0.h5.\n"
            "  --tracers N        tracers in each snapshot (default 100000)\n"
            "  --dir DIR          an existing directory to write them in (default .)\n"
            "  --type TYPE        float32, float64, float64be, float16, int32, int32be or\n"
            "                     float32m16 (default float32); integers hold the values'\n"
            "                     whole parts, float32m16 a float's exponent and a mantissa\n"
            "                     of 16 bits\n"
            "  --layout LAYOUT    contiguous or chunked (default contiguous)\n"
            "  --chunk-entries N  chunked only: entries a chunk (default 262144)\n"
            "  --filters FILTERS  chunked only: shuffle-deflate, none, lzf, shuffle-lzf,\n"
            "                     shuffle-deflate-fletcher32, nbit, scaleoffset (floats to\n"
            "                     three decimals), shuffle-lz4, bzip2 (the last two need\n"
            "                     hdf5-filter-plugin) or shuffle-zstd (default shuffle-deflate)\n"
            "  --snapshots F:L    snapshots F to L, tracers_FFF_0.h5 on, each one step on\n"
            "                     from the one before (default 15:16, the program's pair)\n"
            "  --ids              each tracer's 64-bit identifier too, in dataset \"ids\"\n"
            "  --vectors          positions and velocities as (N, 3) datasets too, \"pos\" and\n"
            "                     \"vel\", in the same type, layout and filters\n"
            "                     (2^40 and on, in a shuffled order the same in every file)\n",
            PROGRAM);
}

// The parsers count on this not returning: after a failed check they carry on as though the value
// were good, and index_of ends in this call without a return.
[[noreturn]] void usage(const std::string &problem)
{
    fprintf(stderr, "%s: %s\n", PROGRAM, problem.c_str());
    print_usage(stderr);
    exit(2);
}

uint64_t parse_count(const char *text)
{
    char *end = nullptr;
    // strtoull sets errno only on failure, so a value left by an earlier call could pass for an
    // overflow.
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    // strtoull itself skips leading blanks and takes a sign, turning -1 into a huge number, so the
    // first character has to be a digit. That also refuses an empty text, while *end refuses
    // trailing characters, as in 10k.
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE ||
        value > (1ull << 40))
        usage(std::string("not a tracer count (0 to 2^40): ") + text);
    return value;
}

// A chunk holds less than 4 GiB, the library's bound, even of 64-bit values.
uint64_t parse_chunk_entries(const char *text)
{
    const uint64_t entries = parse_count(text);
    // Zero is refused because HDF5 takes no chunk of zero entries, and because write_values uses
    // this number as the upper end of a std::clamp whose lower end is 1.
    if (entries == 0 || entries > (1u << 28))
        usage(std::string("not a chunk size (1 to 2^28 entries): ") + text);
    return entries;
}

// Where `value` is named in `table`.
template <typename Table>
int index_of(const Table &table, const char *value, const std::string &option)
{
    for (size_t k = 0; k < std::size(table); k++)
        if (strcmp(table[k].name, value) == 0)
            return static_cast<int>(k);
    usage("unknown value for " + option + ": " + value);
}

// "F:L", two snapshot numbers from 0 to 999, F before L.
void parse_snapshots(const char *text, Options *options)
{
    int first = -1, last = -1, used = 0;
    // %3d stops after three characters, which keeps both numbers below 1000: of 1000:1001 it reads
    // 100, then finds 0 in place of the colon. %n is not counted in sscanf's result, hence 2, and
    // stores where reading stopped, so 15:1000 fails on its leftover 0. A range holds at least two
    // snapshots, so main fills both of its names.
    if (sscanf(text, "%3d:%3d%n", &first, &last, &used) != 2 || text[used] != '\0' || first < 0 ||
        last <= first)
        usage(std::string("not a range of snapshots (FIRST:LAST, 0 to 999, FIRST before LAST): ") +
              text);
    options->first_snapshot = first;
    options->last_snapshot = last;
}

Options parse_options(int argc, char **argv)
{
    Options options;
    std::string chunk_option;  // the last option given that only chunks take
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            print_usage(stdout);
            exit(0);
        }
        if (option == "--vectors") {
            options.vectors = true;
            continue;
        }
        if (option == "--ids") {
            options.ids = true;
            continue;
        }
        // The options without a value are dealt with above, so --ids may come last on the line.
        // Any other word, known or not, needs one after it.
        if (i + 1 >= argc)
            usage("missing value for " + option);
        const char *value = argv[++i];
        if (option == "--tracers")
            options.tracers = parse_count(value);
        else if (option == "--dir")
            options.directory = value;
        else if (option == "--type")
            options.type = index_of(TYPES, value, option);
        else if (option == "--filters") {
            options.filters = index_of(FILTERS, value, option);
            // Only remembered here, as --layout chunked may still follow; the check waits until
            // after the loop so that either order works.
            chunk_option = option;
        }
        else if (option == "--layout" && strcmp(value, "contiguous") == 0)
            options.layout = Layout::Contiguous;
        else if (option == "--layout" && strcmp(value, "chunked") == 0)
            options.layout = Layout::Chunked;
        else if (option == "--snapshots")
            parse_snapshots(value, &options);
        else if (option == "--chunk-entries") {
            options.chunk_entries = parse_chunk_entries(value);
            chunk_option = option;
        }
        else
            usage("unknown option or value: " + option + " " + value);
    }
    // A setting that would be ignored is more likely a mistake than meant.
    if (!chunk_option.empty() && options.layout != Layout::Chunked)
        usage(chunk_option + " applies to chunked snapshots only: add --layout chunked");
    return options;
}

// Field j of tracer i lives at fields[j * n + i], as the reader lays it out.
std::vector<float> first_snapshot(uint64_t n, std::mt19937_64 &random)
{
    // The values of one field lie together, so write_snapshot can pass a field on as fields.data()
    // + j * n without copying. With n = 100000, field 4 of tracer 7 is at 400007.
    std::vector<float> fields(N_TRACER_FIELDS * n);
    std::uniform_real_distribution<float> position(0.0f, BOX);
    std::normal_distribution<float> velocity(0.0f, 300.0f), gradient(0.0f, 1.0f);
    std::lognormal_distribution<float> density(0.0f, 1.5f), temperature(std::log(1e4f), 1.0f),
        field_strength(std::log(1e-6f), 0.5f);
    // The fields share one generator and draw from it in a fixed order, so adding, dropping or
    // moving a draw changes the values drawn after it, in later snapshots too.
    for (uint64_t i = 0; i < n; i++) {
        // Points at field 0 of tracer i, and each step of n reaches its next field. Fields 0 to 2
        // are positions and 3 to 5 velocities; the indexes up to 11 need N_TRACER_FIELDS to be at
        // least 12.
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
            // Has to come before the velocity changes below, so that a tracer moves by the
            // velocity written in the snapshot it leaves.
            const float moved = tracer[axis * n] + tracer[(3 + axis) * n] * TIME_STEP * 1e-3f;
            // Wraps from either side: floor gives -1 for a position of -0.5, which becomes 99.5,
            // and 1 for 100.25, which becomes 0.25.
            tracer[axis * n] = moved - BOX * std::floor(moved / BOX);
            tracer[(3 + axis) * n] *= 1.0f + change(random);
        }
        // The factor exp(x) is positive, so a value keeps its sign; a typical change is 5 percent.
        for (int j = 6; j < N_TRACER_FIELDS; j++)
            tracer[j * n] *= std::exp(change(random));
    }
}

// The tracers' identifiers: 2^40 + k, for k in a shuffled order.
std::vector<int64_t> identifiers(uint64_t n)
{
    std::vector<int64_t> ids(n);
    // A float has 24 significant bits, so from 2^40 on its neighbours are 2^17 apart: 2^40 + 1
    // passed through a float comes back as 2^40.
    for (uint64_t i = 0; i < n; i++)
        ids[i] = (int64_t{1} << 40) + static_cast<int64_t>(i);
    // A generator of its own, so that --ids leaves the values drawn for the fields as they are
    // without it.
    std::mt19937_64 random(41);
    std::shuffle(ids.begin(), ids.end(), random);
    return ids;
}

void write_snapshot(const std::string &path, const std::vector<float> &fields, uint64_t n,
                    const Options &options, const std::vector<int64_t> &ids)
{
    // This is the type in the file only: the values are handed over as native floats, and HDF5
    // converts them as it writes.
    hid_t file_type = H5T_IEEE_F32LE;
    switch (TYPES[options.type].value) {
    case StoredType::Float32: break;
    case StoredType::Float64: file_type = H5T_IEEE_F64LE; break;
    case StoredType::Float64BigEndian: file_type = H5T_IEEE_F64BE; break;
    case StoredType::Float16: file_type = create_half_type(); break;
    case StoredType::Float32Mantissa16: file_type = create_mantissa16_type(); break;
    case StoredType::Int32: file_type = H5T_STD_I32LE; break;
    case StoredType::Int32BigEndian: file_type = H5T_STD_I32BE; break;
    }
    const hid_t file = create_snapshot(path);
    for (int j = 0; j < N_TRACER_FIELDS; j++)
        write_dataset(file, TRACER_FIELDS[j].Name, file_type, fields.data() + j * n, n,
                      options.layout, options.chunk_entries, FILTERS[options.filters].value);
    for (const auto &[name, from] : {std::pair{"pos", 0}, std::pair{"vel", 3}}) {
        if (!options.vectors)
            continue;
        std::vector<float> rows(3 * n);
        // Turns separate fields into rows of three: for velocities, where from is 3, axis 2 of
        // tracer 4 goes from fields[5 * n + 4] to rows[14].
        for (uint64_t i = 0; i < n; i++)
            for (int axis = 0; axis < 3; axis++)
                rows[3 * i + axis] = fields[(from + axis) * n + i];
        write_rows(file, name, file_type, rows.data(), n, 3, options.layout, options.chunk_entries,
                   FILTERS[options.filters].value);
    }
    if (options.ids) {
        // Stored contiguous and unfiltered, as 64-bit integers, whatever --type, --layout and
        // --filters say.
        const hsize_t dims[1] = {n};
        const hid_t space = H5Screate_simple(1, dims, nullptr);
        const hid_t dataset = H5Dcreate2(file, "ids", H5T_STD_I64LE, space, H5P_DEFAULT,
                                         H5P_DEFAULT, H5P_DEFAULT);
        require(dataset >= 0 && H5Dwrite(dataset, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL,
                                         H5P_DEFAULT, ids.data()) >= 0 &&
                    H5Dclose(dataset) >= 0 && H5Sclose(space) >= 0,
                "can't write the identifiers of " + path);
    }
    // Closing writes out what the library still holds, so a failed write may show only here.
    require(H5Fclose(file) >= 0, "can't close " + path);
    // Only the two types made by create_half_type and create_mantissa16_type are this function's
    // to close; the others are predefined by the library and can't be closed.
    if (TYPES[options.type].value == StoredType::Float16 ||
        TYPES[options.type].value == StoredType::Float32Mantissa16)
        H5Tclose(file_type);
}

}  // namespace

int main(int argc, char **argv)
{
    const Options options = parse_options(argc, argv);
    struct stat status;
    const bool found = stat(options.directory.c_str(), &status) == 0;
    if (!found || !S_ISDIR(status.st_mode)) {
        // errno is still the one stat set, as no call comes in between. It has a meaning only
        // where stat failed, hence the test of found before it.
        const char *why = !found && errno != ENOENT ? strerror(errno)
                          : found                   ? "it is not a directory"
                                                    : "no such directory";
        fprintf(stderr, "%s: can't write in \"%s\": %s\n", PROGRAM, options.directory.c_str(),
                why);
        return 1;
    }
    const uint64_t n = options.tracers;

    // With the fixed seed, runs with the same options and standard library give the same values.
    // Another library may draw others, since the standard fixes the generator's output but not the
    // distributions'.
    std::mt19937_64 random(20261220);
    std::vector<float> fields = first_snapshot(n, random);
    const std::vector<int64_t> ids = options.ids ? identifiers(n) : std::vector<int64_t>{};
    std::string names[2];
    for (int k = options.first_snapshot; k <= options.last_snapshot; k++) {
        char name[32];
        snprintf(name, sizeof name, "tracers_%03d_0.h5", k);
        // Written before step_on, so the first file holds the state as drawn and each later one is
        // one step on. ids stays the same throughout, which keeps row i the same tracer in each
        // file.
        write_snapshot(options.directory + "/" + name, fields, n, options, ids);
        // The first name stays in names[0]; each later one overwrites names[1], which ends as the
        // last.
        names[k == options.first_snapshot ? 0 : 1] = name;
        step_on(fields, n, random);
    }

    const int count = options.last_snapshot - options.first_snapshot + 1;
    const std::string which = count == 2 ? names[0] + " and " + names[1]
                                         : names[0] + " to " + names[1] + " (" +
                                               std::to_string(count) + " snapshots)";
    printf("Wrote %s in %s: %" PRIu64 " tracers, %d fields%s%s, %s, %s%s\n", which.c_str(),
           options.directory.c_str(), n, N_TRACER_FIELDS,
           options.vectors ? ", positions and velocities of (N, 3)" : "",
           options.ids ? " and identifiers" : "", TYPES[options.type].name,
           options.layout == Layout::Chunked ? "chunked, filters " : "contiguous",
           options.layout == Layout::Chunked ? FILTERS[options.filters].name : "");
    return 0;
}
