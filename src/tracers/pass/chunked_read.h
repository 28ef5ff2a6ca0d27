// The workers' read of a chunked field: batches of chunks that a worker
// reads (where the program has mapped the chunk index; the main thread,
// where they are not in memory: streamed_chunks.h) or the main thread reads
// through the library into a ring of slots, and that a worker checks,
// inflates and converts into the table.
#pragma once

#include <hdf5.h>

struct PassState;

// Queues the chunks of field j in batches, each a task, that the workers
// read (or the main thread reads through the library into the ring), check,
// inflate and convert.
void read_chunked(PassState &pass, int j, hid_t dataset);
