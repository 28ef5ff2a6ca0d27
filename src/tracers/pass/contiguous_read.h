// The workers' read of a contiguous field: spans of the stored bytes that
// end on the table's huge pages (so that no two workers fault in one page),
// read with pread straight into the table, or, where the elements are
// converted, through a small block that a span's task takes from a pool.
#pragma once

struct PassState;

// Queues the spans of a contiguous field j, each a task, that end on the
// table's huge pages.
void read_contiguous(PassState &pass, int j);
