// The account of a read on standard output: printed by one rank of a job.
#pragma once

#include <cstddef>
#include <cstdint>

// A line of the account, on the printing task only.
void account(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Room for one line of a field's account.
constexpr size_t FIELD_LINE_BYTES = 64;

// Field j's name line.
void field_name_line(int j, char (&line)[FIELD_LINE_BYTES]);

// A field's line of values: its first and last value, or none where n is 0.
void field_value_line(float first, float last, uint64_t n, char (&line)[FIELD_LINE_BYTES]);

// The account of every field of a file, name and values, from the tasks
// that hold them: `table` holds this rank's `count` entries of each, field j
// at entry j * count. In an MPI job every rank must call it for every file.
void account_fields(const float *table, uint64_t count, uint64_t n);

// After the account's last line: a run whose account could not be written
// to standard output (a full disk, a closed descriptor) ends in a report.
void finish_account();
