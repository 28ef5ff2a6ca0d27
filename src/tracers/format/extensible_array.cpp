#include "format/extensible_array.h"

#include <cstring>

namespace {

int log2_of(uint64_t value)
{
    int bits = 0;
    while (value >>= 1)
        bits++;
    return bits;
}

// What the header tells, and the blocks read so far.
struct Array {
    const MappedFile &file;
    uint64_t header;
    bool filtered;
    size_t entry_bytes;
    int max_bits;
    uint64_t index_entries, block_min_entries, super_min_pointers, page_entries;
    int offset_width;  // bytes of a block's offset in the array
    size_t direct_blocks = 0;  // data block addresses in the index block
    std::vector<unsigned char> index;
    size_t index_entries_at = 0, blocks_at = 0, supers_at = 0;
    size_t direct_supers = 0, indirect_supers = 0;
    const char **damage;
    // The last data block and super block read, checked: consecutive
    // chunks lie in the same ones. Each is kept with what it was read as
    // (the first entry of the array it holds), so that a damaged index that
    // points two slots at one block never reuses it for another.
    mutable uint64_t data_block_at = UINT64_MAX, data_block_first = UINT64_MAX;
    mutable uint64_t super_block_at = UINT64_MAX, super_block_first = UINT64_MAX;
    mutable uint64_t page_at = UINT64_MAX;
    mutable std::vector<unsigned char> data_block, super_block, page_bytes;

    // Super block s: its data blocks, the entries of each, and the first
    // entry and first data block it holds (past the index block's entries).
    uint64_t data_blocks_of(int s) const { return uint64_t{1} << (s / 2); }
    uint64_t entries_of(int s) const { return (uint64_t{1} << ((s + 1) / 2)) * block_min_entries; }
    uint64_t first_entry_of(int s) const
    {
        uint64_t first = 0;
        for (int u = 0; u < s; u++)
            first += data_blocks_of(u) * entries_of(u);
        return first;
    }
    uint64_t first_block_of(int s) const
    {
        uint64_t first = 0;
        for (int u = 0; u < s; u++)
            first += data_blocks_of(u);
        return first;
    }

    bool prefix_holds(const std::vector<unsigned char> &block, const char *signature) const
    {
        return memcmp(block.data(), signature, 4) == 0 && block[4] == 0 &&
               block[5] == (filtered ? 1 : 0) &&
               little_endian(&block[6], file.offset_bytes) == header;
    }

    // A super or data block's prefix, with the offset in the array (past
    // the index block's entries) of the first entry it holds.
    bool block_holds(const std::vector<unsigned char> &block, const char *signature,
                     uint64_t first) const
    {
        return prefix_holds(block, signature) &&
               little_endian(&block[6 + static_cast<size_t>(file.offset_bytes)], offset_width) ==
                   first;
    }

    // The entry at `offset` of the data block at `address` of `entries`
    // entries from `first` on, into `entry`. A data block of more entries than a page keeps
    // its prefix and checksum apart, then its pages, each with a checksum of
    // its own; its super block's bitmap tells which were written, from bit
    // `first_page` on (one bit a page of each of its data blocks in turn).
    bool data_block_entry(uint64_t address, uint64_t first, uint64_t entries, uint64_t offset,
                          const unsigned char *page_bitmap, uint64_t first_page,
                          std::vector<unsigned char> *entry) const
    {
        const size_t prefix = 6 + static_cast<size_t>(file.offset_bytes + offset_width);
        const bool paged = entries > page_entries;
        if (paged && page_bitmap == nullptr)
            return damaged(damage, "extensible array's index block");  // its blocks keep no bitmap
        if (address != data_block_at || first != data_block_first) {
            data_block_at = UINT64_MAX;
            if (!read_at(file, address, prefix + (paged ? 0 : entries * entry_bytes) + 4,
                         &data_block) ||
                !block_holds(data_block, "EADB", first) || !checksum_holds(data_block))
                return damaged(damage, "extensible array's data block");
            data_block_at = address;
            data_block_first = first;
            page_at = UINT64_MAX;
        }
        if (!paged) {
            entry->assign(&data_block[prefix + offset * entry_bytes],
                          &data_block[prefix + (offset + 1) * entry_bytes]);
            return true;
        }
        const uint64_t page = offset / page_entries, bit = first_page + page;
        if ((page_bitmap[bit / 8] & (0x80 >> (bit % 8))) == 0)
            return false;  // a page never written holds no chunk
        if (page != page_at) {
            page_at = UINT64_MAX;
            const uint64_t at = address + prefix + 4 + page * (page_entries * entry_bytes + 4);
            if (!read_at(file, at, page_entries * entry_bytes + 4, &page_bytes) ||
                !checksum_holds(page_bytes))
                return damaged(damage, "extensible array's data block");
            page_at = page;
        }
        const uint64_t in_page = offset % page_entries;
        entry->assign(&page_bytes[in_page * entry_bytes], &page_bytes[(in_page + 1) * entry_bytes]);
        return true;
    }

    // The entry of chunk k, into `entry`.
    bool entry_of(uint64_t k, std::vector<unsigned char> *entry) const
    {
        const int address_bytes = file.offset_bytes;
        if (k < index_entries) {
            entry->assign(&index[index_entries_at + k * entry_bytes],
                          &index[index_entries_at + (k + 1) * entry_bytes]);
            return true;
        }
        const uint64_t e = k - index_entries;
        const int s = log2_of(e / block_min_entries + 1);
        if (s >= 64 || static_cast<size_t>(s) >= direct_supers + indirect_supers)
            return damaged(damage, "extensible array's header");
        const uint64_t super_first = first_entry_of(s), entries = entries_of(s);
        const uint64_t within = e - super_first;
        const uint64_t block = within / entries, offset = within % entries;
        const uint64_t block_first = super_first + block * entries;
        if (static_cast<size_t>(s) < direct_supers) {
            const uint64_t d = first_block_of(s) + block;
            if (d >= direct_blocks)
                return damaged(damage, "extensible array's header");
            const uint64_t address = little_endian(&index[blocks_at + d * address_bytes], address_bytes);
            // The library gives the index block's own data blocks the offset
            // of their number among all of them, not among their super block's.
            return !undefined(address, address_bytes) &&
                   data_block_entry(address, super_first + d * entries, entries, offset, nullptr, 0,
                                    entry);
        }
        const uint64_t super = little_endian(
            &index[supers_at + (static_cast<size_t>(s) - direct_supers) * address_bytes],
            address_bytes);
        if (undefined(super, address_bytes))
            return false;
        // A super block: its prefix, where its data blocks are paged a bitmap
        // of their written pages (room for a whole byte of them a data
        // block), the data blocks' addresses, a checksum.
        const uint64_t blocks = data_blocks_of(s);
        const bool paged = entries > page_entries;
        const uint64_t bitmap_bytes = paged ? (entries / page_entries + 7) / 8 : 0;
        const size_t prefix = 6 + static_cast<size_t>(address_bytes + offset_width);
        if (super != super_block_at || super_first != super_block_first) {
            super_block_at = UINT64_MAX;
            if (!read_at(file, super, prefix + blocks * (bitmap_bytes + address_bytes) + 4,
                         &super_block) ||
                !block_holds(super_block, "EASB", super_first) || !checksum_holds(super_block))
                return damaged(damage, "extensible array's super block");
            super_block_at = super;
            super_block_first = super_first;
        }
        const uint64_t address = little_endian(
            &super_block[prefix + blocks * bitmap_bytes + block * address_bytes], address_bytes);
        return !undefined(address, address_bytes) &&
               data_block_entry(address, block_first, entries, offset,
                                paged ? &super_block[prefix] : nullptr,
                                block * (entries / page_entries), entry);
    }
};

}  // namespace

bool map_extensible_array(const MappedFile &file, uint64_t header, uint64_t chunk_bytes,
                          uint64_t first_chunk, size_t chunks, std::vector<ChunkPlace> *places,
                          const char **damage)
{
    const int offset_bytes = file.offset_bytes, length_bytes = file.length_bytes;
    // Signature, version, client, entry size, max bits, index entries, data
    // block minimum, super block minimum, page bits, six statistics, the
    // index block's address, the checksum.
    const size_t head_bytes = 12 + 6 * static_cast<size_t>(length_bytes) +
                              static_cast<size_t>(offset_bytes) + 4;
    std::vector<unsigned char> head;
    if (!read_at(file, header, head_bytes, &head) || memcmp(head.data(), "EAHD", 4) != 0 ||
        head[4] != 0 || head[5] > 1 || !checksum_holds(head))
        return damaged(damage, "extensible array's header");
    Array array{file, header, head[5] == 1, head[6], head[7], head[8], head[9], head[10],
                uint64_t{1} << (head[11] & 31), (head[7] + 7) / 8, 0, {}, 0, 0, 0, 0, 0, damage,
                UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, {}, {}, {}};
    const uint64_t index_block = little_endian(&head[12 + 6 * length_bytes], offset_bytes);
    // The statistics' fifth: one past the highest entry ever set.
    const uint64_t set_entries = little_endian(&head[12 + 4 * length_bytes], length_bytes);
    const ArrayEntries entry_form = {array.entry_bytes, array.filtered, offset_bytes};
    // Counts a valid file keeps small, and powers of two where the format wants them.
    if (head[11] > 31)
        return false;  // pages larger than the program reads
    if (!entry_form.hold_places() || array.max_bits < 1 || array.max_bits > 64 ||
        array.block_min_entries == 0 || (array.block_min_entries & (array.block_min_entries - 1)) ||
        array.super_min_pointers < 2 || (array.super_min_pointers & (array.super_min_pointers - 1)))
        return damaged(damage, "extensible array's header");
    if (undefined(index_block, offset_bytes) || first_chunk + chunks > set_entries)
        return false;  // chunks never written
    const int supers = 1 + array.max_bits - log2_of(array.block_min_entries);
    array.direct_supers = 2 * static_cast<size_t>(log2_of(array.super_min_pointers));
    if (supers < 1 || array.direct_supers > static_cast<size_t>(supers))
        return damaged(damage, "extensible array's header");
    array.indirect_supers = static_cast<size_t>(supers) - array.direct_supers;
    array.direct_blocks = 2 * (array.super_min_pointers - 1);

    // The index block: prefix, entries, data block and super block
    // addresses, checksum.
    array.index_entries_at = 6 + static_cast<size_t>(offset_bytes);
    array.blocks_at = array.index_entries_at + array.index_entries * array.entry_bytes;
    array.supers_at = array.blocks_at + array.direct_blocks * static_cast<size_t>(offset_bytes);
    const size_t index_bytes =
        array.supers_at + array.indirect_supers * static_cast<size_t>(offset_bytes) + 4;
    if (!read_at(file, index_block, index_bytes, &array.index) ||
        !array.prefix_holds(array.index, "EAIB") || !checksum_holds(array.index))
        return damaged(damage, "extensible array's index block");

    places->assign(chunks, {});
    std::vector<unsigned char> entry;
    for (size_t k = 0; k < chunks; k++) {
        if (!array.entry_of(first_chunk + k, &entry))
            return false;
        if (!entry_form.place(file, entry.data(), chunk_bytes, &(*places)[k],
                              "extensible array's data block", damage))
            return false;
    }
    return true;
}
