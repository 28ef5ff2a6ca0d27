// The program reads alone: every entry, one library read a field, and it prints.
#include "job/job.h"

hid_t job_file_access() { return H5P_DEFAULT; }

void job_share(uint64_t n, uint64_t *first, uint64_t *count)
{
    *first = 0;
    *count = n;
}

bool job_prints() { return true; }

// The element size plays no part, since no MPI byte count bounds a read here.
uint64_t job_read_entries(size_t) { return UINT64_MAX; }

void job_field_ends(const double *ends, bool, int fields, double *firsts, double *lasts)
{
    for (int j = 0; j < fields; j++) {
        firsts[j] = ends[2 * j];
        lasts[j] = ends[2 * j + 1];
    }
}

bool job_alone() { return true; }

bool job_closes_alone() { return true; }

int job_threads(int cpus) { return cpus; }

// With one process there is no second view to compare.
void job_agree_on(const char *, const char *, const FileView &) {}
