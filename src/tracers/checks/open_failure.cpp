#include "checks/open_failure.h"
#include "format/superblock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The attribute lets the compiler check each call's arguments against its format, as it does for
// printf.
void say(char *cause, size_t cause_bytes, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void say(char *cause, size_t cause_bytes, const char *format, ...)
{
    // Each call overwrites the whole clause rather than adding to it; text longer than the buffer
    // is cut and still terminated, provided cause_bytes is not 0.
    va_list args;
    va_start(args, format);
    vsnprintf(cause, cause_bytes, format, args);
    va_end(args);
}

// The error comes in as a value, not read from errno here, so that a caller can also pass a code
// it found by other means, as with EISDIR.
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

// The access mode of this process's descriptor `fd`, as /proc tells it.
int access_mode(int fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE *info = fopen(path, "re");
    if (info == nullptr)
        return O_RDONLY;
    unsigned flags = 0;
    char line[128];
    while (fgets(line, sizeof line, info) != nullptr)
        if (sscanf(line, "flags: %o", &flags) == 1)
            break;
    fclose(info);
    return static_cast<int>(flags) & O_ACCMODE;
}

}  // namespace

bool held_for_writing_here(const char *file_name)
{
    struct stat file;
    if (stat(file_name, &file) != 0)
        return false;  // the open tells why
    DIR *descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return false;
    bool held = false;
    while (const dirent *entry = readdir(descriptors)) {
        char *end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        struct stat other;
        if (end == entry->d_name || *end != '\0' || fd == dirfd(descriptors) ||
            fstat(static_cast<int>(fd), &other) != 0)
            continue;
        if (other.st_dev == file.st_dev && other.st_ino == file.st_ino &&
            access_mode(static_cast<int>(fd)) != O_RDONLY) {
            held = true;
            break;
        }
    }
    closedir(descriptors);
    return held;
}

void open_failure_cause(const char *file_name, char *cause, size_t cause_bytes)
{
    // Written first as the fallback: a file that passes every probe below leaves these words
    // standing.
    say(cause, cause_bytes, "missing, unreadable or not HDF5");

    struct stat status;
    // stat follows symbolic links, so a dangling one fails here with ENOENT. Its size is also what
    // the superblock's declared end is compared with.
    if (stat(file_name, &status) != 0) {
        errno_cause(errno, cause, cause_bytes);
        return;
    }
    // Needed before the open: a directory can be opened read-only without an error, and would then
    // be probed as if it were a file.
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
        int error = 0;
        // The order of the tests decides the clause: a file both marked open and short is reported
        // as marked open. With 1000 bytes on disk and a declared end of 4096 it is truncated; a
        // declared end of 1000 or less is no fault here.
        const Superblock superblock = read_superblock(fd, file_bytes, &error);
        if (error != 0)
            errno_cause(error, cause, cause_bytes);
        else if (superblock.offset < 0)
            say(cause, cause_bytes, "it is not an HDF5 file (no HDF5 signature)");
        else if (superblock.marked_open)
            // A single-writer/multiple-reader writer holds no lock, nor does
            // one that was killed.
            say(cause, cause_bytes,
                "its superblock marks it open for writing: a writer has it open (a simulation "
                "still writing it?) or was stopped before it closed it; if the file is known to "
                "be complete, \"h5clear -s %s\" clears the mark", file_name);
        else if (superblock.end_undefined)
            say(cause, cause_bytes,
                "its superblock declares no end of the file (an undefined end-of-file address): "
                "the file is damaged");
        else if (superblock.declared_end > file_bytes)
            say(cause, cause_bytes,
                "it is truncated: the file has %" PRIu64 " bytes, the snapshot declares %" PRIu64,
                file_bytes, superblock.declared_end);
    }
    close(fd);  // also gives up the probing lock
}
