/*
 * Formats a sentence of whatever length its arguments need and throws it with its place, the
 * remaining members empty.
 */
#include "base/read_failure.h"

#include <cstdarg>
#include <cstdio>

void fail(const Place &place, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call uses up `args`, so the formatting call needs its own copy.
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string sentence(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(sentence.data(), sentence.size() + 1, format, again);
    va_end(again);
    ReadFailure failure{place, std::move(sentence), std::nullopt, "", "", ""};
    throw failure;
}
