/*
 * Checks that ListMountPoints reads a table in the /proc/mounts format and keeps disk, network and
 * ZFS mount points in table order. It drops pseudo file systems, repeated mount points and
 * malformed lines, and it still returns the root when the table cannot be read.
 */
#include "korvane/platform/mount_points.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane {
namespace {

TEST(ListMountPoints, KeepsDevicesAndNetworkSharesAndDropsPseudoFileSystems) {
  test::TempDir dir;
  const std::string table = dir.File("mounts");
  test::WriteFileBytes(table,
                       "sysfs /sys sysfs rw,nosuid 0 0\n"
                       "proc /proc proc rw 0 0\n"
                       "/dev/sda2 / ext4 rw,relatime 0 0\n"
                       "tmpfs /run tmpfs rw 0 0\n"
                       "/dev/sda1 /boot/efi vfat rw 0 0\n"
                       "server:/export /mnt/nfs nfs4 rw 0 0\n"
                       "//nas/share /mnt/nas cifs rw 0 0\n"
                       "tank/data /tank/data zfs rw 0 0\n"
                       "/dev/sdb1 /media/My\\040Disk ext4 rw 0 0\n"
                       "/dev/sda2 /boot/efi vfat rw 0 0\n"
                       "garbage\n");
  // "\040" in the table is decoded to a space. The second /boot/efi entry adds nothing, because
  // each mount point appears once. The one-field "garbage" line is skipped without ending the
  // read.
  EXPECT_EQ(ListMountPoints(table), (std::vector<std::string>{"/", "/boot/efi", "/mnt/nfs", "/mnt/nas", "/tank/data",
                                                              "/media/My Disk"}));
}

TEST(ListMountPoints, AnUnreadableTableGivesTheRootAlone) {
  // With no table to read, "/" is returned as the fallback, so the list is never empty.
  EXPECT_EQ(ListMountPoints("/nonexistent/mounts"), std::vector<std::string>{"/"});
}

}  // namespace
}  // namespace korvane
