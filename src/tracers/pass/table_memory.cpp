#include "pass/table_memory.h"

#include <algorithm>
#include <cinttypes>
#include <span>

#include <sys/mman.h>

#include "base/read_failure.h"
#include "pass/pass_input.h"

namespace {

// A table of n tracers of fields of `types`, each of `columns` values a
// tracer (0: one), each field's values after the one before (each on a
// multiple of its own size), on huge pages: filling a fresh table costs
// mostly page faults, and on huge pages there are 512 times fewer of them
// (the kernel may grant them only on request). A small one lies on a cache
// line. Tells where each field starts.
Table allocate_table(uint64_t n, std::span<const ValueType> types,
                     std::span<const uint64_t> columns, std::vector<size_t> *starts)
{
    // Each field's start rounds up by less than 8 bytes.
    size_t tracer_bytes = 0, field_bytes = 0;
    bool fits = n <= SIZE_MAX / 2 && 8 * types.size() <= HUGE_PAGE_BYTES;
    for (size_t j = 0; j < types.size() && fits; j++)
        fits = !__builtin_mul_overflow(size_t{types[j].bytes}, values_an_entry(columns[j]),
                                       &field_bytes) &&
               !__builtin_add_overflow(tracer_bytes, field_bytes, &tracer_bytes);
    Require(fits && n <= (SIZE_MAX - 2 * HUGE_PAGE_BYTES) / tracer_bytes,
            "Allocation failed, a snapshot table of %" PRIu64 " tracers exceeds the address space",
            n);
    size_t bytes = 0;
    for (size_t j = 0; j < types.size(); j++) {
        const size_t element = types[j].bytes;
        bytes = (bytes + element - 1) / element * element;
        starts->push_back(bytes);
        bytes += n * element * values_an_entry(columns[j]);
    }
    // A table well inside one huge page is better off without it: the
    // kernel would clear all 2 MiB at the first write.
    const bool huge = bytes >= HUGE_PAGE_BYTES / 2;
    const size_t alignment = huge ? HUGE_PAGE_BYTES : 64;
    const size_t padded = (bytes / alignment + 1) * alignment;  // never 0
    Table table(static_cast<unsigned char *>(aligned_alloc(alignment, padded)));
    Require(table != nullptr, "Allocation failed, <%zu> bytes for a snapshot table of %" PRIu64
            " tracers", bytes, n);
    if (huge)
        madvise(table.get(), padded, MADV_HUGEPAGE);  // advice only: refused, the read is just slower
    return table;
}

}  // namespace

void allocate_tables(uint64_t n, const std::vector<ValueType> &types,
                     const std::vector<uint64_t> &columns, bool per_field,
                     std::vector<Table> *tables, std::vector<unsigned char *> *values)
{
    std::vector<size_t> starts;
    if (!per_field) {
        tables->push_back(allocate_table(n, types, columns, &starts));
        for (const size_t start : starts)
            values->push_back(tables->back().get() + start);
        return;
    }
    for (size_t j = 0; j < types.size(); j++) {
        tables->push_back(allocate_table(n, {&types[j], 1}, {&columns[j], 1}, &starts));
        values->push_back(tables->back().get());
    }
}
