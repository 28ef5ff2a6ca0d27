// Expected fatal reports, as anchored regular expressions for death tests.
#pragma once

#include <string>

inline std::string regex_escape(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        if (std::string(".^$*+?()[]{}|\\").find(c) != std::string::npos)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The whole report of a failed check at `file`:`line` in `func`. It is not
// anchored: a sanitizer may warn about a refused allocation first. A negative
// line stands for any line.
inline std::string report_regex(int rank, const std::string &file, const std::string &func,
                                int line, const std::string &message)
{
    const std::string line_pattern = line < 0 ? "[0-9]+" : std::to_string(line);
    return regex_escape("\nERROR Task " + std::to_string(rank) + ": In file " + file +
                              ", function " + func + "(), line ") +
           line_pattern + regex_escape(" :\n\n\t" + message + "\n\n");
}

// Where the common module's own checks are reported from.
inline const std::string COMMON_SOURCE = "../common.cpp";

// Whether `err` ends with one whole report: nothing is written after it.
inline bool ends_with_a_report(const std::string &err)
{
    const size_t at = err.rfind("\nERROR Task ");
    const size_t message = at == std::string::npos ? at : err.find(" :\n\n\t", at);
    return message != std::string::npos && err.size() >= 2 &&
           err.find("\n\n", message + 5) == err.size() - 2;
}
