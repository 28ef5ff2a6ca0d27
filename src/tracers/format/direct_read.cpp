#include "format/direct_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "format/exact_read.h"

namespace {

// Room of at least a sixteenth of this lies on huge pages of this size.
constexpr size_t HUGE_ROOM = size_t{2} << 20;

uint64_t round_up(uint64_t value)
{
    return (value + DIRECT_ALIGN - 1) / DIRECT_ALIGN * DIRECT_ALIGN;
}

// Reads `bytes` bytes (a multiple of the alignment, into aligned memory)
// at the aligned `offset`, of which the first `needed` must be there: the
// file may end in the last block. False where the read fails or the file
// ends before them.
bool read_aligned(int direct_fd, unsigned char *into, size_t bytes, uint64_t offset,
                  size_t needed)
{
    size_t total = 0;
    while (total < needed) {
        const ssize_t got = pread(direct_fd, into + total,
                                  std::min<size_t>(bytes - total, size_t{1} << 30),
                                  static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        total += static_cast<size_t>(got);
        if (static_cast<size_t>(got) % DIRECT_ALIGN != 0)
            break;  // the end of the file
    }
    return total >= needed;
}

// Copies `bytes` bytes at `offset` into `into` from the aligned blocks that
// hold them, read into `blocks` (room for `blocks_bytes`); false where
// the direct read can't.
bool read_through_blocks(int direct_fd, unsigned char *blocks, size_t blocks_bytes,
                         unsigned char *into, size_t bytes, uint64_t offset)
{
    const uint64_t from = offset / DIRECT_ALIGN * DIRECT_ALIGN;
    const uint64_t length = round_up(offset + bytes) - from;
    if (length > blocks_bytes ||
        !read_aligned(direct_fd, blocks, length, from, offset + bytes - from))
        return false;
    memcpy(into, blocks + (offset - from), bytes);
    return true;
}

}  // namespace

DirectRoom direct_room(size_t bytes)
{
    if (bytes > SIZE_MAX - HUGE_ROOM - 2 * DIRECT_ALIGN)
        return nullptr;
    bytes += 2 * DIRECT_ALIGN;
    // The disk fills huge pages at twice the speed of small ones.
    const size_t alignment = bytes >= HUGE_ROOM / 16 ? HUGE_ROOM : DIRECT_ALIGN;
    bytes = (bytes + alignment - 1) / alignment * alignment;
    auto *room = static_cast<unsigned char *>(aligned_alloc(alignment, bytes));
    if (room != nullptr && alignment == HUGE_ROOM)
        madvise(room, bytes, MADV_HUGEPAGE);
    return DirectRoom(room);
}

int open_direct(int fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int direct_fd = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (direct_fd < 0)
        return -1;
    // The same file, and one whose system reads it directly.
    struct stat ours, theirs;
    bool usable = fstat(fd, &ours) == 0 && fstat(direct_fd, &theirs) == 0 &&
                  ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
    if (usable) {
        void *block = aligned_alloc(DIRECT_ALIGN, DIRECT_ALIGN);
        ssize_t got = -1;
        do
            got = block != nullptr ? pread(direct_fd, block, DIRECT_ALIGN, 0) : -1;
        while (got < 0 && errno == EINTR);
        usable = got >= 0;
        free(block);
    }
    if (!usable) {
        close(direct_fd);
        return -1;
    }
    return direct_fd;
}

bool in_memory(int fd, uint64_t offset, uint64_t bytes)
{
    constexpr int probes = 8;
    for (int k = 0; k < probes; k++) {
        char byte;
        iovec into = {&byte, 1};
        const uint64_t at = offset + bytes / probes * static_cast<uint64_t>(k);
        const ssize_t got = preadv2(fd, &into, 1, static_cast<off_t>(at), RWF_NOWAIT);
        // Only EAGAIN says the byte is not in memory. A file system that
        // can't tell (tmpfs: EOPNOTSUPP) holds its files in memory, or
        // reads them no faster past the page cache: read as a warm file.
        if (got < 0 && errno != EAGAIN)
            return true;
        if (got != 1)
            return false;
    }
    return true;
}

int read_direct(int direct_fd, int fd, void *into, size_t bytes, uint64_t offset, size_t *done)
{
    auto *const base = static_cast<unsigned char *>(into);
    // The middle: whole blocks of the file from its first block boundary,
    // read into the first aligned place of `into` that leaves room for them.
    const uint64_t middle = round_up(offset);
    const size_t file_lead = static_cast<size_t>(middle - offset);
    const size_t memory_lead =
        static_cast<size_t>(round_up(reinterpret_cast<uintptr_t>(base)) - reinterpret_cast<uintptr_t>(base));
    const size_t lead = std::max(file_lead, memory_lead);
    const size_t middle_bytes = bytes > lead ? (bytes - lead) / DIRECT_ALIGN * DIRECT_ALIGN : 0;
    if (middle_bytes == 0)
        return read_fully(fd, into, bytes, offset, done);

    // The edges are at most two blocks each, read whole into blocks here.
    alignas(DIRECT_ALIGN) unsigned char blocks[3 * DIRECT_ALIGN];
    unsigned char *const placed = base + memory_lead;
    const size_t tail_from = file_lead + middle_bytes;
    bool read = read_aligned(direct_fd, placed, middle_bytes, middle, middle_bytes);
    if (read && placed != base + file_lead)
        memmove(base + file_lead, placed, middle_bytes);
    read = read && (file_lead == 0 || read_through_blocks(direct_fd, blocks, sizeof blocks, base,
                                                          file_lead, offset));
    read = read && (tail_from == bytes ||
                    read_through_blocks(direct_fd, blocks, sizeof blocks, base + tail_from,
                                        bytes - tail_from, middle + middle_bytes));
    return read ? 0 : read_fully(fd, into, bytes, offset, done);
}

int read_direct_around(int direct_fd, int fd, unsigned char *room, size_t bytes,
                       uint64_t offset, size_t *start, size_t *done)
{
    const uint64_t from = offset / DIRECT_ALIGN * DIRECT_ALIGN;
    const auto lead = static_cast<size_t>(offset - from);
    if (read_aligned(direct_fd, room, round_up(lead + bytes), from, lead + bytes)) {
        *start = lead;
        return 0;
    }
    *start = 0;
    return read_fully(fd, room, bytes, offset, done);
}
