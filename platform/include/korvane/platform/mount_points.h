#pragma once
// The mount points of the machine that hold files a drive monitor can watch:
// the places where block devices and network file systems are mounted, as
// the kernel's mount table lists them. Pseudo file systems (proc, sysfs,
// cgroup, devpts, tmpfs and the like) are left out, since their free space
// means nothing to a user.

#include <string>
#include <vector>

namespace korvane {

// The mount points of the mount table `mountTable` (the format of
// /proc/self/mounts), in table order, each once, "/" always first. A mount
// is listed when its source is a device path ("/dev/sda1"), a network
// source ("server:/export", "//server/share") or its file system is one of
// the disk file systems that need no device path (zfs, btrfs subvolumes,
// overlay roots). Mount points holding escaped blanks ("\040") are unescaped.
// A table that cannot be read gives just "/". Never raises.
std::vector<std::string> ListMountPoints(const std::string& mountTable = "/proc/self/mounts");

}  // namespace korvane
