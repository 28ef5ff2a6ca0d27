// What a filter's parameters are checked against: the dataset's element
// type as the library holds it. A writer records the parameters from it,
// so a parameter that disagrees with it is damage.
#pragma once

#include <cstddef>

struct StoredType {
    bool is_float = false;  // else an integer (an enumeration's base included)
    size_t bytes = 0;
    bool big_endian = false;
    bool is_signed = false;  // integers
    size_t precision = 0, offset = 0;  // the bits of the value, and where they start
};
