#include "pass/contiguous_read.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <omp.h>

#include "base/read_failure.h"
#include "pass/buffer_pool.h"
#include "pass/pass_report.h"
#include "pass/pass_state.h"

namespace {

// A span of a huge page of the table; read past the page cache, a span
// waits for the disk: larger ones keep more of it busy at once where the
// team is small.
constexpr uint64_t DIRECT_SPANS = 8;

// Bytes a worker reads at once where it converts what it reads.
constexpr uint64_t BLOCK_BYTES = uint64_t{256} << 10;

}  // namespace

bool BlockRoom::prepare(int threads)
{
    while (blocks.size() < static_cast<size_t>(threads)) {
        auto block = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[BLOCK_BYTES]);
        if (!block)
            return false;
        pool.give(block.get());
        blocks.push_back(std::move(block));
    }
    return true;
}

// Queues the spans of a contiguous field, each a task, that end on the
// table's huge pages.
void read_contiguous(PassState &pass, int j)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const SnapshotFile &file = pass.file;
    const char *field = pass.names[static_cast<size_t>(j)].c_str();
    const OwnReadPlan &plan = work.plan;
    // Of two dimensions, entries of `width` values each: the rows' values
    // lie one after another, in the file as in the table.
    const uint64_t width = work.width;
    const uint64_t first = work.first, count = work.end - work.first;
    unsigned char *const values = work.values;
    const ValueType type = work.type;
    const size_t element_bytes = work.stored.element_bytes;
    // In 128 bits none of these overflows.
    using Wide = unsigned __int128;
    const Wide wide_begin = Wide{plan.data_offset} + Wide{first} * element_bytes;
    const Wide wide_end = wide_begin + Wide{count} * element_bytes;
    if (wide_end > file.declared_end) {
        // Entries up to the declared end are there; the first one past it
        // is where the damage begins.
        const auto inside = static_cast<uint64_t>(
            wide_begin >= file.declared_end ? 0 : (file.declared_end - wide_begin) / element_bytes);
        Require(false, "Dataset \"%s\" in snapshot file \"%s\" stores %s past the end of the "
               "file, which the file declares at byte %" PRIu64 ": the file is damaged", field,
               file.name, entries_text((first + inside) / width, (first + count - 1) / width).c_str(),
               file.declared_end);
    }
    const auto begin = static_cast<uint64_t>(wide_begin);
    const bool in_place = stored_as_is(plan.element) && value_type_of(plan.element) == type;
    // Converted forms are read through the page cache (read ahead where
    // they are not in memory), so that a worker converts while the kernel
    // reads on: read past it, a worker would wait for each block in turn.
    int direct_fd = -1;
    if (in_place)
        direct_fd = pass.room.cold.direct_fd(file.fd, begin, count * element_bytes);
    else
        pass.room.cold.read_ahead(file.fd, begin, count * element_bytes);

    // The first span runs up to the table's first huge-page boundary.
    const uint64_t span_entries = pass.span_entries;
    const uint64_t page_entries = HUGE_PAGE_BYTES / type.bytes;
    const uint64_t whole_span = direct_fd >= 0 ? DIRECT_SPANS * page_entries : page_entries;
    const uint64_t span = span_entries > 0 ? std::min(span_entries, whole_span) : whole_span;
    const uint64_t skew = reinterpret_cast<uintptr_t>(values) % HUGE_PAGE_BYTES / type.bytes;
    const uint64_t lead = span_entries > 0 ? 0 : std::min(count, skew == 0 ? 0 : span - skew);
    const uint64_t spans = (lead > 0) + (count - lead + span - 1) / span;

    // Converted forms pass through a small block, kept in cache.
    const uint64_t block = std::max<uint64_t>(1, BLOCK_BYTES / element_bytes);
    Pool<unsigned char> *const blocks = &pass.room.blocks.pool;
    Require(in_place || pass.room.blocks.prepare(pass.threads), "Allocation failed, room for %d "
           "blocks of %" PRIu64 " bytes to read dataset \"%s\" in snapshot file \"%s\"",
           pass.threads, BLOCK_BYTES, field, file.name);

    // Tasks take copies of what they use: pointers and numbers.
    PassState *const shared = &pass;
    FieldWork *const task_field = &work;
    const StoredElement element = plan.element;
    const PackedNumber *const packed = &plan.packed;
    const int fd = file.fd;
    const char *file_name = file.name;
    const bool deferred = omp_get_num_threads() > 1;
    for (uint64_t p = 0; p < spans; p++) {
        const uint64_t from = p == 0 ? 0 : lead + (p - (lead > 0)) * span;
        const uint64_t to = p == 0 && lead > 0 ? lead : std::min(count, from + span);
        begin_work(work);
#pragma omp task if (deferred)
        {
            unsigned char *const own_block = in_place ? nullptr : blocks->take();
            for (uint64_t at = from; at < to && !stopping(*shared);
                 at += in_place ? to - from : block) {
                const uint64_t until = in_place ? to : std::min(to, at + block);
                void *into = in_place ? static_cast<void *>(values + at * type.bytes) : own_block;
                bool past_end = false;
                const std::string problem =
                    read_exactly(fd, direct_fd, into, (until - at) * element_bytes,
                                 begin + at * element_bytes, (first + at) / width,
                                 (first + until - 1) / width,
                                 &past_end);
                if (!problem.empty()) {
                    task_field->fault.record(HERE, (first + at) / width, file_name, field, problem,
                                             past_end);
                    break;
                }
                if (!in_place)
                    convert_elements(element, *packed, own_block, until - at, type,
                                     values + at * type.bytes);
            }
            if (!in_place)
                blocks->give(own_block);
            finish_work(*shared, *task_field);
        }
    }
}
