// The program's own reads of a snapshot file: whole, however the kernel
// hands them out.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads `bytes` bytes at `offset` into `into`, again where a read was
// interrupted or gave fewer bytes. 0 when every byte was read, -1 where the
// file ends first (`*done`, where given, tells how many bytes came before
// it), else the errno of the read that failed. Safe on any thread.
int read_fully(int fd, void *into, size_t bytes, uint64_t offset, size_t *done = nullptr);
