#include "serve/sandbox/spawner/front_privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "serve/sandbox/spawner/id_map.h"

namespace rcbc::serve::sandbox {
namespace {

bool Failed(const char* step, std::string& problem) {
  problem = std::string("cannot drop privileges: ") + step + ": " + std::strerror(errno);
  return false;
}

bool BecomeServerId(std::string& problem) {
  if (SetgroupsAllowed() && setgroups(0, nullptr) != 0) return Failed("setgroups", problem);
  // Leaving uid 0 empties the permitted and effective sets.
  if (setresgid(kServerId, kServerId, kServerId) != 0) return Failed("setresgid", problem);
  if (setresuid(kServerId, kServerId, kServerId) != 0) return Failed("setresuid", problem);
  return true;
}

std::array<__u32, 2> Mask(std::initializer_list<unsigned> caps) {
  std::array<__u32, 2> mask{};
  for (unsigned cap : caps) mask[cap / 32] |= 1U << (cap % 32);
  return mask;
}

// Empties the bounding set but for |kept|. It needs CAP_SETPCAP; a process
// without it (an unprivileged one) keeps its bounding set, but then has
// nothing it could gain from it either.
bool NarrowBoundingSet(std::initializer_list<unsigned> kept, std::string& problem) {
  const std::array<__u32, 2> mask = Mask(kept);
  for (unsigned cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if ((mask[cap / 32] & (1U << (cap % 32))) != 0) continue;
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 &&
        errno != EPERM) {
      return Failed("the bounding set", problem);
    }
  }
  return true;
}

}  // namespace

bool KeepCapabilities(std::initializer_list<unsigned> kept, std::string& problem) {
  const std::array<__u32, 2> mask = Mask(kept);
  if (!NarrowBoundingSet(kept, problem)) return false;
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> caps{};
  if (syscall(SYS_capget, &header, caps.data()) != 0) return Failed("capget", problem);
  for (std::size_t i = 0; i < caps.size(); ++i) {
    caps[i].permitted &= mask[i];
    caps[i].effective = caps[i].permitted;
    caps[i].inheritable = 0;
  }
  if (syscall(SYS_capset, &header, caps.data()) != 0) return Failed("capset", problem);
  return true;
}

bool ServerTakesItsOwnId() {
  return geteuid() == 0 && MayMapOtherIds() && IdMapped("uid_map", kServerId) && IdMapped("gid_map", kServerId);
}

bool OwnSessionsAsServer(std::string& problem) {
  // No capability is lost when the effective uid leaves 0, and none is
  // granted when it comes back (it never does).
  if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0) != 0) return Failed("securebits", problem);
  constexpr auto kUnchanged = static_cast<uid_t>(-1);
  if (setresuid(kUnchanged, kServerId, kUnchanged) != 0) {
    return Failed("own the sessions' namespaces as the server", problem);
  }
  (void)setfsuid(0);  // returns the previous one; checked below
  if (static_cast<uid_t>(setfsuid(kUnchanged)) != 0) return Failed("keep file access as root", problem);
  return true;
}

bool KeepOutOfReach(std::string& problem) {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Failed("make the process non-dumpable", problem);
  return true;
}

bool DropServerPrivileges(bool startsSessions, pid_t supervisor, std::string& problem) {
  if (startsSessions) {
    if (geteuid() == 0) return KeepCapabilities({CAP_KILL, CAP_SETUID, CAP_SETGID, CAP_SETPCAP}, problem);
    return KeepCapabilities({}, problem);
  }
  // Sessions' processes under ids other than the server's own, in user
  // namespaces it does not own: a root front's where kServerId is missing,
  // or one that maps 65534 in a user namespace of its own.
  const bool ownsSessions = ServerTakesItsOwnId();
  const bool sessionsUnderOtherIds = !ownsSessions && MayMapOtherIds();
  if (ownsSessions && (!NarrowBoundingSet({}, problem) || !BecomeServerId(problem))) return false;
  if (!KeepCapabilities(sessionsUnderOtherIds ? std::initializer_list<unsigned>{CAP_KILL}
                                              : std::initializer_list<unsigned>{},
                        problem)) {
    return false;
  }
  if (supervisor != -1 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor)) {
    return Failed("die with the supervisor", problem);
  }
  return true;
}

}  // namespace rcbc::serve::sandbox
