// A network namespace of one's own, for running exchanges side by side: the UDP
// ports are fixed, so two exchanges cannot share one network stack.
#ifndef IXOTCP_LAB_NETNS_H
#define IXOTCP_LAB_NETNS_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

// 127.0.0.1 at the given UDP port.
sockaddr_in loopback(uint16_t port);

// Moves this process into a network namespace of its own and brings its loopback
// up: as root directly, otherwise inside a user namespace of its own (then this
// process must be single-threaded). False, with the reason in *why, when it cannot.
bool enter_own_netns(std::string* why);

// Why a process has no namespace of its own, and what to do, from the errno of
// its unshare of a user namespace (ENOSPC: the limit is used up; EPERM: not allowed).
std::string user_namespace_refused(int error);

#endif
