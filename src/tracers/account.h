// The account of a read on standard output: printed by one task of a job.
#pragma once

#include <cstdint>

// A line of the account, on the printing task only.
void account(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A field's line of values: its first and last value, from the tasks that
// hold them (`values`: this task's `count` entries), or none where n is 0.
// In an MPI job every task must call it for every field, in the same order.
void account_field_values(const float *values, uint64_t count, uint64_t n);

// After the account's last line: a run whose account could not be written
// to standard output (a full disk, a closed descriptor) ends in a report.
void finish_account();
