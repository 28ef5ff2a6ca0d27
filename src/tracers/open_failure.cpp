#include "open_failure.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file's signature; the superblock stands at 0 or after a user block of
// 512, 1024, 2048, ... bytes.
constexpr unsigned char HDF5_SIGNATURE[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

bool read_exactly(int fd, void *bytes, size_t count, uint64_t offset)
{
    return pread(fd, bytes, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
}

uint64_t little_endian(const unsigned char *bytes, int width)
{
    uint64_t value = 0;
    for (int k = width - 1; k >= 0; k--)
        value = value << 8 | bytes[k];
    return value;
}

// Where the superblock starts, or -1 where the file has no HDF5 signature.
int64_t superblock_offset(int fd, uint64_t file_bytes)
{
    unsigned char signature[sizeof HDF5_SIGNATURE];
    for (uint64_t offset = 0; offset + sizeof signature <= file_bytes;
         offset = offset == 0 ? 512 : offset * 2)
        if (read_exactly(fd, signature, sizeof signature, offset) &&
            memcmp(signature, HDF5_SIGNATURE, sizeof signature) == 0)
            return static_cast<int64_t>(offset);
    return -1;
}

// The end of the file that the superblock declares (its base address plus
// its end-of-file address), or 0 where it can't be read.
uint64_t declared_end(int fd, uint64_t superblock)
{
    unsigned char head[96];
    if (!read_exactly(fd, head, 16, superblock))
        return 0;
    const int version = head[8];
    int offset_bytes = 0;
    uint64_t addresses = 0;  // where the base address stands
    if (version == 0 || version == 1) {
        offset_bytes = head[13];
        addresses = version == 0 ? 24 : 28;
    } else if (version == 2 || version == 3) {
        offset_bytes = head[9];
        addresses = 12;
    } else {
        return 0;
    }
    if (offset_bytes != 2 && offset_bytes != 4 && offset_bytes != 8)
        return 0;
    // Base address, then one address (free space or superblock extension),
    // then the end-of-file address.
    if (!read_exactly(fd, head, 3 * static_cast<size_t>(offset_bytes), superblock + addresses))
        return 0;
    const uint64_t base = little_endian(head, offset_bytes);
    const uint64_t end = little_endian(head + 2 * offset_bytes, offset_bytes);
    uint64_t total = 0;
    return __builtin_add_overflow(base, end, &total) ? 0 : total;
}

void say(char *cause, size_t cause_bytes, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void say(char *cause, size_t cause_bytes, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(cause, cause_bytes, format, args);
    va_end(args);
}

void errno_cause(int error, char *cause, size_t cause_bytes)
{
    switch (error) {
    case ENOENT: say(cause, cause_bytes, "it does not exist (or is a dangling symbolic link)"); break;
    case EISDIR: say(cause, cause_bytes, "it is a directory"); break;
    case EACCES:
    case EPERM: say(cause, cause_bytes, "no permission to read it"); break;
    case ELOOP: say(cause, cause_bytes, "too many levels of symbolic links"); break;
    default: say(cause, cause_bytes, "it can't be read (%s)", strerror(error)); break;
    }
}

// Whether the library's own file locking is turned off by the user.
bool locking_disabled()
{
    const char *setting = getenv("HDF5_USE_FILE_LOCKING");
    return setting != nullptr && strcmp(setting, "FALSE") == 0;
}

}  // namespace

void open_failure_cause(const char *file_name, char *cause, size_t cause_bytes)
{
    say(cause, cause_bytes, "missing, unreadable or not HDF5");

    struct stat status;
    if (stat(file_name, &status) != 0) {
        errno_cause(errno, cause, cause_bytes);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        errno_cause(EISDIR, cause, cause_bytes);
        return;
    }
    const int fd = open(file_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno_cause(errno, cause, cause_bytes);
        return;
    }

    // A writer holds its file locked as long as it has it open; the library
    // takes the same shared lock to read, and refuses the file when it can't.
    if (!locking_disabled() && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        say(cause, cause_bytes,
            "another process holds it open for writing (a simulation still writing it?); if "
            "the file is known to be complete, HDF5_USE_FILE_LOCKING=FALSE lets it be read");
    } else {
        const uint64_t file_bytes = static_cast<uint64_t>(status.st_size);
        const int64_t superblock = superblock_offset(fd, file_bytes);
        const uint64_t end = superblock < 0 ? 0 : declared_end(fd, static_cast<uint64_t>(superblock));
        if (superblock < 0)
            say(cause, cause_bytes, "it is not an HDF5 file (no HDF5 signature)");
        else if (end > file_bytes)
            say(cause, cause_bytes,
                "it is truncated: the file has %" PRIu64 " bytes, the snapshot declares %" PRIu64,
                file_bytes, end);
    }
    close(fd);  // also gives up the probing lock
}
