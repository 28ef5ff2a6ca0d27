// The program with faults of the library built in, for the tests: the
// reader's calls of H5Dclose and pread pass through the wrappers below
// (linked with --wrap). The environment says which:
//   CRASH_CLOSING=FIELD   closing FIELD of the second snapshot crashes
//   STUCK_READS=1         the workers' reads of the second snapshot never
//                         return (as when one waits for good on a lock that
//                         the crashed thread holds)
//   SLOW_READS=MS         each of the workers' reads of the second snapshot
//                         waits MS milliseconds first
//   CRASH_IN_MALLOC=1     filter 301 crashes inside the allocator, with the
//                         allocator's lock held, where the library undoes it
// It reads with four workers.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include <hdf5.h>

#include "../common.h"
#include "base/tracer_fields.h"
#include "faulty_filter.h"
#include "read_input.h"
#include "pass/account.h"

namespace {

const char *crash_closing = getenv("CRASH_CLOSING");
const bool stuck_reads = getenv("STUCK_READS") != nullptr;
const int slow_reads = getenv("SLOW_READS") != nullptr ? atoi(getenv("SLOW_READS")) : 0;

bool of_second_snapshot(int fd)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    return length > 0 &&
           std::string(path, static_cast<size_t>(length)).find(SECOND_SNAPSHOT) != std::string::npos;
}

}  // namespace

extern "C" herr_t __real_H5Dclose(hid_t dataset);
extern "C" ssize_t __real_pread(int fd, void *into, size_t bytes, off_t offset);

extern "C" herr_t __wrap_H5Dclose(hid_t dataset)
{
    if (crash_closing != nullptr) {
        char name[64] = "", file[4096] = "";
        H5Iget_name(dataset, name, sizeof name);
        H5Fget_name(dataset, file, sizeof file);
        if (name[0] == '/' && strcmp(name + 1, crash_closing) == 0 &&
            strstr(file, SECOND_SNAPSHOT) != nullptr)
            raise(SIGSEGV);
    }
    return __real_H5Dclose(dataset);
}

extern "C" ssize_t __wrap_pread(int fd, void *into, size_t bytes, off_t offset)
{
    if (stuck_reads && gettid() != getpid() && of_second_snapshot(fd))
        for (;;)
            pause();
    if (slow_reads > 0 && gettid() != getpid() && of_second_snapshot(fd))
        usleep(static_cast<useconds_t>(slow_reads) * 1000);
    return __real_pread(fd, into, bytes, offset);
}

int main()
{
    if (getenv("CRASH_IN_MALLOC") != nullptr)
        register_filter_crashing_in_malloc();
    set_worker_threads(4);
    Param.ReadLimit = -100;
    printf("%f\n", read_input());
    finish_account();
    return 0;
}
