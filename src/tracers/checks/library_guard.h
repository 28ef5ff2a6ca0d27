// A crash inside the HDF5 library while it works on a snapshot becomes a
// located report: a damaged file must not end the run with a bare signal.
#pragma once

#include <cstddef>

// The guard's signal handlers, in place while it lives: the host's own
// handlers (and signal stack) are as they were once it is gone. One lives
// for each read; a call armed outside one installs them for good.
class LibraryGuardScope {
public:
    LibraryGuardScope();
    ~LibraryGuardScope();
    LibraryGuardScope(const LibraryGuardScope &) = delete;
    LibraryGuardScope &operator=(const LibraryGuardScope &) = delete;

private:
    bool installed_here_;
};

// Arms the guard for one library call: the call at `func`/`file`/`line`
// performs `step` ("opening", "reading", ...) on dataset `field` of snapshot
// `file_name`, or on the file itself when `field` is null. Standard output
// is flushed first, so that nothing printed is lost if the call crashes.
// Only a fault on the arming thread is blamed on the file.
void arm_library_guard(const char *func, const char *file, int line, const char *step,
                       const char *file_name, const char *field);

// From here on a fatal signal is the program's own fault again: default action.
void disarm_library_guard();

// What a crash report owes first, run by the handler on the arming thread:
// it must be async-signal-safe. It returns true where it wrote a report of
// its own in place of the crash's. Null for nothing.
void set_crash_prelude(bool (*prelude)());

template <typename Result>
Result disarmed(Result result)
{
    disarm_library_guard();
    return result;
}

// Evaluates a library call with the guard armed and returns its result. The
// report names the line where the macro stands.
#define GUARDED(step, file_name, field, call)                                             \
    (arm_library_guard(__func__, __FILE__, __LINE__, (step), (file_name), (field)),        \
     disarmed(call))
