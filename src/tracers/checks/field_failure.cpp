#include "checks/field_failure.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <cctype>

#include "base/hdf5_handle.h"
#include "format/group_names.h"

namespace {

// Edits (insertions, deletions, changes, any case) between two names.
size_t distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t k = 0; k <= b.size(); k++)
        row[k] = k;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t k = 1; k <= b.size(); k++) {
            const size_t above = row[k];
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                              tolower(static_cast<unsigned char>(b[k - 1]));
            row[k] = std::min({row[k] + 1, row[k - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

extern "C" herr_t collect_name(hid_t, const char *name, const H5L_info_t *, void *names)
{
    static_cast<std::vector<std::string> *>(names)->push_back(name);
    return 0;
}

// Up to three names of the root group close to `field` (a misspelling, or
// another case) in `list`; false where the group can't be listed, or lists
// the field itself.
bool nearest_names(hid_t file, const std::string &field, std::string *list)
{
    std::vector<std::string> names;
    hsize_t at = 0;
    if (H5Literate(file, H5_INDEX_NAME, H5_ITER_NATIVE, &at, collect_name, &names) < 0)
        return false;
    const size_t most = std::max<size_t>(1, field.size() / 3);
    std::stable_sort(names.begin(), names.end(), [&](const auto &a, const auto &b) {
        return distance(a, field) < distance(b, field);
    });
    for (size_t k = 0; k < names.size() && k < 3 && distance(names[k], field) <= most; k++)
        *list += (list->empty() ? "\"" : ", \"") + names[k] + "\"";
    // The root group lists the name that a look-up did not find.
    return std::find(names.begin(), names.end(), field) == names.end();
}

// The deepest a walk for a field goes below the root group.
constexpr int MOST_DEPTH = 16;

struct Walk {
    const MappedFile &bytes;
    unsigned long file_number;
    std::string field, found;  // found: the path of a group holding a dataset of that name
    std::set<haddr_t> seen;
};

// Whether `group` is one whose names the library can list without reading
// past its buffers: its own file's groups are checked first.
bool walkable(hid_t group, const Walk &walk, bool *in_file, haddr_t *address)
{
    H5O_info_t info;
    if (H5Oget_info2(group, &info, H5O_INFO_BASIC) < 0)
        return false;
    const char *damage = nullptr;
    *in_file = info.fileno == walk.file_number;
    *address = info.addr;
    return !*in_file || group_names_sound(walk.bytes, info.addr, &damage);
}

// Looks for a dataset named as the field in the groups below `group` (at
// `path`), each group's names checked before the library lists them; false
// where a group on the way can't be read, and the walk stops there.
bool find_below(hid_t group, const std::string &path, Walk &walk, int depth)
{
    bool in_file = false;
    haddr_t address = HADDR_UNDEF;
    if (!walkable(group, walk, &in_file, &address))
        return false;
    if (!in_file || !walk.seen.insert(address).second)
        return true;  // another file's, or met before through another link
    std::vector<std::string> names;
    hsize_t at = 0;
    if (H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, &at, collect_name, &names) < 0)
        return false;
    for (const std::string &name : names) {
        H5O_info_t object;
        if (H5Oget_info_by_name2(group, name.c_str(), &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
            continue;  // a link that leads nowhere holds nothing
        if (object.type == H5O_TYPE_DATASET && name == walk.field && !path.empty()) {
            walk.found = path;
            return true;
        }
        if (object.type != H5O_TYPE_GROUP || depth >= MOST_DEPTH)
            continue;
        const Handle below(H5Gopen2(group, name.c_str(), H5P_DEFAULT), H5Gclose);
        if (below.get() < 0 ||
            !find_below(below.get(), path.empty() ? name : path + "/" + name, walk, depth + 1))
            return false;
        if (!walk.found.empty())
            return true;
    }
    return true;
}

const char *kind_of(H5O_type_t type)
{
    switch (type) {
    case H5O_TYPE_GROUP: return "a group";
    case H5O_TYPE_NAMED_DATATYPE: return "a named datatype";
    default: return "an object of an unknown kind";
    }
}

// What the link `field` of the root group leads to, where it leads nowhere.
void link_cause(hid_t file, const char *field, const H5L_info_t &link, char *cause,
                size_t cause_bytes)
{
    std::vector<char> value(link.u.val_size + 1, '\0');
    const bool told = H5Lget_val(file, field, value.data(), value.size(), H5P_DEFAULT) >= 0;
    if (link.type == H5L_TYPE_SOFT) {
        snprintf(cause, cause_bytes, "it is a soft link to \"%s\", which leads to no object",
                 told ? value.data() : "?");
        return;
    }
    const char *file_name = "?", *path = "?";
    unsigned flags = 0;
    if (link.type == H5L_TYPE_EXTERNAL && told)
        H5Lunpack_elink_val(value.data(), value.size(), &flags, &file_name, &path);
    if (link.type == H5L_TYPE_EXTERNAL)
        snprintf(cause, cause_bytes,
                 "it is an external link to \"%s\" in file \"%s\", which can't be opened", path,
                 file_name);
    else
        snprintf(cause, cause_bytes, "it is a link of a kind this library does not follow");
}

}  // namespace

void field_failure_cause(hid_t file, const MappedFile &bytes, unsigned long file_number,
                         const char *field, char *cause, size_t cause_bytes)
{
    snprintf(cause, cause_bytes, "the file is damaged");
    H5E_BEGIN_TRY
    {
        H5L_info_t link;
        H5O_info_t object;
        const htri_t exists = H5Lexists(file, field, H5P_DEFAULT);
        if (exists < 0) {
            // A look-up that failed is damage, not absence: nothing more of
            // the group is asked, since the library would read it as it is.
            snprintf(cause, cause_bytes, "the file's root group can't be read: the file is damaged");
        } else if (exists == 0) {
            Walk walk{bytes, file_number, field, "", {}};
            std::string near;
            if (!find_below(file, "", walk, 0) || !nearest_names(file, field, &near))
                snprintf(cause, cause_bytes,
                         "the file's root group can't be read: the file is damaged");
            else if (!walk.found.empty())
                snprintf(cause, cause_bytes, "the file holds no object of that name in its root "
                         "group, but a dataset of that name in group \"/%s\"", walk.found.c_str());
            else if (!near.empty())
                snprintf(cause, cause_bytes, "the file holds no object of that name in its root "
                         "group; the nearest names it holds there: %s", near.c_str());
            else
                snprintf(cause, cause_bytes,
                         "the file holds no object of that name in its root group");
        } else if (H5Lget_info(file, field, &link, H5P_DEFAULT) >= 0 &&
                   link.type != H5L_TYPE_HARD &&
                   H5Oget_info_by_name2(file, field, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
            link_cause(file, field, link, cause, cause_bytes);
        } else if (H5Oget_info_by_name2(file, field, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
            snprintf(cause, cause_bytes, "its object header can't be read: the file is damaged");
        } else if (object.type != H5O_TYPE_DATASET) {
            snprintf(cause, cause_bytes, "it is %s, not a dataset", kind_of(object.type));
        }
    }
    H5E_END_TRY;
}
