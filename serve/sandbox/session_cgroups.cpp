/*
 * Prepares the front's own cgroup v2 directory so that sessions can be given groups with memory
 * and pids limits beneath it. PrepareSessionCgroups reads the process's cgroup and mount tables,
 * has OwnCgroupDirectory turn them into a path, and checks what that directory offers. It then
 * moves the front into a child group before it enables the controllers, because the kernel refuses
 * to enable them for children while the directory itself holds processes. Each refusal goes
 * through None, which returns an empty directory and the reason.
 */
#include "serve/sandbox/session_cgroups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "serve/sandbox/mountinfo.h"
#include "serve/sandbox/spawner/kernel_files.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr char kHowToGetOne[] =
    "run the front in a cgroup of its own that it may divide: a systemd unit with Delegate=yes "
    "(deploy/systemd/rcbc.service), or a container with a private, writable cgroup v2 namespace "
    "(deploy/README.md); or turn them off by name with --no-cgroups";

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Compares whole words, so "cpuset" in a controller list would not pass for "cpu".
bool HasWord(const std::string& text, std::string_view word) {
  for (const std::string& each : Words(text)) {
    if (each == word) return true;
  }
  return false;
}

SessionCgroups None(const std::string& why) { return {"", "none: " + why + "; " + kHowToGetOne}; }

}  // namespace

// Works on the two texts alone and opens nothing, so any pair of tables can be passed in.
std::optional<std::string> OwnCgroupDirectory(std::string_view procCgroup, std::string_view mountinfo,
                                              std::string& problem) {
  std::optional<std::string> path;
  std::istringstream cgroups{std::string(procCgroup)};
  for (std::string line; std::getline(cgroups, line);) {
    // The v2 hierarchy's line has number 0 and no controllers: "0::/a/b" gives "/a/b". Lines of v1
    // hierarchies do not match.
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (!path || path->empty() || (*path)[0] != '/') {
    problem = "this machine has no cgroup v2 hierarchy (its cgroups are v1)";
    return std::nullopt;
  }
  // The kernel shows a cgroup outside the reader's namespace relative to the namespace's root,
  // hence the leading "/..".
  if (path->rfind("/..", 0) == 0) {
    problem = "the front's cgroup " + *path + " lies outside its cgroup namespace";
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (const Mount& mount : ParseMountinfo(mountinfo)) {
    if (mount.type != "cgroup2" || !IsWithin(*path, mount.root)) continue;
    std::string dir = mount.point;
    // Swaps the mount's root for its mount point: for /a/b, a mount of /a at /sys/fs/cgroup gives
    // /sys/fs/cgroup/b. A root of "/" cuts nothing, or the joining slash would be lost.
    if (*path != mount.root) dir += path->substr(mount.root == "/" ? 0 : mount.root.size());
    found = dir;  // a later mount over the same place hides an earlier one
  }
  if (!found) {
    problem = "no cgroup v2 file system that holds the front's cgroup " + *path + " is mounted";
    return std::nullopt;
  }
  return found;
}

SessionCgroups PrepareSessionCgroups() {
  const std::optional<std::string> procCgroup = ReadWhole(AT_FDCWD, "/proc/self/cgroup");
  const std::optional<std::string> mountinfo = ReadWhole(AT_FDCWD, "/proc/self/mountinfo");
  if (!procCgroup || !mountinfo) return None("/proc/self/cgroup or /proc/self/mountinfo cannot be read");
  std::string problem;
  const std::optional<std::string> dir = OwnCgroupDirectory(*procCgroup, *mountinfo, problem);
  if (!dir) return None(problem);

  const std::optional<std::string> controllers = ReadWhole(AT_FDCWD, *dir + "/cgroup.controllers");
  // This file lists what the parent handed down; a controller absent here cannot be enabled for
  // children.
  if (!controllers || !HasWord(*controllers, "memory") || !HasWord(*controllers, "pids")) {
    return None("the front's cgroup " + *dir + " is given no memory and pids controllers to divide");
  }
  // The machine's own root cgroup has no type: a front there was given no
  // cgroup at all, and would divide the whole machine's.
  if (access((*dir + "/cgroup.type").c_str(), F_OK) != 0) {
    return None("the front runs in the machine's root cgroup " + *dir);
  }
  const std::string front = *dir + "/" + kFrontCgroup;
  if (mkdir(front.c_str(), 0755) != 0) {
    // An existing group may be left from an earlier run; it is reused if it holds no process.
    if (errno != EEXIST) {
      return None("cannot make " + front + ": " + std::strerror(errno));
    }
    const std::optional<std::string> held = ReadWhole(AT_FDCWD, front + "/cgroup.procs");
    if (!held || !held->empty()) {
      return None(front + " already holds processes (another front?)");
    }
  }
  // Writing 0 moves the writing process, with all its threads.
  if (const int error = WriteInOneGo(AT_FDCWD, front + "/cgroup.procs", "0"); error != 0) {
    (void)rmdir(front.c_str());
    return None("cannot move the front into " + front + ": " + std::strerror(error));
  }
  // The kernel applies both controllers or neither. On failure the front moves back first, since a
  // group that holds a process cannot be removed.
  if (const int error = WriteInOneGo(AT_FDCWD, *dir + "/cgroup.subtree_control", "+memory +pids"); error != 0) {
    (void)WriteInOneGo(AT_FDCWD, *dir + "/cgroup.procs", "0");
    (void)rmdir(front.c_str());
    return None(error == EBUSY ? "the front's cgroup " + *dir + " holds other processes than the front"
                               : "cannot hand the memory and pids controllers to sessions in " + *dir +
                                     ": " + std::strerror(error));
  }
  // The parent is returned, not the front's group: the controllers were enabled for the parent's
  // children. The front stays in its own group.
  return {*dir, ""};
}

}  // namespace rcbc::serve::sandbox
