// MapIds (serve/sandbox/session_init.h): the front's side of a session's user
// namespace.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "serve/sandbox/child_steps.h"
#include "serve/sandbox/kernel_files.h"
#include "serve/sandbox/session_init.h"
#include "serve/sandbox/session_network.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr char kNobodyMap[] = "65534 65534 1\n";

}  // namespace

bool WriteProcFile(int proc, pid_t pid, const char* name, const std::string& text, std::string& problem) {
  const std::string path = std::to_string(pid) + "/" + name;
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
    if (uid >= inside && uid - inside < count) return outside + (uid - inside) == 0;
  }
  return false;  // unmapped: the overflow id, never root
}

bool MapOwnIdsAndNobody(pid_t pid, uid_t uid, gid_t gid, std::string& problem) {
  const auto map = [](unsigned id) {
    const std::string own = std::to_string(id) + " " + std::to_string(id) + " 1\n";
    return id == 65534 ? own : own + kNobodyMap;
  };
  return WriteProcFile(AT_FDCWD, pid, "uid_map", map(uid), problem) &&
         WriteProcFile(AT_FDCWD, pid, "gid_map", map(gid), problem);
}

bool MapIds(int proc, pid_t init, bool mayMapOthers, std::string& problem) {
  if (mayMapOthers) {
    return WriteProcFile(proc, init, "uid_map", kNobodyMap, problem) &&
           WriteProcFile(proc, init, "gid_map", kNobodyMap, problem);
  }
  // A map of the front's own ids needs no privilege, once setgroups is
  // denied: otherwise a process inside could drop a group that denies it a
  // file.
  return WriteProcFile(proc, init, "uid_map", "65534 " + std::to_string(geteuid()) + " 1\n", problem) &&
         WriteProcFile(proc, init, "setgroups", "deny", problem) &&
         WriteProcFile(proc, init, "gid_map", "65534 " + std::to_string(getegid()) + " 1\n", problem);
}

}  // namespace rcbc::serve::sandbox
