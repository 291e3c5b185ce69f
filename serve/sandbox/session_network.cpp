#include "serve/sandbox/session_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>
#include <algorithm>

#include "serve/sandbox/child_steps.h"
#include "serve/sandbox/session_init.h"

namespace rcbc::serve::sandbox {
bool EnterSessionNetwork(const MapFromOutside& mapFromOutside, std::string& problem) {
  if (unshare(CLONE_NEWNET) == 0) return true;
  if (errno != EPERM) {
    problem = std::string(kCannotConfine) + ": a network namespace for the sessions: " + std::strerror(errno);
    return false;
  }
  // Without the privilege, a user namespace of the server's own gives it.
  const bool mayMapOthers = MayMapOtherIds();
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    problem = std::string(kCannotConfine) + ": a network namespace for the sessions: " + std::strerror(errno);
    return false;
  }
  // A server that may map other ids (root without CAP_SYS_ADMIN) must keep
  // 65534 in its maps, or its sessions' 65534 would be its own ids outside:
  // root's. Only a process outside may write such a map.
  if (mayMapOthers) return mapFromOutside(problem);
  // Anyone else maps its own ids alone, as they are outside.
  return WriteProcFile(AT_FDCWD, getpid(), "uid_map", uid + " " + uid + " 1\n", problem) &&
         WriteProcFile(AT_FDCWD, getpid(), "setgroups", "deny", problem) &&
         WriteProcFile(AT_FDCWD, getpid(), "gid_map", gid + " " + gid + " 1\n", problem);
}

bool IdMapped(const char* mapFile, unsigned id) {
  std::ifstream map(std::string("/proc/self/") + mapFile);
  unsigned long inside = 0;
  unsigned long outside = 0;
  unsigned long count = 0;
  while (map >> inside >> outside >> count) {
    if (id >= inside && id - inside < count) return true;
  }
  return false;
}

bool IdsMapped(const char* mapFile, unsigned first, unsigned last) {
  std::ifstream map(std::string("/proc/self/") + mapFile);
  std::vector<std::pair<unsigned long, unsigned long>> extents;  // first inside, count
  unsigned long inside = 0;
  unsigned long outside = 0;
  unsigned long count = 0;
  while (map >> inside >> outside >> count) extents.emplace_back(inside, count);
  for (unsigned long id = first; id <= last;) {
    const auto covering = std::find_if(extents.begin(), extents.end(), [id](const auto& extent) {
      return id >= extent.first && id - extent.first < extent.second;
    });
    if (covering == extents.end()) return false;
    id = covering->first + covering->second;  // past this extent
  }
  return true;
}

bool SetgroupsAllowed() {
  std::ifstream file("/proc/self/setgroups");
  std::string word;
  return file >> word && word == "allow";
}

}  // namespace rcbc::serve::sandbox
