// The machine's floor for reading a pair: the same stored bytes read the
// plainest fast way, for the benchmark. HDF5 tells where every field's bytes
// are (each chunk's address from H5Dget_chunk_info), all before the clock
// starts; then a team of threads reads the whole pair in one pass: pread of
// every byte into two fresh tables on huge pages, 64-bit floats converted
// through small blocks, chunks inflated with libdeflate and unshuffled.
// It checks nothing: valid little-endian float32 or float64 pairs only,
// contiguous or chunked with shuffle and deflate. Prints the seconds of the
// pass and the first and last value of each table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <hdf5.h>
#include <libdeflate.h>
#include <omp.h>

#include "base/tracer_fields.h"
#include "format/exact_read.h"

namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t BLOCK = size_t{256} << 10;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "floor_reader: %s\n", what);
    exit(1);
}

// One piece of work: stored bytes at `address` of file `fd`, for `entries`
// values at `into`; a chunk's are shuffled and deflated.
struct Piece {
    int fd;
    uint64_t address, bytes;
    float *into;
    uint64_t entries;
    size_t element;  // 4 or 8
    bool chunk;
};

float *fresh_table(uint64_t n)
{
    const size_t bytes = (n * N_TRACER_FIELDS * sizeof(float) / HUGE_PAGE + 1) * HUGE_PAGE;
    auto *table = static_cast<float *>(aligned_alloc(HUGE_PAGE, bytes));
    if (table == nullptr)
        fail("no memory for a table");
    madvise(table, bytes, MADV_HUGEPAGE);
    return table;
}

// Lists the pieces of one file: contiguous fields in pieces that end on the
// table's huge pages, chunked ones chunk by chunk.
void list_pieces(const char *name, uint64_t n, float *table, std::vector<Piece> &pieces)
{
    const hid_t file = H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT);
    const int fd = open(name, O_RDONLY);
    if (file < 0 || fd < 0)
        fail("can't open a snapshot");
    for (int j = 0; j < N_TRACER_FIELDS; j++) {
        const hid_t dataset = H5Dopen2(file, TRACER_FIELDS[j].Name, H5P_DEFAULT);
        const hid_t type = H5Dget_type(dataset);
        const size_t element = H5Tget_size(type);
        if (H5Tget_class(type) != H5T_FLOAT || (element != 4 && element != 8))
            fail("not a float32 or float64 field");
        H5Tclose(type);
        float *values = table + j * n;
        const hid_t properties = H5Dget_create_plist(dataset);
        if (H5Pget_layout(properties) == H5D_CONTIGUOUS) {
            const uint64_t offset = H5Dget_offset(dataset);
            constexpr uint64_t per_piece = HUGE_PAGE / sizeof(float);
            const uint64_t skew = reinterpret_cast<uintptr_t>(values) % HUGE_PAGE / sizeof(float);
            for (uint64_t at = 0; at < n;) {
                const uint64_t to = std::min(n, at == 0 && skew > 0 ? per_piece - skew : at + per_piece);
                pieces.push_back({fd, offset + at * element, (to - at) * element, values + at,
                                  to - at, element, false});
                at = to;
            }
        } else {
            hsize_t chunk = 0, count = 0;
            H5Pget_chunk(properties, 1, &chunk);
            const hid_t space = H5Dget_space(dataset);
            H5Dget_num_chunks(dataset, space, &count);
            for (hsize_t k = 0; k < count; k++) {
                hsize_t origin = 0, bytes = 0;
                unsigned mask = 0;
                haddr_t address = 0;
                H5Dget_chunk_info(dataset, space, k, &origin, &mask, &address, &bytes);
                if (origin < n)
                    pieces.push_back({fd, address, bytes, values + origin,
                                      std::min<uint64_t>(chunk, n - origin), element, true});
            }
            H5Sclose(space);
        }
        H5Pclose(properties);
        H5Dclose(dataset);
    }
    H5Fclose(file);  // the descriptor stays open for the pass
}

void read_exactly(int fd, void *into, size_t bytes, uint64_t offset)
{
    if (read_fully(fd, into, bytes, offset) != 0)
        fail("a read failed");
}

void to_floats(const unsigned char *stored, size_t element, uint64_t entries, float *into)
{
    if (element == 4) {
        memcpy(into, stored, entries * 4);
        return;
    }
    for (uint64_t i = 0; i < entries; i++) {
        double value;
        memcpy(&value, stored + 8 * i, 8);
        into[i] = static_cast<float>(value);
    }
}

// Gathers the element planes of a shuffled chunk, a whole word at a time.
template <typename Word>
void unshuffle(const unsigned char *planes, uint64_t count, unsigned char *out)
{
    for (uint64_t i = 0; i < count; i++) {
        Word word = 0;
        for (size_t k = 0; k < sizeof(Word); k++)
            word |= static_cast<Word>(planes[k * count + i]) << (8 * k);
        memcpy(out + i * sizeof(Word), &word, sizeof(Word));
    }
}

}  // namespace

int main()
{
    uint64_t n = 0;
    {
        const hid_t file = H5Fopen(FIRST_SNAPSHOT, H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t dataset = file < 0 ? -1 : H5Dopen2(file, TRACER_FIELDS[0].Name, H5P_DEFAULT);
        const hid_t space = dataset < 0 ? -1 : H5Dget_space(dataset);
        hsize_t length = 0;
        if (space < 0 || H5Sget_simple_extent_dims(space, &length, nullptr) != 1)
            fail("can't read the entry count");
        n = length;
        H5Sclose(space);
        H5Dclose(dataset);
        H5Fclose(file);
    }
    float *tables[2] = {fresh_table(n), fresh_table(n)};
    std::vector<Piece> pieces;
    list_pieces(FIRST_SNAPSHOT, n, tables[0], pieces);
    list_pieces(SECOND_SNAPSHOT, n, tables[1], pieces);
    uint64_t largest = BLOCK;
    for (const Piece &piece : pieces)
        largest = std::max({largest, piece.bytes, piece.chunk ? piece.entries * piece.element : 0});

    const auto start = std::chrono::steady_clock::now();
#pragma omp parallel
    {
        const auto stored = std::make_unique<unsigned char[]>(largest);
        const auto inflated = std::make_unique<unsigned char[]>(largest);
        const auto elements = std::make_unique<unsigned char[]>(largest);
        libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
#pragma omp for schedule(dynamic, 1)
        for (size_t p = 0; p < pieces.size(); p++) {
            const Piece &piece = pieces[p];
            if (!piece.chunk && piece.element == 4) {
                read_exactly(piece.fd, piece.into, piece.bytes, piece.address);
            } else if (!piece.chunk) {
                for (uint64_t at = 0; at < piece.entries; at += BLOCK / 8) {
                    const uint64_t count = std::min<uint64_t>(BLOCK / 8, piece.entries - at);
                    read_exactly(piece.fd, stored.get(), count * 8, piece.address + at * 8);
                    to_floats(stored.get(), 8, count, piece.into + at);
                }
            } else {
                read_exactly(piece.fd, stored.get(), piece.bytes, piece.address);
                size_t chunk_bytes = 0;
                const uint64_t capacity = largest;
                if (libdeflate_zlib_decompress(inflater, stored.get(), piece.bytes, inflated.get(),
                                               capacity, &chunk_bytes) != LIBDEFLATE_SUCCESS)
                    fail("a chunk does not inflate");
                const uint64_t count = chunk_bytes / piece.element;
                if (piece.element == 4 && count == piece.entries) {
                    unshuffle<uint32_t>(inflated.get(), count, reinterpret_cast<unsigned char *>(piece.into));
                    continue;
                }
                if (piece.element == 4)
                    unshuffle<uint32_t>(inflated.get(), count, elements.get());
                else
                    unshuffle<uint64_t>(inflated.get(), count, elements.get());
                to_floats(elements.get(), piece.element, piece.entries, piece.into);
            }
        }
        libdeflate_free_decompressor(inflater);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.4f s, %d threads, %zu pieces; %e %e %e %e\n", seconds, omp_get_max_threads(),
           pieces.size(), tables[0][0], tables[0][N_TRACER_FIELDS * n - 1], tables[1][0],
           tables[1][N_TRACER_FIELDS * n - 1]);
    return 0;
}
