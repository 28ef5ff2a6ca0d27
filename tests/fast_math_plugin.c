/* A filter plugin that leaves a chunk as it is but, once it is loaded, has
   the loading thread flush subnormals to zero and take them as zero
   (SSE's FTZ and DAZ modes), as a plugin built with -ffast-math does
   through its start-up code. */
#include <H5PLextern.h>
#include <xmmintrin.h>

#define FAST_MATH_FILTER 32500

static size_t leave_as_is(unsigned flags, size_t count, const unsigned values[], size_t bytes,
                          size_t *buffer_bytes, void **buffer)
{
    (void)flags, (void)count, (void)values, (void)buffer_bytes, (void)buffer;
    return bytes;
}

static const H5Z_class2_t FILTER = {H5Z_CLASS_T_VERS, FAST_MATH_FILTER, 1, 1, "fast math",
                                    NULL, NULL, leave_as_is};

__attribute__((constructor)) static void set_fast_math(void)
{
    _mm_setcsr(_mm_getcsr() | 0x8040);
}

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }

const void *H5PLget_plugin_info(void) { return &FILTER; }
