// A failure of the read, as a value: the sentence of its report, the place
// in the sources where it was found, and the account of what was read
// before it. Below the programs' edges a failure is thrown as this and
// caught by the caller of the read once the workers stopped and every
// handle and buffer was freed; the programs turn it into the located report
// that ends the run.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

// Where in the sources a failure was found: its report names that place.
struct Place {
    const char *func, *file;
    int line;
};
#define HERE (Place{__func__, __FILE__, __LINE__})

struct ReadFailure {
    Place place;
    std::string sentence;
    // The account owed before the report (the fields of the file under way
    // read before the failure, the name of the one it concerns): set once
    // the pass that met it has stopped, empty for a failure outside a pass.
    std::optional<std::string> owed;
    // The whole account of the read before the report, owed lines and all:
    // what a caller that did not print it as it went can tell.
    std::string account;
    // The snapshot file and the field that the sentence names, "" for none.
    std::string file, field;
};

// A read that was asked to stop: not a failure of the file. Thrown as
// ReadFailure is, once the workers stopped and every handle and buffer was
// freed.
struct ReadStopped {};

// How a read is asked to stop: `token`, from any thread; `poll`, where set,
// runs on the read's main thread now and then (every 20 ms at most, between
// its steps and the chunks it decodes itself) and may ask it too: the
// Python module runs the signal handlers that are due there.
struct StopAsk {
    std::stop_token token;
    std::function<void()> poll;
};

// Throws the failure found at `place`, its sentence formatted.
[[noreturn]] void fail(const Place &place, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Unless `condition` holds, the read fails here with the sentence formatted.
#define Require(condition, ...)                 \
    do {                                        \
        if (!(condition))                       \
            fail(HERE, __VA_ARGS__);            \
    } while (0)
