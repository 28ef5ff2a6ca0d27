// A snapshot file open for a read: the library's handle, and the program's
// own descriptor with what the superblock declares (hdf5_reader.cpp opens
// it). On the main thread.
#pragma once

#include <hdf5.h>

#include "base/hdf5_handle.h"
#include "pass/cold_reads.h"
#include "pass/pass_input.h"

// An open snapshot: the library's handle and the program's own descriptor,
// both closed when it goes (a failure's path; in a job of many ranks the
// file stays open, see job_closes_alone); a read that ends well closes the
// file itself, guarded.
class OpenSnapshot {
public:
    // The read's cold reads are done with the descriptor before it closes.
    explicit OpenSnapshot(ColdReads &cold) : cold_(cold) {}
    OpenSnapshot(const OpenSnapshot &) = delete;
    OpenSnapshot &operator=(const OpenSnapshot &) = delete;
    ~OpenSnapshot();

    void close_well();

    SnapshotFile view{nullptr, H5I_INVALID_HID, -1, 0, 0, 0, 0, 0, 0};
    Handle file;

private:
    ColdReads &cold_;
};

// Opens a snapshot with the library and with a descriptor of the program's
// own, which also tells the size of the file as this rank sees it: every
// byte that the snapshot declares must be there. `in_host`: the read is a
// guest in a process that may write the file itself; `alone`: this rank
// opens it by itself, not with the job's other ranks through MPI-IO.
void open_snapshot(const char *file_name, bool in_host, OpenSnapshot &snapshot, bool alone = false);
