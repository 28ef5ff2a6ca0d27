// The filters that move or check a chunk's bytes and keep its elements:
// shuffle and Fletcher-32, undone as the library undoes them.
#pragma once

#include <cstddef>
#include <string>

// Gathers each element of `bytes` of `element_bytes` back from the planes
// of its bytes; bytes that make no whole element stay at the end as they are.
void unshuffle(const unsigned char *shuffled, size_t bytes, size_t element_bytes,
               unsigned char *elements);

// Checks the checksum that ends `bytes` of a chunk; "" or the fault.
std::string fletcher_checked(const unsigned char *data, size_t bytes);
