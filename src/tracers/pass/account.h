// The account of a read: the lines that tell what it read, kept as text
// and, where the read prints its account, written to standard output as
// they are made. Only the printing task of a job keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/value_type.h"

class Account {
public:
    explicit Account(bool echo) : echo_(echo) {}

    // Adds a line (or lines), on the printing task only.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)));

    bool echo() const { return echo_; }
    const std::string &text() const { return text_; }

private:
    bool echo_;
    std::string text_;
};

// Room for one line of a field's account.
constexpr size_t FIELD_LINE_BYTES = 64;

// The name line of field j, `name`.
void field_name_line(int j, const char *name, char (&line)[FIELD_LINE_BYTES]);

// A field's line of values: its first and last value, or none where n is 0.
void field_value_line(double first, double last, uint64_t n, char (&line)[FIELD_LINE_BYTES]);

// The account of every field of a file, name and values, from the tasks
// that hold them: `values`[j] holds this rank's `count` entries of field j
// of `names`, of `types`[j], `columns`[j] values an entry where not 0 (its
// first and last value are the line's). In an MPI job every rank must call
// it for every file.
void account_fields(Account &account, const std::vector<std::string> &names,
                    const std::vector<unsigned char *> &values,
                    const std::vector<ValueType> &types, const std::vector<uint64_t> &columns,
                    uint64_t count, uint64_t n);

// After the account's last line: a run whose account could not be written
// to standard output (a full disk, a closed descriptor) ends in a report.
void finish_account();
