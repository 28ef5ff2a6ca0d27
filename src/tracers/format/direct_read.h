// Reads past the page cache, for the parts of a file that are not in
// memory: the disk's bytes land in the caller's memory at once, where a read
// through the cache costs a fresh page of the cache and a copy for each.
// Such a read leaves the file out of the cache, as it found it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// The offsets, lengths and memory of a direct read are multiples of this,
// which every Linux file system that takes direct reads accepts.
constexpr size_t DIRECT_ALIGN = 4096;

// A buffer of the reader's own for direct reads (read_direct_around):
// aligned, with a block's room on either side of what it is for.
struct FreeRoom {
    void operator()(unsigned char *room) const { free(room); }
};
using DirectRoom = std::unique_ptr<unsigned char[], FreeRoom>;

// Room for `bytes` bytes read from anywhere in a file; empty where memory
// is short.
DirectRoom direct_room(size_t bytes);

// A descriptor of the file open at `fd` for direct reads, which has read
// its first block so; -1 where the file system takes none (or /proc, by
// which the same file is opened again, is missing).
int open_direct(int fd);

// Whether the pages of `bytes` bytes at `offset` are in memory, tried at a
// few places across them with reads that fail rather than wait for the disk;
// true where the file system can't tell (tmpfs), whose files are read warm.
bool in_memory(int fd, uint64_t offset, uint64_t bytes);

// read_fully's result for `bytes` bytes at `offset` into `into`, whatever
// their alignment: the aligned middle read by `direct_fd` into `into` and
// moved into place, the edges through small aligned blocks of its own. Where
// a direct read fails or comes short, the whole range is read through `fd`
// instead, which tells what went wrong. Writes nothing outside `into`'s
// bytes; safe on any thread.
int read_direct(int direct_fd, int fd, void *into, size_t bytes, uint64_t offset,
                size_t *done = nullptr);

// read_fully's result for `bytes` bytes at `offset` read into `room`, one
// of direct_room's for as many, by one direct read of the blocks that hold
// them: they begin at `*start` of it. Where the direct read fails or comes
// short, they are read through `fd` at its beginning (*start is 0).
int read_direct_around(int direct_fd, int fd, unsigned char *room, size_t bytes,
                       uint64_t offset, size_t *start, size_t *done = nullptr);
