// The chunks of a field that is not in memory, read past the page cache by
// the main thread, 8 MiB of batches at once, and decoded by the workers
// behind it (cold_reads.h).
#pragma once

#include "base/read_failure.h"

struct PassState;

// Reads the stored chunks of field j (mapped by the program) by
// `direct_fd`, a group of batches at a time, each batch then decoded by a
// task. Where no group is free: while the groups keep every worker busy (a
// small team), the main thread reads the next into a group of its own and
// decodes it itself at once; in a larger team it waits for a task to give
// one back. A fault ends the field's reads and is reported as the read's.
void stream_chunks(PassState &pass, int j, int direct_fd, const Place &place);
