/*
 * Printing is limited to the task where job_prints() holds, while job_field_ends() runs on each
 * task that has entries to account for, before that test is made.
 */
#include "account.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../common.h"
#include "job.h"

void account(const char *format, ...)
{
    if (!job_prints())
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void account_field_values(const float *values, uint64_t count, uint64_t n)
{
    if (n == 0) {
        account("=====> no entries\n");
        return;
    }
    float first_value = 0, last_value = 0;
    job_field_ends(values, count, &first_value, &last_value);
    account("=====> %e  ==  %e\n", static_cast<double>(first_value),
            static_cast<double>(last_value));
}

void finish_account()
{
    if (!job_prints())
        return;
    // Cleared so that an old error can't be named as the cause. A flush can succeed although an
    // earlier write failed, hence the ferror test too.
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    Assert(flushed && !ferror(stdout), "Can't write the account to standard output: %s",
           !flushed && error != 0 ? strerror(error) : "an earlier write failed");
}
