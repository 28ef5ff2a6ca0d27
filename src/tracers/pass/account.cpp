/*
 * Formats the account's lines into kept text and, with echo on, onto standard output. For a file's
 * fields, each rank picks the end values of its own share, the job combines them, and the results
 * become a name line and a value line per field. Errors of the echoed writes surface in
 * finish_account, which flushes the stream and looks at its error state.
 */
#include "pass/account.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "decode/stored_elements.h"
#include "job/job.h"

void Account::add(const char *format, ...)
{
    if (!job_prints())
        return;
    char line[1024];  // names up to a path's length; a longer line is cut
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    // vsnprintf returns the length of the uncut line: one of 2000 characters counts as the 1023
    // that fit before the null.
    const size_t bytes = std::min(static_cast<size_t>(length), sizeof line - 1);
    text_.append(line, bytes);
    if (echo_)
        fwrite(line, 1, bytes, stdout);
}

void field_name_line(int j, const char *name, char (&line)[FIELD_LINE_BYTES])
{
    snprintf(line, sizeof line, "%d %s\n", j, name);
}

void field_value_line(double first, double last, uint64_t n, char (&line)[FIELD_LINE_BYTES])
{
    if (n == 0)
        snprintf(line, sizeof line, "=====> no entries\n");
    else
        snprintf(line, sizeof line, "=====> %e  ==  %e\n", first, last);
}

void account_fields(Account &account, const std::vector<std::string> &names,
                    const std::vector<unsigned char *> &values,
                    const std::vector<ValueType> &types, const std::vector<uint64_t> &columns,
                    uint64_t count, uint64_t n)
{
    const size_t fields = names.size();
    std::vector<double> firsts(fields), lasts(fields), ends(2 * fields);
    // The last index counts values, not entries: 4 entries of 3 values end at 4 * 3 - 1 = 11. An
    // empty share skips the loop, as the subtraction would wrap.
    for (size_t j = 0; j < fields && count > 0; j++) {
        ends[2 * j] = value_at(types[j], values[j], 0);
        ends[2 * j + 1] =
            value_at(types[j], values[j], count * values_an_entry(columns[j]) - 1);
    }
    // Hangs on n, not on count: a rank with an empty share still joins the call.
    if (n > 0)
        job_field_ends(ends.data(), count > 0, static_cast<int>(fields), firsts.data(),
                       lasts.data());
    for (size_t j = 0; j < fields; j++) {
        char name[FIELD_LINE_BYTES], values[FIELD_LINE_BYTES];
        field_name_line(static_cast<int>(j), names[j].c_str(), name);
        field_value_line(firsts[j], lasts[j], n, values);
        account.add("%s%s", name, values);
    }
}

void finish_account()
{
    if (!job_prints())
        return;
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    // ferror also catches an earlier failed write, for which errno holds no reason.
    Assert(flushed && !ferror(stdout), "Can't write the account to standard output: %s",
           !flushed && error != 0 ? strerror(error) : "an earlier write failed");
}
