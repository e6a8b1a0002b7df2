/*
 * Moves the calling process into a network namespace with a working loopback. Unsharing the
 * network alone is tried first, and only when that is refused is a user namespace unshared with it
 * and the caller's ids mapped to 0. lo_up comes last because a new namespace starts with lo down.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool write_small(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The descriptor is closed even after a short write, which still counts as a failure.
    return close(fd) == 0 && ok;
}

bool lo_up(std::string* why) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP keeps those already there.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    // The reason is built before close, which may change errno.
    if (!ok) *why = std::string("bringing lo up: ") + std::strerror(errno);
    close(s);
    return ok;
}

}  // namespace

std::string user_namespace_refused(int error) {
    const std::string what = "no network namespace of its own: ";
    if (error == ENOSPC)
        return what + "the user namespaces allowed are used up (/proc/sys/user/max_user_namespaces); raise that "
                      "limit, or run as root";
    if (error == EPERM || error == EACCES)
        return what + "user namespaces are not allowed to this user (a sysctl or a security policy); run as root, "
                      "or allow them";
    return what + "unshare(CLONE_NEWUSER|CLONE_NEWNET): " + std::strerror(error) + "; run as root";
}

bool enter_own_netns(std::string* why) {
    if (unshare(CLONE_NEWNET) != 0) {
        std::string first = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        // Read before the unshare: in a user namespace without maps both would read as the
        // overflow id.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            *why = user_namespace_refused(errno);
            return false;
        }
        // The order matters: without privilege the kernel refuses gid_map until setgroups is
        // denied. Uid 1000 gives the map "0 1000 1", one id long.
        if (!write_small("/proc/self/setgroups", "deny") ||
            !write_small("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_small("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            *why = first + "; user namespace maps: " + std::strerror(errno);
            return false;
        }
    }
    return lo_up(why);
}


sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}
