// An old-style group's names, read by the program itself: its symbol table
// message, the version 1 B-tree of its symbol nodes, and the local heap
// that holds the names. The library copies a name out of the heap up to its
// NUL with no bound, and follows the heap's free list as it finds it: a
// damaged heap has it read past its buffers. On the main thread.
#pragma once

#include <cstdint>

#include "format/file_bytes.h"

// Whether every name of the group whose object header is at `header`, and
// every key of its B-tree, ends inside the group's local heap, and the
// heap's free list lies inside it; true also where the group is not of that
// form (its links are the library's to read). Where false, `damage` names
// the structure found damaged.
bool group_names_sound(const MappedFile &file, uint64_t header, const char **damage);
