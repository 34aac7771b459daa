#include "display_space.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process.hpp"

namespace {

bool tmp_of_its_own = false;

std::string why(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool write_all(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    return written;
}

// Another user keeps its ids in the user namespace it takes; its
// capabilities there are what the mounts and the loopback need.
std::string map_own_ids(uid_t uid, gid_t gid)
{
    const bool mapped =
        write_all("/proc/self/setgroups", "deny")
        && write_all("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")
        && write_all("/proc/self/gid_map",
                     std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    return mapped ? "" : why("cannot map this user's ids into a user namespace of its own");
}

// A new network namespace has its loopback down; the desktops' services
// may look for it.
std::string loopback_up()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return why("no socket to set the loopback up");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const std::string failed = up ? "" : why("cannot set the loopback up");
    close(fd);
    return failed;
}

bool x_server_file(const std::string &name)
{
    const std::string lock = "-lock";
    return name == ".X11-unix"
           || (name.size() > 2 + lock.size() && name.compare(0, 2, ".X") == 0
               && name.compare(name.size() - lock.size(), lock.size(), lock) == 0);
}

// A fresh /tmp with every entry of the old one bound in at its name, but
// for the X servers' lock files and sockets, and an empty socket folder
// open to all, as a machine's is.
std::string fresh_tmp()
{
    const int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp < 0) {
        return why("cannot open /tmp");
    }
    const std::string old_path = "/proc/self/fd/" + std::to_string(old_tmp);
    DIR *entries = opendir(old_path.c_str());
    std::string failed;
    if (entries == nullptr) {
        failed = why("cannot list /tmp");
    } else if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        failed = why("cannot mount a /tmp of its own");
    }
    while (failed.empty()) {
        const dirent *entry = readdir(entries);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || x_server_file(name)) {
            continue;
        }
        const std::string from = old_path + "/" + name;
        const std::string to = "/tmp/" + name;
        // Another test's entry may go at any moment (its folder removed as
        // it ends): one gone since it was listed is left out.
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(from.c_str(), target, sizeof target);
            if (n >= 0
                && symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str())
                       != 0) {
                failed = why("cannot copy the link /tmp/" + name);
            }
            continue;
        }
        const int made = S_ISDIR(st.st_mode)
                             ? mkdir(to.c_str(), 0700)
                             : close(open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        if (made != 0) {
            failed = why("cannot make /tmp/" + name + " in its own /tmp");
        } else if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            if (errno == ENOENT) {
                remove(to.c_str());  // gone since it was looked at
            } else {
                failed = why("cannot bind /tmp/" + name + " into its own /tmp");
            }
        }
    }
    if (entries != nullptr) {
        closedir(entries);
    }
    close(old_tmp);
    if (failed.empty()
        && (mkdir("/tmp/.X11-unix", 01777) != 0 || chmod("/tmp/.X11-unix", 01777) != 0)) {
        failed = why("cannot make /tmp/.X11-unix");
    }
    return failed;
}

// The fields of each line of a mountinfo text: its ID, its parent's ID,
// where it is mounted, and its propagation (shared:N, master:N, or none).
struct mount_line {
    std::string id;
    std::string parent;
    std::string point;
    std::string propagation;
};

std::vector<mount_line> mount_lines(const std::string &mountinfo)
{
    std::vector<mount_line> lines;
    std::istringstream text(mountinfo);
    for (std::string line; std::getline(text, line);) {
        std::istringstream fields(line);
        mount_line m;
        std::string device;
        std::string root;
        std::string options;
        fields >> m.id >> m.parent >> device >> root >> m.point >> options;
        for (std::string field; fields >> field && field != "-";) {
            m.propagation += field + " ";
        }
        lines.push_back(m);
    }
    return lines;
}

// Whether a mount made on /tmp in a copy of this mount namespace stays in
// the copy where the root folder cannot be made private (a chroot on a
// folder): where the mount that holds the root folder is shared with no
// other. This namespace's own list hides that mount (it is mounted above
// the root), but names its ID as the parent of those mounted on the root's
// folders (/proc), and the list of process 1, where it is in the same
// namespace, shows it with its propagation.
bool root_folders_mount_unshared()
{
    std::string holder;
    for (const mount_line &m : mount_lines(read_file("/proc/self/mountinfo"))) {
        if (m.point.size() > 1 && m.point.find('/', 1) == std::string::npos) {
            holder = m.parent;
            break;
        }
    }
    for (const mount_line &m : mount_lines(read_file("/proc/1/mountinfo"))) {
        if (!holder.empty() && m.id == holder) {
            return m.propagation.find("shared:") == std::string::npos;
        }
    }
    return false;
}

// X servers compile their keymap into a file named for their display
// number, in a folder of the machine's (Debian's X servers: /var/lib/xkb,
// where it can be written; /tmp elsewhere): two servers of one number, each
// in a display space of its own, would write the same file at once. The
// space gets a folder of its own there, as empty as the machine's.
constexpr const char *keymap_folder = "/var/lib/xkb";

bool is_folder(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a mount made on path stays in this namespace: where every mount
// does (private_root), or where path is a mount of its own, made private
// here (a /tmp that an enclosing display space mounted, in a chroot).
bool mounts_stay_on(const char *path, bool private_root)
{
    return private_root || mount(nullptr, path, nullptr, MS_PRIVATE, nullptr) == 0;
}

std::string take_space()
{
    const bool root_unshared = root_folders_mount_unshared();
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNET | CLONE_NEWNS;
    if (uid != 0) {
        flags |= CLONE_NEWUSER;  // refused while this process has threads
    }
    std::string failed;
    if (unshare(flags) != 0) {
        failed = why("cannot take a network and mount namespace of its own");
    } else if (uid != 0) {
        failed = map_own_ids(uid, gid);
    }
    if (failed.empty()) {
        failed = loopback_up();
    }
    if (!failed.empty()) {
        return "no display space of its own: " + failed;
    }
    // Nothing mounted from here on reaches another namespace. Where the
    // root folder is no mount (EINVAL: a chroot on a folder) that holds
    // only where the mount that holds it is shared with no other, or on a
    // folder that is a mount of its own; where neither holds, the abstract
    // sockets alone are private.
    const bool private_root = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!private_root && errno != EINVAL) {
        return "no display space of its own: " + why("cannot keep its mounts to itself");
    }
    const bool keymaps_here = is_folder(keymap_folder);
    if (mounts_stay_on("/tmp", private_root || root_unshared)
        && (!keymaps_here || mounts_stay_on(keymap_folder, private_root || root_unshared))) {
        failed = fresh_tmp();
        if (failed.empty() && keymaps_here
            && mount("tmpfs", keymap_folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755")
                   != 0) {
            failed = why(std::string("cannot mount a ") + keymap_folder + " of its own");
        }
        tmp_of_its_own = failed.empty();
    }
    return failed.empty() ? "" : "no display space of its own: " + failed;
}

}  // namespace

std::string own_display_space()
{
    static const std::string failure = take_space();
    return failure;
}

bool display_space_has_its_own_tmp()
{
    return own_display_space().empty() && tmp_of_its_own;
}
