// A thread's floating-point environment: rounding, exception masks and, on
// x86-64, SSE's flush-to-zero and denormals-are-zero modes. A plugin the
// HDF5 library loads may set those modes when it is loaded (plugins built
// with -ffast-math do), for the thread that loads it and the threads it
// starts later; the read keeps its own arithmetic, and its host's, out of
// their reach.
#pragma once

#include <cfenv>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// The calling thread's environment, kept when made and put back when gone.
class FloatEnvironment {
public:
    FloatEnvironment()
    {
        fegetenv(&saved_);
#if defined(__x86_64__)
        csr_ = _mm_getcsr();
#endif
    }
    ~FloatEnvironment()
    {
        fesetenv(&saved_);
#if defined(__x86_64__)
        _mm_setcsr(csr_);
#endif
    }
    FloatEnvironment(const FloatEnvironment &) = delete;
    FloatEnvironment &operator=(const FloatEnvironment &) = delete;

private:
    fenv_t saved_;
#if defined(__x86_64__)
    unsigned csr_ = 0;
#endif
};

// Puts the calling thread in the default environment, in which every
// conversion of the read is exact (subnormals kept, rounding to nearest).
inline void use_default_float_environment()
{
    fesetenv(FE_DFL_ENV);
#if defined(__x86_64__)
    _mm_setcsr(0x1f80);  // every exception masked, round to nearest, no FTZ or DAZ
#endif
}
