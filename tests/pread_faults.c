/* Faults of the machine under a program's reads, preloaded (LD_PRELOAD) into
 * it. The environment says which:
 *   PREAD_FAULTS=short,eintr   every read gives at most 3 bytes; every other
 *                              read is interrupted (EINTR) before any byte
 *   PREAD_FAULTS=directblock   every read past the page cache (O_DIRECT) of
 *                              more than a block gives a block less
 *   PREAD_FAULTS_EIO=own       the program's own reads (descriptors opened
 *                              close-on-exec, which the HDF5 library's are not)
 *                              fail with EIO
 *   PREAD_FAULTS_CUT=PATH:AT:SIZE[:PAUSE]
 *                              before the first read of PATH that reaches
 *                              offset AT, PATH is cut to SIZE bytes; with PAUSE,
 *                              only the program's own reads cut it, after a
 *                              pause of PAUSE milliseconds (while the rest of
 *                              the program goes on) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static atomic_uint calls;
static atomic_int cut_done;

static int wanted(const char *variable, const char *word)
{
    const char *setting = getenv(variable);
    return setting != NULL && strstr(setting, word) != NULL;
}

static void cut_if_due(int fd, off_t offset, size_t bytes, int own)
{
    const char *setting = getenv("PREAD_FAULTS_CUT");
    if (setting == NULL || atomic_load(&cut_done))
        return;
    char path[4096];
    long long at = 0, size = 0, pause = -1;
    const char *colon = strchr(setting, ':');
    if (colon == NULL || (size_t)(colon - setting) >= sizeof path ||
        sscanf(colon + 1, "%lld:%lld:%lld", &at, &size, &pause) < 2 ||
        offset + (off_t)bytes <= at ||
        (pause >= 0 && !own))
        return;
    memcpy(path, setting, (size_t)(colon - setting));
    path[colon - setting] = '\0';
    struct stat of_path, of_fd;
    if (stat(path, &of_path) != 0 || fstat(fd, &of_fd) != 0 || of_path.st_ino != of_fd.st_ino ||
        of_path.st_dev != of_fd.st_dev)
        return;
    if (atomic_exchange(&cut_done, 1))
        return;
    if (pause > 0)
        usleep((useconds_t)(pause * 1000));
    if (truncate(path, size) != 0)
        perror("pread_faults: truncate");
}

ssize_t pread(int fd, void *into, size_t bytes, off_t offset)
{
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (real == NULL)
        real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    const int own = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    cut_if_due(fd, offset, bytes, own);
    if (own && wanted("PREAD_FAULTS_EIO", "own")) {
        errno = EIO;
        return -1;
    }
    if (wanted("PREAD_FAULTS", "eintr") && atomic_fetch_add(&calls, 1) % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (wanted("PREAD_FAULTS", "directblock") && (fcntl(fd, F_GETFL) & O_DIRECT) != 0 &&
        bytes > 4096)
        bytes -= 4096;
    if (wanted("PREAD_FAULTS", "short") && bytes > 3)
        bytes = 3;
    return real(fd, into, bytes, offset);
}
