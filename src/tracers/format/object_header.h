// A dataset's object header, read by the program itself: its layout
// message, found in a version 1 or 2 object header and its continuation
// blocks. On the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/file_bytes.h"

// The data of the layout message of the object header at `header`; false
// where there is none, it is shared, or anything of the header is amiss.
bool read_layout_message(const MappedFile &file, uint64_t header,
                         std::vector<unsigned char> *layout);
