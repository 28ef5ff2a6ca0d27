/*
 * Turns a layout message into the file offset, stored size and filter mask of each chunk asked
 * for. map_latest_index matches the message against the caller's chunk shape, steps over what the
 * index's kind keeps, and takes the index's address; it then computes the places of a single chunk
 * or of implicit chunks itself, and hands the two kinds of array to their own walks. A walk that
 * stops partway returns false with some places already filled, so they count only when the result
 * is true.
 */
#include "format/latest_indexes.h"

#include <cstring>

#include "format/extensible_array.h"

namespace {

constexpr uint8_t FILTERED_SINGLE_CHUNK = 0x02;  // layout flag
constexpr uint8_t SINGLE_CHUNK = 1, IMPLICIT = 2, FIXED_ARRAY = 3, EXTENSIBLE_ARRAY = 4;

// The fixed array at `header`: a header ("FAHD"), and a data block ("FADB")
// of one entry a chunk, in pages of 2^page_bits entries each with its own
// checksum where there are more entries than a page holds.
bool map_fixed_array(const MappedFile &file, uint64_t header, uint64_t chunk_bytes,
                     uint64_t first_chunk, size_t chunks, std::vector<ChunkPlace> *places,
                     const char **damage)
{
    const int offset_bytes = file.offset_bytes, length_bytes = file.length_bytes;
    std::vector<unsigned char> head;
    const size_t head_bytes = 4 + 1 + 1 + 1 + 1 + static_cast<size_t>(length_bytes + offset_bytes) + 4;
    if (!read_at(file, header, head_bytes, &head) || memcmp(head.data(), "FAHD", 4) != 0 ||
        head[4] != 0 || head[5] > 1 || !checksum_holds(head))
        return damaged(damage, "fixed array's header");
    // The entry's size and form come from the header: byte 6 is the size, and byte 5 tells
    // filtered entries from plain ones.
    const ArrayEntries entry_form = {head[6], head[5] == 1, offset_bytes};
    const size_t entry_bytes = entry_form.entry_bytes;
    const int page_bits = head[7];
    const uint64_t entries = little_endian(&head[8], length_bytes);
    const uint64_t block = little_endian(&head[8 + length_bytes], offset_bytes);
    if (page_bits >= 32)
        return false;  // pages larger than the program reads
    // Checked before any entry is addressed: the loop below relies on every index being less than
    // `entries`.
    if (!entry_form.hold_places() || first_chunk + chunks > entries)
        return damaged(damage, "fixed array's header");
    if (undefined(block, offset_bytes))
        return false;  // no chunk written

    const uint64_t page_entries = uint64_t{1} << page_bits;
    const bool paged = entries > page_entries;
    // Rounded up, so that a short last page counts: 2500 entries in pages of 1024 make 3 pages.
    // The prefix then holds one bit a page, here a single byte; an unpaged block has no such bits.
    const uint64_t pages = paged ? (entries + page_entries - 1) / page_entries : 0;
    const size_t prefix = 4 + 1 + 1 + static_cast<size_t>(offset_bytes) + (pages + 7) / 8;
    // Unpaged: the prefix, every entry, one checksum. Paged: the prefix and
    // its checksum, then the pages.
    std::vector<unsigned char> start;
    // A paged block is read only as far as its prefix's checksum, and its pages later as chunks
    // need them. The block must also repeat the header's entry form and point back to the header,
    // so an intact block of another array is refused.
    if (!read_at(file, block, prefix + (paged ? 0 : entries * entry_bytes) + 4, &start) ||
        memcmp(start.data(), "FADB", 4) != 0 || start[4] != 0 || start[5] != head[5] ||
        little_endian(&start[6], offset_bytes) != header || !checksum_holds(start))
        return damaged(damage, "fixed array's data block");

    places->assign(chunks, {});
    std::vector<unsigned char> page;
    // No page has this number, so the first chunk reads its page. Indexes only rise, so a page is
    // read and checked once, however many of its chunks are asked for.
    uint64_t page_read = UINT64_MAX;
    for (size_t k = 0; k < chunks; k++) {
        const uint64_t index = first_chunk + k;
        const unsigned char *entry = nullptr;
        if (!paged) {
            entry = &start[prefix + index * entry_bytes];
        } else {
            const uint64_t p = index / page_entries;
            // The bits run from the highest down: page 0 is 0x80 of the first byte, page 9 is 0x40
            // of the second.
            if ((start[6 + offset_bytes + p / 8] & (0x80 >> (p % 8))) == 0)
                return false;  // a page never written holds no chunk
            if (p != page_read) {
                const uint64_t in_page =
                    p + 1 < pages ? page_entries : entries - (pages - 1) * page_entries;
                // Every page before this one is full and carries its own 4-byte checksum, so the
                // step is constant; only the last page is short. With 2500 entries in pages of
                // 1024, index 2100 is entry 52 of page 2, which holds 452.
                const uint64_t at = block + prefix + 4 + p * (page_entries * entry_bytes + 4);
                if (!read_at(file, at, in_page * entry_bytes + 4, &page) || !checksum_holds(page))
                    return damaged(damage, "fixed array's data block");
                page_read = p;
            }
            entry = &page[(index % page_entries) * entry_bytes];
        }
        if (!entry_form.place(file, entry, chunk_bytes, &(*places)[k], "fixed array's data block",
                              damage))
            return false;
    }
    return true;
}

}  // namespace

bool map_latest_index(const MappedFile &file, const std::vector<unsigned char> &layout,
                      uint64_t chunk_entries, size_t element_bytes, uint64_t first_chunk,
                      size_t chunks, std::vector<ChunkPlace> *places, const char **damage)
{
    // Version 4, chunked, flags, two dimensions of `width` bytes each, the
    // index's kind, what that kind keeps, then the index's address.
    if (layout.size() < 5 || layout[3] != 2)
        return false;
    const uint8_t flags = layout[2];
    const int width = layout[4];
    // little_endian gathers at most 8 bytes. The size must cover both dimensions and the kind's
    // byte, all read below without another check: 14 bytes for a width of 4.
    if (width < 1 || width > 8 || layout.size() < 5 + 2 * static_cast<size_t>(width) + 1)
        return false;
    size_t at = 5;
    // The second dimension is the size of an element, so a message that passes describes
    // one-dimensional chunks of the caller's own shape.
    if (little_endian(&layout[at], width) != chunk_entries ||
        little_endian(&layout[at + static_cast<size_t>(width)], width) != element_bytes)
        return false;
    at += 2 * static_cast<size_t>(width);
    const uint8_t kind = layout[at++];
    const int offset_bytes = file.offset_bytes, length_bytes = file.length_bytes;
    const uint64_t chunk_bytes = chunk_entries * element_bytes;  // below 4 GiB: checked before
    uint64_t filtered_bytes = 0;
    uint32_t filtered_mask = 0;
    if (kind == SINGLE_CHUNK && (flags & FILTERED_SINGLE_CHUNK)) {
        if (layout.size() < at + static_cast<size_t>(length_bytes) + 4)
            return false;
        filtered_bytes = little_endian(&layout[at], length_bytes);
        filtered_mask = static_cast<uint32_t>(little_endian(&layout[at + length_bytes], 4));
        at += static_cast<size_t>(length_bytes) + 4;
    } else if (kind == FIXED_ARRAY) {
        at += 1;  // page bits, which the array's header repeats
    } else if (kind == EXTENSIBLE_ARRAY) {
        at += 5;  // the array's parameters, which its header repeats
    } else if (kind != SINGLE_CHUNK && kind != IMPLICIT) {
        return false;
    }
    // Tested only now, since `at` depends on the kind: with a width of 4, a fixed array's address
    // starts at byte 15, an implicit index's at 14.
    if (layout.size() < at + static_cast<size_t>(offset_bytes))
        return false;
    const uint64_t index = little_endian(&layout[at], offset_bytes);
    if (undefined(index, offset_bytes))
        return false;

    if (kind == FIXED_ARRAY)
        return map_fixed_array(file, index, chunk_bytes, first_chunk, chunks, places, damage);
    if (kind == EXTENSIBLE_ARRAY)
        return map_extensible_array(file, index, chunk_bytes, first_chunk, chunks, places, damage);
    places->assign(chunks, {});
    if (kind == SINGLE_CHUNK) {
        // Without the filter flag the stored size stays 0, and the chunk takes its full size.
        const uint64_t bytes = filtered_bytes > 0 ? filtered_bytes : chunk_bytes;
        if (first_chunk != 0 || chunks != 1 || !inside(file, index, bytes))
            return false;
        (*places)[0] = {file.base + index, bytes, filtered_mask};
        return true;
    }
    // Implicit: chunk k at the index's address and k chunks on.
    for (size_t k = 0; k < chunks; k++) {
        uint64_t offset = 0, address = 0;
        // Each step is checked for overflow before the bounds test, which would accept a wrapped
        // address. For chunks of 4000 bytes and an index at 2048, chunk 3 lies at 2048 + 12000 =
        // 14048, counted from the base.
        if (__builtin_mul_overflow(first_chunk + k, chunk_bytes, &offset) ||
            __builtin_add_overflow(index, offset, &address) || !inside(file, address, chunk_bytes))
            return false;
        (*places)[k] = {file.base + address, chunk_bytes, 0};
    }
    return true;
}
