#include "format/chunk_map.h"

#include <cstring>
#include <set>

#include "format/latest_indexes.h"
#include "format/object_header.h"

namespace {

constexpr int MOST_LEVELS = 64;  // of a B-tree: damage can't make a walk long
constexpr uint8_t CHUNKED_LAYOUT = 2;

// A key of a version 1 B-tree of chunks of one dimension: the chunk's offset
// and the element's. Left keys are chunks' (the element's offset 0); the
// right key after a node's last chunk is its left key with the element's
// offset one element on. Keys run in this order.
struct Key {
    uint64_t chunk, element;
    bool operator<(const Key &other) const
    {
        return chunk != other.chunk ? chunk < other.chunk : element < other.element;
    }
    bool operator<=(const Key &other) const { return !(other < *this); }
};

// A walk of a version 1 B-tree of chunks of one dimension.
struct Walk {
    const MappedFile &file;
    uint64_t chunk_entries, first_chunk;
    size_t chunks;
    std::vector<ChunkPlace> &places;
    std::vector<bool> found;
    std::set<uint64_t> visited;
    const char **damage;

    static constexpr size_t KEY_BYTES = 4 + 4 + 2 * 8;  // size, filter mask, two offsets

    // The node at `at`, of `level` (-1: the root, any), whose keys lie in
    // [low, high]. A node of no entries holds no chunk: a tree never written.
    bool node(uint64_t at, int level, Key low, Key high)
    {
        const size_t address_bytes = static_cast<size_t>(file.offset_bytes);
        std::vector<unsigned char> head;
        if (!visited.insert(at).second || !read_at(file, at, 8 + 2 * address_bytes, &head) ||
            memcmp(head.data(), "TREE", 4) != 0 || head[4] != 1)
            return damaged(damage, "B-tree node");
        const int node_level = head[5];
        const size_t entries = little_endian(&head[6], 2);
        if ((level >= 0 && node_level != level) || node_level > MOST_LEVELS)
            return damaged(damage, "B-tree node");
        if (entries == 0)
            return false;
        const size_t entry_bytes = KEY_BYTES + address_bytes;
        std::vector<unsigned char> body;
        if (!read_at(file, at + head.size(), entries * entry_bytes + KEY_BYTES, &body))
            return damaged(damage, "B-tree node");
        const auto key = [&](size_t i) {
            return Key{little_endian(&body[i * entry_bytes + 8], 8),
                       little_endian(&body[i * entry_bytes + 16], 8)};
        };
        for (size_t i = 0; i <= entries; i++) {
            const Key k = key(i);
            if (k < low || high < k || (i > 0 && k <= key(i - 1)) ||
                (i < entries && (k.chunk % chunk_entries != 0 || k.element != 0)))
                return damaged(damage, "B-tree node");
        }
        for (size_t i = 0; i < entries; i++) {
            const unsigned char *entry = &body[i * entry_bytes];
            const uint64_t child = little_endian(entry + KEY_BYTES, file.offset_bytes);
            if (undefined(child, file.offset_bytes))
                return damaged(damage, "B-tree node");
            const Key from = key(i), to = key(i + 1);
            if (node_level > 0) {
                // Only the subtrees that may hold chunks of the share.
                if (to.chunk < first_chunk * chunk_entries ||
                    from.chunk >= (first_chunk + chunks) * chunk_entries)
                    continue;
                if (!node(child, node_level - 1, from, to))
                    return false;
                continue;
            }
            const uint64_t k = from.chunk / chunk_entries;
            if (k < first_chunk || k - first_chunk >= chunks)
                continue;
            const uint64_t bytes = little_endian(entry, 4);
            if (found[k - first_chunk] || bytes == 0)
                return damaged(damage, "B-tree node");
            if (!inside(file, child, bytes))
                return false;  // a chunk that can't be read: the library's reads tell
            found[k - first_chunk] = true;
            places[k - first_chunk] = {file.base + child, bytes,
                                       static_cast<uint32_t>(little_endian(entry + 4, 4))};
        }
        return true;
    }
};

}  // namespace

bool map_chunks(const MappedFile &file, uint64_t header, uint64_t chunk_entries,
                size_t element_bytes, uint64_t first_chunk, size_t chunks,
                std::vector<ChunkPlace> *places, const char **damage)
{
    // Every chunk the map finds has an entry of at least an address in the
    // file: more chunks than that can't all be there, and a damaged extent
    // must not make the map's room.
    if (file.offset_bytes != 8 || file.length_bytes < 2 || file.length_bytes > 8 ||
        chunk_entries == 0 || chunks == 0 || chunks > file.declared_end / 8)
        return false;
    std::vector<unsigned char> layout;
    if (!read_layout_message(file, header, &layout) || layout.size() < 3 ||
        layout[1] != CHUNKED_LAYOUT)
        return false;
    if (layout[0] == 4)
        return map_latest_index(file, layout, chunk_entries, element_bytes, first_chunk, chunks,
                                places, damage);
    // Version 3, chunked, two dimensions (the chunk's and the element's),
    // the B-tree's address, then each dimension's size in 4 bytes.
    const size_t layout_bytes = 3 + 8 + 2 * 4;
    if (layout.size() < layout_bytes || layout[0] != 3 || layout[2] != 2)
        return false;
    const uint64_t tree = little_endian(&layout[3], 8);
    if (undefined(tree, 8) || little_endian(&layout[11], 4) != chunk_entries ||
        little_endian(&layout[15], 4) != element_bytes)
        return false;
    places->assign(chunks, {});
    Walk walk{file, chunk_entries, first_chunk, chunks, *places, std::vector<bool>(chunks), {},
              damage};
    if (!walk.node(tree, -1, {0, 0}, {UINT64_MAX, UINT64_MAX}))
        return false;
    for (const bool found : walk.found)
        if (!found)
            return false;
    return true;
}
