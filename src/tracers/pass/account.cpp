#include "pass/account.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "base/tracer_fields.h"
#include "job/job.h"

void account(const char *format, ...)
{
    if (!job_prints())
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void field_name_line(int j, char (&line)[FIELD_LINE_BYTES])
{
    snprintf(line, sizeof line, "%d %s\n", j, TRACER_FIELDS[static_cast<size_t>(j)].Name);
}

void field_value_line(float first, float last, uint64_t n, char (&line)[FIELD_LINE_BYTES])
{
    if (n == 0)
        snprintf(line, sizeof line, "=====> no entries\n");
    else
        snprintf(line, sizeof line, "=====> %e  ==  %e\n", static_cast<double>(first),
                 static_cast<double>(last));
}

void account_fields(const float *table, uint64_t count, uint64_t n)
{
    float firsts[N_TRACER_FIELDS] = {}, lasts[N_TRACER_FIELDS] = {};
    if (n > 0)
        job_field_ends(table, count, N_TRACER_FIELDS, firsts, lasts);
    for (int j = 0; j < N_TRACER_FIELDS; j++) {
        char name[FIELD_LINE_BYTES], values[FIELD_LINE_BYTES];
        field_name_line(j, name);
        field_value_line(firsts[j], lasts[j], n, values);
        account("%s%s", name, values);
    }
}

void finish_account()
{
    if (!job_prints())
        return;
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    Assert(flushed && !ferror(stdout), "Can't write the account to standard output: %s",
           !flushed && error != 0 ? strerror(error) : "an earlier write failed");
}
