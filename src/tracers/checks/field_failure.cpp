#include "checks/field_failure.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cctype>

#include "checks/group_walk.h"

namespace {

// Edits (insertions, deletions, changes, any case) between two names.
size_t distance(const std::string &a, const std::string &b)
{
    // One row of the edit-distance table is enough: before step i, row[k] is the distance from the
    // first i - 1 characters of `a` to the first k of `b`, and `diagonal` saves the value just
    // overwritten. "Mach" and "mach" are 0 apart, "xcord" and "xcoord" 1.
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

// Up to three names of the root group close to `field` (a misspelling, or
// another case) in `list`; false where the group can't be listed, or lists
// the field itself.
bool nearest_names(hid_t file, const std::string &field, std::string *list)
{
    std::vector<std::string> names;
    if (!link_names(file, &names))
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

// The group below the root that holds a dataset named `field` ("" where
// none does), its walk's groups checked first; false where a group on the
// way can't be read.
bool group_holding(hid_t file, const MappedFile &bytes, unsigned long file_number,
                   const std::string &field, std::string *found)
{
    return walk_groups(file, bytes, file_number,
                       [&](hid_t, const std::string &name, const std::string &path,
                           const H5O_info_t &object) {
                           if (object.type != H5O_TYPE_DATASET || name != field || path == name)
                               return true;
                           *found = path.substr(0, path.size() - name.size() - 1);
                           return false;
                       });
}

const char *kind_of(H5O_type_t type)
{
    switch (type) {
    case H5O_TYPE_GROUP: return "a group";
    case H5O_TYPE_DATASET: return "a dataset";
    case H5O_TYPE_NAMED_DATATYPE: return "a named datatype";
    default: return "an object of an unknown kind";
    }
}

// What the link `field` of the root group leads to, where it leads nowhere.
void link_cause(hid_t file, const char *field, const H5L_info_t &link, char *cause,
                size_t cause_bytes)
{
    // Hard links must not come here: for them the union holds no value size. The extra zero byte
    // ends the text even if the stored value does not.
    std::vector<char> value(link.u.val_size + 1, '\0');
    const bool told = H5Lget_val(file, field, value.data(), value.size(), H5P_DEFAULT) >= 0;
    if (link.type == H5L_TYPE_SOFT) {
        snprintf(cause, cause_bytes, "it is a soft link to \"%s\", which leads to no object",
                 told ? value.data() : "?");
        return;
    }
    // Unpacking sets both pointers into `value`, so they are good only while that buffer lives;
    // the question marks stay where the value could not be read.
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

// Why a field named by a path ("a/b/c") leads nowhere where a group on
// its way is missing or no group ("" where each is a group): a look-up of
// the whole path fails then, as it fails on damage.
std::string path_cause(hid_t file, const std::string &field)
{
    for (size_t slash = field.find('/'); slash != std::string::npos;
         slash = field.find('/', slash + 1)) {
        const std::string group = field.substr(0, slash);
        if (group.empty())
            continue;  // the root group
        const htri_t there = H5Lexists(file, group.c_str(), H5P_DEFAULT);
        H5O_info_t object;
        const std::string shown = group[0] == '/' ? group : "/" + group;
        if (there == 0)
            return "the file holds no group \"" + shown + "\" on that path";
        if (there < 0 || H5Oget_info_by_name2(file, group.c_str(), &object, H5O_INFO_BASIC,
                                              H5P_DEFAULT) < 0)
            return "";  // damage, or a link that leads nowhere: the whole path's look-up tells
        if (object.type != H5O_TYPE_GROUP)
            return "\"" + shown + "\" on that path is " + kind_of(object.type) + ", not a group";
    }
    return "";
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
        const std::string on_path = path_cause(file, field);
        const char *slash = strrchr(field, '/');
        const htri_t exists = on_path.empty() ? H5Lexists(file, field, H5P_DEFAULT) : 0;
        if (!on_path.empty()) {
            snprintf(cause, cause_bytes, "%s", on_path.c_str());
        } else if (const char *path = field + (field[0] == '/'); exists == 0 && slash > path) {
            snprintf(cause, cause_bytes, "the file holds no object of that name in group \"/%.*s\"",
                     static_cast<int>(slash - path), path);
        } else if (exists < 0) {
            // A look-up that failed is damage, not absence: nothing more of
            // the group is asked, since the library would read it as it is.
            snprintf(cause, cause_bytes, "the file's root group can't be read: the file is damaged");
        } else if (exists == 0) {
            std::string group, near;
            if (!group_holding(file, bytes, file_number, field, &group) ||
                !nearest_names(file, field, &near))
                snprintf(cause, cause_bytes,
                         "the file's root group can't be read: the file is damaged");
            else if (!group.empty())
                snprintf(cause, cause_bytes, "the file holds no object of that name in its root "
                         "group, but a dataset of that name in group \"/%s\"", group.c_str());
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
