#include "serve/sandbox/session_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/spawner/id_map.h"

namespace rcbc::serve::sandbox {

bool EnterSessionNetwork(const MapFromOutside& mapFromOutside, std::string& problem) {
  if (unshare(CLONE_NEWNET) == 0) return true;
  if (errno != EPERM) {
    problem = std::string(kCannotConfine) + ": a network namespace for the sessions: " + std::strerror(errno);
    return false;
  }
  // Without the privilege, a user namespace of the server's own gives it.
  const bool mayMapOthers = MayMapOtherIds();
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    problem = std::string(kCannotConfine) + ": a network namespace for the sessions: " + std::strerror(errno);
    return false;
  }
  // A server that may map other ids (root without CAP_SYS_ADMIN) must keep
  // 65534 in its maps, or its sessions' 65534 would be its own ids outside:
  // root's. Only a process outside may write such a map.
  if (mayMapOthers) return mapFromOutside(problem);
  // Anyone else maps its own ids alone, as they are outside.
  return MapOntoOwnIds(AT_FDCWD, getpid(), Inside::kSameIds, uid, gid, problem);
}

}  // namespace rcbc::serve::sandbox
