#include "format/object_header.h"

#include <cstring>
#include <set>
#include <utility>

namespace {

// Bounds on what a valid file holds, so that damage can't make a walk long.
constexpr int MOST_HEADER_BLOCKS = 64;
constexpr uint64_t MOST_BLOCK_BYTES = uint64_t{1} << 24;
constexpr unsigned LAYOUT_MESSAGE = 0x0008, CONTINUATION_MESSAGE = 0x0010;
constexpr uint8_t SHARED_MESSAGE = 0x02;
// Version 2 headers: which optional fields they hold.
constexpr uint8_t CREATION_ORDER_TRACKED = 0x04, PHASE_CHANGE_STORED = 0x10, TIMES_STORED = 0x20;

// A block of messages: where it lies, its bytes, and where in it the
// messages start (after a version 2 header's prefix; continuation blocks'
// own signature is skipped where they are read).
struct Block {
    uint64_t at, length;
    size_t messages = 0;
};

// The messages of one block, `message_head` bytes a message header, in
// version 1's form (type 2 bytes, size 2, flags 1, reserved 3) or 2's
// (type 1, size 2, flags 1, perhaps a creation order of 2). Finds the
// message of type `wanted`, or adds the continuation blocks to `blocks`;
// false where a message runs past its block or the one wanted is shared.
bool scan_messages(const MappedFile &file, const unsigned char *messages, size_t bytes, int version,
                   size_t message_head, unsigned wanted, std::vector<Block> *blocks,
                   std::vector<unsigned char> *layout, bool *found)
{
    for (size_t m = 0; m + message_head <= bytes;) {
        const unsigned type = version == 1 ? static_cast<unsigned>(little_endian(&messages[m], 2))
                                           : messages[m];
        const size_t size = little_endian(&messages[m + (version == 1 ? 2 : 1)], 2);
        const uint8_t flags = messages[m + (version == 1 ? 4 : 3)];
        if (size > bytes - m - message_head)
            return false;
        const unsigned char *data = &messages[m + message_head];
        if (type == wanted) {
            if (flags & SHARED_MESSAGE)
                return false;
            layout->assign(data, data + size);
            *found = true;
            return true;
        }
        if (type == CONTINUATION_MESSAGE) {
            if (size < static_cast<size_t>(file.offset_bytes + file.length_bytes))
                return false;
            const uint64_t next = little_endian(data, file.offset_bytes);
            if (undefined(next, file.offset_bytes))
                return false;
            blocks->push_back({next, little_endian(data + file.offset_bytes, file.length_bytes), 0});
        }
        m += message_head + size;
    }
    return true;
}

}  // namespace

bool read_layout_message(const MappedFile &file, uint64_t header,
                         std::vector<unsigned char> *layout)
{
    return read_header_message(file, header, LAYOUT_MESSAGE, layout);
}

bool read_header_message(const MappedFile &file, uint64_t header, unsigned type,
                         std::vector<unsigned char> *layout)
{
    std::vector<unsigned char> head;
    if (!read_at(file, header, 6, &head))
        return false;
    std::vector<Block> blocks;
    int version = 0;
    size_t message_head = 0;
    if (head[0] == 1) {
        // Version, reserved, messages (2), references (4), size (4), padding to 8.
        std::vector<unsigned char> prefix;
        if (!read_at(file, header, 16, &prefix))
            return false;
        version = 1;
        message_head = 8;
        blocks.push_back({header + 16, little_endian(&prefix[8], 4), 0});
    } else if (memcmp(head.data(), "OHDR", 4) == 0 && head[4] == 2) {
        const uint8_t flags = head[5];
        const size_t size_bytes = size_t{1} << (flags & 0x03);
        const size_t prefix = 6 + (flags & TIMES_STORED ? 16 : 0) +
                              (flags & PHASE_CHANGE_STORED ? 4 : 0) + size_bytes;
        std::vector<unsigned char> start;
        if (!read_at(file, header, prefix, &start))
            return false;
        version = 2;
        message_head = flags & CREATION_ORDER_TRACKED ? 6 : 4;
        // The first block is the header itself: prefix, messages, checksum.
        const uint64_t messages =
            little_endian(&start[prefix - size_bytes], static_cast<int>(size_bytes));
        if (messages > MOST_BLOCK_BYTES)
            return false;
        blocks.push_back({header, prefix + messages + 4, prefix});
    } else {
        return false;
    }

    std::set<uint64_t> seen;
    for (size_t b = 0; b < blocks.size(); b++) {
        const uint64_t at = blocks[b].at, length = blocks[b].length;
        size_t from = blocks[b].messages, to = static_cast<size_t>(length);
        std::vector<unsigned char> block;
        if (blocks.size() > MOST_HEADER_BLOCKS || !seen.insert(at).second ||
            length > MOST_BLOCK_BYTES || !read_at(file, at, length, &block))
            return false;
        if (version == 2) {
            // Continuation blocks: "OCHK", messages, checksum.
            if (b > 0 && (length < 8 || memcmp(block.data(), "OCHK", 4) != 0))
                return false;
            if (!checksum_holds(block))
                return false;
            from = b > 0 ? 4 : from;
            to = static_cast<size_t>(length) - 4;
        }
        bool found = false;
        if (from > to || !scan_messages(file, block.data() + from, to - from, version,
                                        message_head, type, &blocks, layout, &found))
            return false;
        if (found)
            return true;
    }
    return false;
}
