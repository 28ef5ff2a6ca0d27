// An object header, read by the program itself: one of its messages (a
// dataset's layout, a group's symbol table), found in a version 1 or 2
// object header and its continuation blocks. On the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/file_bytes.h"

// The data of the layout message of the object header at `header`; false
// where there is none, it is shared, or anything of the header is amiss.
bool read_layout_message(const MappedFile &file, uint64_t header,
                         std::vector<unsigned char> *layout);

// The data of the first message of `type` of the object header at
// `header`; false as above.
bool read_header_message(const MappedFile &file, uint64_t header, unsigned type,
                         std::vector<unsigned char> *data);
