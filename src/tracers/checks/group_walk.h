// A walk through a file's groups that never has the library read past its
// buffers: each group's names (format/group_names) are checked before the
// library lists them. On the main thread, as every call of the library.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <hdf5.h>

#include "format/file_bytes.h"

// Called for each object a link leads to: the group holding the link, the
// link's name, the object's path from the root ("a/b"), and the object;
// returns false to end the walk there.
using GroupVisit = std::function<bool(hid_t group, const std::string &name,
                                      const std::string &path, const H5O_info_t &object)>;

// Visits the links of `root` in name order, and those of every group below
// it in this file (`bytes`, the library's file `file_number`), each group
// once, depth first, at most 16 deep; a link that leads nowhere is passed
// over. False where a group on the way can't be read, or its names are
// damaged: the walk stops there.
bool walk_groups(hid_t root, const MappedFile &bytes, unsigned long file_number,
                 const GroupVisit &visit);

// The names of the links of `group`, in name order, as the library lists
// them: of a group the walk has checked; false where the listing fails.
bool link_names(hid_t group, std::vector<std::string> *names);
