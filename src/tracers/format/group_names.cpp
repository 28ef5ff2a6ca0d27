/*
 * Walks an old-style group from the symbol table message in its object header: loads the local
 * heap, follows the heap's free list, then descends the B-tree to its symbol nodes. Keys and
 * entries hold offsets into the heap, so the heap has to be loaded before the descent can test
 * them. One set of visited addresses is shared by the whole descent. The first check that fails
 * ends the walk and leaves the name of its structure in `*damage`.
 */
#include "format/group_names.h"

#include <cstring>
#include <set>
#include <vector>

#include "format/object_header.h"

namespace {

constexpr unsigned SYMBOL_TABLE_MESSAGE = 0x0011;
// Bounds on what a valid file holds, so that damage can't make a walk long.
constexpr uint64_t MOST_HEAP_BYTES = uint64_t{1} << 26;
constexpr size_t MOST_NODES = size_t{1} << 16, MOST_ENTRIES = size_t{1} << 16;
constexpr int MOST_LEVELS = 32;
// The library's end of a free list (H5HL_FREE_NULL), or the undefined offset.
constexpr uint64_t FREE_LIST_END = 1;

struct Heap {
    std::vector<unsigned char> data;

    // Whether a name at `offset` ends in the heap.
    bool holds_name(uint64_t offset) const
    {
        // The bound is tested first: it keeps the index valid and the subtraction from wrapping.
        // An empty heap holds no name.
        return offset < data.size() && memchr(&data[offset], 0, data.size() - offset) != nullptr;
    }
};

// Always false, so that a check can record its structure and fail in one return. Only the pointer
// is kept, hence the string literals.
bool damaged(const char **damage, const char *structure)
{
    *damage = structure;
    return false;
}

bool read_heap(const MappedFile &file, uint64_t at, Heap *heap, const char **damage)
{
    const int L = file.length_bytes, O = file.offset_bytes;
    std::vector<unsigned char> head;
    if (!read_at(file, at, 8 + 2 * static_cast<size_t>(L) + O, &head) ||
        memcmp(head.data(), "HEAP", 4) != 0 || head[4] != 0)
        return damaged(damage, "local heap");
    const uint64_t bytes = little_endian(&head[8], L), free = little_endian(&head[8 + L], L);
    const uint64_t data_at = little_endian(&head[8 + 2 * L], O);
    if (bytes > MOST_HEAP_BYTES || !read_at(file, data_at, bytes, &heap->data))
        return damaged(damage, "local heap");
    // Each free block: the offset of the next, its size, inside the data.
    size_t blocks = 0;
    for (uint64_t offset = free; offset != FREE_LIST_END && !undefined(offset, L); blocks++) {
        // The count ends a list that loops: in a heap of 64 bytes, the sixth block fails. `offset
        // > bytes` comes before the subtraction, which would wrap otherwise.
        if (blocks > bytes / 16 || offset > bytes || 2 * uint64_t(L) > bytes - offset)
            return damaged(damage, "local heap's free list");
        const uint64_t next = little_endian(&heap->data[offset], L);
        const uint64_t size = little_endian(&heap->data[offset + L], L);
        // A block's size includes its own two fields, so it's at least 2 * L.
        if (size < 2 * uint64_t(L) || size > bytes - offset)
            return damaged(damage, "local heap's free list");
        offset = next;
    }
    return true;
}

// A symbol node: its entries' names, each an offset into the heap.
bool symbols_sound(const MappedFile &file, uint64_t at, const Heap &heap, const char **damage)
{
    const int L = file.length_bytes, O = file.offset_bytes;
    std::vector<unsigned char> head;
    if (!read_at(file, at, 8, &head) || memcmp(head.data(), "SNOD", 4) != 0 || head[4] != 1)
        return damaged(damage, "symbol node");
    // With 8-byte lengths and addresses an entry takes 40 bytes, its name's offset first.
    const size_t count = little_endian(&head[6], 2), entry = L + O + 24;
    std::vector<unsigned char> entries;
    if (!read_at(file, at + 8, count * entry, &entries))
        return damaged(damage, "symbol node");
    for (size_t k = 0; k < count; k++)
        if (!heap.holds_name(little_endian(&entries[k * entry], L)))
            return damaged(damage, "symbol node's names");
    return true;
}

// A node of the group's B-tree, `level` above its symbol nodes: its keys
// are names too, which the library compares on a look-up.
bool node_sound(const MappedFile &file, uint64_t at, int level, const Heap &heap,
                std::set<uint64_t> &seen, const char **damage)
{
    const int L = file.length_bytes, O = file.offset_bytes;
    std::vector<unsigned char> head, body;
    // An address met twice fails, which stops cycles. A level of -1 takes the root at whatever
    // level it states, up to the bound; below it each level must be exactly one less, so the
    // recursion ends.
    if (seen.size() > MOST_NODES || !seen.insert(at).second ||
        !read_at(file, at, 8 + 2 * static_cast<size_t>(O), &head) ||
        memcmp(head.data(), "TREE", 4) != 0 || head[4] != 0 ||
        (level >= 0 && head[5] != level) || head[5] > MOST_LEVELS)
        return damaged(damage, "B-tree node");
    const int node_level = head[5];
    const size_t entries = little_endian(&head[6], 2), pair = L + O;
    // Keys and children alternate, with one key more than children: for 2 entries of 8-byte
    // fields, 40 bytes, keys at 0, 16 and 32, children at 8 and 24.
    if (entries > MOST_ENTRIES || !read_at(file, at + head.size(), entries * pair + L, &body))
        return damaged(damage, "B-tree node");
    for (size_t k = 0; k <= entries; k++)
        if (!heap.holds_name(little_endian(&body[k * pair], L)))
            return damaged(damage, "B-tree node's keys");
    for (size_t k = 0; k < entries; k++) {
        const uint64_t child = little_endian(&body[k * pair + L], O);
        if (node_level == 0 ? !symbols_sound(file, child, heap, damage)
                            : !node_sound(file, child, node_level - 1, heap, seen, damage))
            return false;
    }
    return true;
}

}  // namespace

bool group_names_sound(const MappedFile &file, uint64_t header, const char **damage)
{
    std::vector<unsigned char> table;
    const size_t O = static_cast<size_t>(file.offset_bytes);
    // The message holds two addresses, the B-tree's and then the heap's.
    if (!read_header_message(file, header, SYMBOL_TABLE_MESSAGE, &table) || table.size() < 2 * O)
        return true;
    Heap heap;
    std::set<uint64_t> seen;
    return read_heap(file, little_endian(&table[O], file.offset_bytes), &heap, damage) &&
           node_sound(file, little_endian(table.data(), file.offset_bytes), -1, heap, seen, damage);
}
