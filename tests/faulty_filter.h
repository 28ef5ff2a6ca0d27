// A filter of the tests' own whose undoing crashes inside the allocator
// with the allocator's lock held, as a heap that the library corrupted makes
// malloc crash: malloc_stats writes to standard error under the lock of each
// arena, and this standard error crashes when written. A worker that
// allocates next waits for that lock for good. It takes glibc's allocator,
// not AddressSanitizer's.
#pragma once

#include <csignal>
#include <cstdio>

#include <malloc.h>

#include <hdf5.h>

constexpr H5Z_filter_t CRASHES_IN_MALLOC = 301;

inline ssize_t crash_on_write(void *, const char *, size_t)
{
    raise(SIGSEGV);
    return -1;
}

inline size_t crash_in_malloc(unsigned flags, size_t, const unsigned[], size_t bytes, size_t *,
                              void **)
{
    if (flags & H5Z_FLAG_REVERSE) {
        cookie_io_functions_t crashing = {};
        crashing.write = crash_on_write;
        FILE *crashing_stream = fopencookie(nullptr, "w", crashing);
        setvbuf(crashing_stream, nullptr, _IONBF, 0);
        stderr = crashing_stream;
        malloc_stats();
    }
    return bytes;
}

// Registers it with the library, for writing and reading.
inline herr_t register_filter_crashing_in_malloc()
{
    const H5Z_class2_t crashing = {H5Z_CLASS_T_VERS, CRASHES_IN_MALLOC, 1, 1, "crashes in malloc",
                                   nullptr, nullptr, crash_in_malloc};
    return H5Zregister(&crashing);
}
