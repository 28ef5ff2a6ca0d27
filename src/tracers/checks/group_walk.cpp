#include "checks/group_walk.h"

#include <set>

#include "base/hdf5_handle.h"
#include "format/group_names.h"

namespace {

constexpr int MOST_DEPTH = 16;

struct Walk {
    const MappedFile &bytes;
    unsigned long file_number;
    const GroupVisit &visit;
    std::set<haddr_t> seen;
    bool ended = false;  // the visitor asked
};

extern "C" herr_t collect_name(hid_t, const char *name, const H5L_info_t *, void *names)
{
    static_cast<std::vector<std::string> *>(names)->push_back(name);
    return 0;
}

bool walk_below(hid_t group, const std::string &path, Walk &walk, int depth)
{
    H5O_info_t info;
    const char *damage = nullptr;
    if (H5Oget_info2(group, &info, H5O_INFO_BASIC) < 0)
        return false;
    if (info.fileno != walk.file_number || !walk.seen.insert(info.addr).second)
        return true;  // another file's, or met before through another link
    if (!group_names_sound(walk.bytes, info.addr, &damage))
        return false;
    std::vector<std::string> names;
    if (!link_names(group, &names))
        return false;
    for (const std::string &name : names) {
        H5O_info_t object;
        if (H5Oget_info_by_name2(group, name.c_str(), &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
            continue;  // a link that leads nowhere
        const std::string below = path.empty() ? name : path + "/" + name;
        if (!walk.visit(group, name, below, object)) {
            walk.ended = true;
            return true;
        }
        if (object.type != H5O_TYPE_GROUP || depth >= MOST_DEPTH)
            continue;
        const Handle inner(H5Gopen2(group, name.c_str(), H5P_DEFAULT), H5Gclose);
        if (inner.get() < 0 || !walk_below(inner.get(), below, walk, depth + 1))
            return false;
        if (walk.ended)
            return true;
    }
    return true;
}

}  // namespace

bool link_names(hid_t group, std::vector<std::string> *names)
{
    hsize_t at = 0;
    return H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, &at, collect_name, names) >= 0;
}

bool walk_groups(hid_t root, const MappedFile &bytes, unsigned long file_number,
                 const GroupVisit &visit)
{
    Walk walk{bytes, file_number, visit, {}};
    return walk_below(root, "", walk, 0);
}
