/*
 * Repeats pread until the whole range is read, moving pointer, count and offset on together after
 * each short read.
 */
#include "format/exact_read.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

int read_fully(int fd, void *into, size_t bytes, uint64_t offset, size_t *done)
{
    const size_t wanted = bytes;
    auto *at = static_cast<unsigned char *>(into);
    while (bytes > 0) {
        // Linux moves at most about 2 GiB in one read.
        const ssize_t got = pread(fd, at, std::min<size_t>(bytes, size_t{1} << 30),
                                  static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        // Asked for 100 bytes at offset 60 of a 130-byte file, the loop gets 70, then 0 here: done
        // becomes 70.
        if (got == 0) {
            if (done != nullptr)
                *done = wanted - bytes;
            return -1;
        }
        at += got;
        bytes -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return 0;
}
