#include "serve/sandbox/session_cgroups.h"

#include <gtest/gtest.h>

#include <string>

namespace rcbc::serve::sandbox {
namespace {

constexpr char kUnifiedAtRoot[] =
    "24 30 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:13 - proc proc rw\n"
    "26 25 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
constexpr char kHybrid[] =
    "30 25 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:5 - tmpfs tmpfs ro,mode=755\n"
    "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:6 - cgroup2 cgroup2 rw\n"
    "33 30 0:29 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:8 - cgroup cgroup rw,memory\n";
// A container's view: the host's cgroup of the container bound as its
// /sys/fs/cgroup, without a cgroup namespace of its own.
constexpr char kBoundSubtree[] =
    "700 690 0:30 /machine.slice/c1 /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr char kEscapedMountPoint[] =
    "26 25 0:23 / /run/my\\040cgroups rw shared:4 master:1 - cgroup2 none rw\n";

TEST(SessionCgroupsTest, TheOwnCgroupIsFoundUnderTheMountThatHoldsIt) {
  struct Case {
    const char* cgroup;
    const char* mountinfo;
    const char* dir;  // nullptr: none found
  };
  const Case cases[] = {
      {"0::/system.slice/rcbc.service\n", kUnifiedAtRoot, "/sys/fs/cgroup/system.slice/rcbc.service"},
      {"0::/\n", kUnifiedAtRoot, "/sys/fs/cgroup"},  // a private cgroup namespace's root
      {"12:memory:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/x.scope\n", kHybrid,
       "/sys/fs/cgroup/unified/user.slice/x.scope"},
      {"0::/machine.slice/c1/inner\n", kBoundSubtree, "/sys/fs/cgroup/inner"},
      {"0::/machine.slice/c1\n", kBoundSubtree, "/sys/fs/cgroup"},
      {"0::/a\n", kEscapedMountPoint, "/run/my cgroups/a"},
      // Not under the bound subtree, nor a prefix that only looks like it.
      {"0::/machine.slice/c10\n", kBoundSubtree, nullptr},
      // cgroup v1 alone: no "0::" line.
      {"4:memory:/process\n1:cpu:/\n", kHybrid, nullptr},
      // The front's cgroup outside its namespace's root.
      {"0::/../elsewhere\n", kUnifiedAtRoot, nullptr},
      // A v2 line with no cgroup2 file system mounted.
      {"0::/x\n", "24 30 0:21 / /proc rw - proc proc rw\n", nullptr},
  };
  for (const Case& c : cases) {
    std::string problem;
    const std::optional<std::string> dir = OwnCgroupDirectory(c.cgroup, c.mountinfo, problem);
    if (c.dir == nullptr) {
      EXPECT_FALSE(dir.has_value()) << c.cgroup << " gave " << dir.value_or("");
      EXPECT_FALSE(problem.empty()) << c.cgroup;
    } else {
      EXPECT_EQ(dir.value_or("(none: " + problem + ")"), c.dir) << c.cgroup;
    }
  }
}

}  // namespace
}  // namespace rcbc::serve::sandbox
