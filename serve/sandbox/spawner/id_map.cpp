/*
 * Writes and reads the kernel's id-map files under /proc. The writers build maps of one or two
 * lines and send them through WriteProcFile, uid_map first, stopping at the first failure with its
 * reason in |problem|. The readers parse /proc/self afresh at each call, so an answer holds only
 * for the caller's namespace and ids at that moment. MayMapOtherIds joins them to a capability
 * check, the condition for the privileged map in MapIds.
 */
#include "serve/sandbox/spawner/id_map.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/spawner/kernel_files.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr char kNobodyMap[] = "65534 65534 1\n";

}  // namespace

bool WriteProcFile(int proc, pid_t pid, const char* name, const std::string& text, std::string& problem) {
  const std::string path = (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + name;
  // The kernel accepts a map only once per namespace and in a single write, so the text cannot go
  // in pieces. Without a /proc descriptor the path has to be absolute.
  const int error = WriteInOneGo(proc, proc == AT_FDCWD ? "/proc/" + path : path, text);
  if (error != 0) problem = std::string(kCannotConfine) + ": write /proc/" + path + ": " + std::strerror(error);
  return error == 0;
}

bool MayMapOtherIds() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> caps{};
  if (syscall(SYS_capget, &header, caps.data()) != 0) return false;
  const auto has = [&](unsigned cap) { return (caps[cap / 32].effective & (1U << (cap % 32))) != 0; };
  // In a user namespace of its own (session_network.h) the front holds
  // every capability, but only its own ids exist there to map onto, and
  // groups cannot be dropped there.
  return has(CAP_SETUID) && has(CAP_SETGID) && IdMapped("uid_map", 65534) &&
         IdMapped("gid_map", 65534) && SetgroupsAllowed();
}

bool OwnUidIsRootOutside() {
  std::ifstream map("/proc/self/uid_map");
  const unsigned long uid = geteuid();
  unsigned long inside = 0;
  unsigned long outside = 0;
  unsigned long count = 0;
  while (map >> inside >> outside >> count) {
    // With the extent "0 100000 65536", uid 0 is 100000 outside, so not root; with "0 0 1" it is
    // root.
    if (uid >= inside && uid - inside < count) return outside + (uid - inside) == 0;
  }
  return false;  // unmapped: the overflow id, never root
}

bool MapOwnIdsAndNobody(pid_t pid, uid_t uid, gid_t gid, std::string& problem) {
  const auto map = [](unsigned id) {
    const std::string own = std::to_string(id) + " " + std::to_string(id) + " 1\n";
    // Uid 1000 gives two lines, "1000 1000 1" and the one for 65534. An id of 65534 gets one line,
    // as the kernel refuses overlapping extents.
    return id == 65534 ? own : own + kNobodyMap;
  };
  return WriteProcFile(AT_FDCWD, pid, "uid_map", map(uid), problem) &&
         WriteProcFile(AT_FDCWD, pid, "gid_map", map(gid), problem);
}

bool MapOntoOwnIds(int proc, pid_t pid, Inside inside, uid_t uid, gid_t gid, std::string& problem) {
  const auto map = [inside](unsigned own) {
    const std::string outside = std::to_string(own);
    return (inside == Inside::kNobody ? std::string("65534") : outside) + " " + outside + " 1\n";
  };
  // Without privilege over the parent's groups, the kernel refuses gid_map until setgroups is
  // denied, so this order matters.
  return WriteProcFile(proc, pid, "uid_map", map(uid), problem) &&
         WriteProcFile(proc, pid, "setgroups", "deny", problem) &&
         WriteProcFile(proc, pid, "gid_map", map(gid), problem);
}

bool MapIds(int proc, pid_t init, bool mayMapOthers, std::string& problem) {
  if (mayMapOthers) {
    return WriteProcFile(proc, init, "uid_map", kNobodyMap, problem) &&
           WriteProcFile(proc, init, "gid_map", kNobodyMap, problem);
  }
  return MapOntoOwnIds(proc, init, Inside::kNobody, geteuid(), getegid(), problem);
}

bool IdsMapped(const char* mapFile, unsigned first, unsigned last) {
  std::ifstream map(std::string("/proc/self/") + mapFile);
  std::vector<std::pair<unsigned long, unsigned long>> extents;  // first inside, count
  unsigned long inside = 0;
  unsigned long outside = 0;
  unsigned long count = 0;
  while (map >> inside >> outside >> count) extents.emplace_back(inside, count);
  // Each pass jumps to the end of the covering extent, so extents may come in any order: for 0 to
  // 65535 over "0 1" and "1 65535" (first, count), id goes 0, 1, 65536. A gap or an unreadable map
  // gives false.
  for (unsigned long id = first; id <= last;) {
    const auto covering = std::find_if(extents.begin(), extents.end(), [id](const auto& extent) {
      return id >= extent.first && id - extent.first < extent.second;
    });
    if (covering == extents.end()) return false;
    id = covering->first + covering->second;  // past this extent
  }
  return true;
}

bool IdMapped(const char* mapFile, unsigned id) { return IdsMapped(mapFile, id, id); }

bool SetgroupsAllowed() {
  std::ifstream file("/proc/self/setgroups");
  std::string word;
  return file >> word && word == "allow";
}

}  // namespace rcbc::serve::sandbox
