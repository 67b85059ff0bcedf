// What the mount table tells the identity rule, on Linux: the mount a
// file lies on (for a FUSE drive's device or image, the containment row,
// and for btrfs's device), whether a FUSE mount is a view of other files
// (the look row), and an overlay's layers and the path of a file within
// them (the layer file locked with the file itself).
#include "system/identity_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace identity {
namespace {

// A field of mountinfo, where a space, a tab, a newline or a backslash in a
// path is written as a backslash and three octal digits.
std::string decoded(const char* text, std::size_t length)
{
    std::string out;
    for (std::size_t i = 0; i < length; i++) {
        const char* in = text + i;
        const bool octal = in[0] == '\\' && length - i >= 4 && in[1] >= '0' && in[1] <= '3' &&
                           in[2] >= '0' && in[2] <= '7' && in[3] >= '0' && in[3] <= '7';
        if (octal) {
            out += static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            i += 3;
        } else {
            out += *in;
        }
    }
    return out;
}

// The blank-separated fields of LINE.
std::vector<std::string> fields_of(const char* line)
{
    std::vector<std::string> fields;
    while (*line != '\0' && *line != '\n') {
        const std::size_t length = std::strcspn(line, " \n");
        fields.push_back(decoded(line, length));
        line += length;
        line += *line == ' ' ? 1 : 0;
    }
    return fields;
}

// The mounts this process sees, read once for the run: "id parent
// major:minor root point options [optional fields] - type source
// super-options".  A line not as described is left out, so that the mount
// it stands for cannot be found: cannot tell.
const std::vector<Mount>& mounts()
{
    static std::vector<Mount> table;
    static bool read = false;
    if (read)
        return table;
    read = true;
    std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (file == nullptr)
        return table;
    char* line = nullptr;
    std::size_t size = 0;
    while (getline(&line, &size, file) >= 0) {
        const std::vector<std::string> fields = fields_of(line);
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            dash++;
        if (dash + 3 < fields.size())
            table.push_back({std::atoi(line), fields[3], fields[4], fields[dash + 1],
                             fields[dash + 2], fields[dash + 3]});
    }
    std::free(line);
    (void)std::fclose(file);
    return table;
}

} // namespace

// The mount that FD lies on, found by its ID in the mount table.
bool mount_of(int fd, Mount& mount)
{
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0)
        return false;
    for (const Mount& each : mounts()) {
        if (each.id == static_cast<int>(status.stx_mnt_id)) {
            mount = each;
            return true;
        }
    }
    return false;
}

// The FUSE daemons that show the files of other file systems (views), not
// a file system of their own kept in a device or an image.
bool is_view(const Mount& mount)
{
    for (const char* type :
         {"fuse.bindfs", "fuse.mergerfs", "fuse.fuse-overlayfs", "fuse.sshfs", "fuse.rclone"})
        if (mount.type == type)
            return true;
    return false;
}

// The layer folders an overlay's options name, in the order they stack:
// upper first.  In a folder name a backslash makes the byte behind it part
// of the name, so that ':' and ',' can stand in one.
std::vector<std::string> layers_of(const std::string& options)
{
    std::vector<std::string> layers;
    std::string upper;
    for (std::size_t at = 0; at < options.size();) {
        std::size_t end = at;
        while (end < options.size() && options[end] != ',')
            end += options[end] == '\\' ? std::size_t{2} : std::size_t{1};
        end = end < options.size() ? end : options.size();
        const std::string option = options.substr(at, end - at);
        at = end + 1;
        for (const char* key : {"upperdir=", "lowerdir=", "lowerdir+=", "datadir+="}) {
            const std::size_t length = std::strlen(key);
            if (option.compare(0, length, key) != 0)
                continue;
            std::string name;
            for (std::size_t i = length; i <= option.size(); i++) {
                if (i == option.size() || option[i] == ':') {
                    if (name.empty())
                        continue;
                    if (key[0] == 'u')
                        upper = name;
                    else
                        layers.push_back(name);
                    name.clear();
                } else {
                    name += option[i] == '\\' && i + 1 < option.size() ? option[++i] : option[i];
                }
            }
        }
    }
    if (!upper.empty())
        layers.insert(layers.begin(), upper);
    return layers;
}

// The path of FD's file within the overlay MOUNT, from the NAME it was
// opened by; false where NAME does not lead through the mount.
bool path_in_overlay(const char* name, const Mount& mount, std::string& inside)
{
    char* real = realpath(name, nullptr);
    if (real == nullptr)
        return false;
    const std::string path = real;
    std::free(real);
    const std::string& point = mount.point;
    const bool under = point == "/" || (path.compare(0, point.size(), point) == 0 &&
                                        (path.size() == point.size() || path[point.size()] == '/'));
    if (!under)
        return false;
    const std::string rest = point == "/" ? path : path.substr(point.size());
    inside = (mount.root == "/" ? "" : mount.root) + rest;
    return true;
}

} // namespace identity

int open_layer_file(int fd, const char* name)
{
    if (file_system_of(fd) != FileSystem::overlay)
        return NO_LAYER_FILE;
    try {
        identity::Mount overlay;
        std::string inside;
        if (!identity::mount_of(fd, overlay) || !identity::path_in_overlay(name, overlay, inside))
            return NO_LAYER_FILE;
        for (const std::string& layer : identity::layers_of(overlay.options)) {
            if (layer[0] != '/')
                continue;
            const std::string path = layer + inside;
            const int layer_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat status;
            if (layer_fd >= 0 && fstat(layer_fd, &status) == 0 && S_ISREG(status.st_mode))
                return layer_fd;
            if (layer_fd >= 0)
                (void)close(layer_fd);
        }
        return NO_LAYER_FILE;
    } catch (const std::bad_alloc&) {
        return LAYER_FILE_UNKNOWN;
    }
}
