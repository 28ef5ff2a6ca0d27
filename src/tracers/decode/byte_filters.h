// The filters that move or check a chunk's bytes and keep its elements:
// shuffle and Fletcher-32, undone as the library undoes them.
#pragma once

#include <cstddef>
#include <string>

// The shuffle's one parameter, the bytes of an element: "" unless it is 0,
// which the library refuses to undo (a second shuffle of one pipeline
// records none, the writer setting the first only); another size than the
// element's is the library's to undo, and the chunk then comes out whole
// or is damaged.
std::string shuffle_damage(const unsigned *values, size_t count);

// Gathers each element of `bytes` of `element_bytes` back from the planes
// of its bytes; bytes that make no whole element stay at the end as they are.
void unshuffle(const unsigned char *shuffled, size_t bytes, size_t element_bytes,
               unsigned char *elements);

// Checks the checksum that ends `bytes` of a chunk; "" or the fault.
std::string fletcher_checked(const unsigned char *data, size_t bytes);
