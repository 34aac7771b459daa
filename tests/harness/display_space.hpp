#pragma once

#include <string>

// X display numbers, and the abstract sockets that X and D-Bus clients try
// first, are the machine's: every X server on it takes its number from one
// space, the suite's own, a user's desktop, another root's beside this one
// (abstract sockets cross roots), and wlroots' Xwayland looks only at :0 to
// :32. So a process of the suite takes a space of its own before it starts
// its first display server, as a container has one: a network namespace,
// whose abstract sockets are its own, and a mount namespace whose /tmp holds
// no other X server's lock file or socket (the rest of /tmp is bound into it
// as it was, so that every file and folder already there stays where it
// is), with a folder of its own where X servers compile their keymaps
// (/var/lib/xkb), whose files are named for the display number. What the
// process starts after that shares the space, and it goes with the last of
// them; nothing outside sees it.
//
// As root that needs no more; another user takes a user namespace too, in
// which it keeps its own ids. Where the root folder is no mount of its own
// (a chroot on a folder) and the mount that holds it is shared, the mounts
// could not be kept from reaching the machine's namespace, and the space is
// the network namespace's alone: there the X numbers of the root's /tmp stay
// shared, and the suite's Xvfb keep above the desktops' (xserver.cpp).
// scripts/release-root makes its roots mounts of their own.
//
// Empty once the process has its space (the first call takes it, later
// ones say the same), or why it could not: then the display server cannot
// be started apart, and the caller fails.
std::string own_display_space();

// Whether the process's display space has a /tmp of its own (taking the
// space first, where it has none yet): false where it has the network
// namespace alone.
bool display_space_has_its_own_tmp();
