#ifndef RCBC_SERVE_SANDBOX_SPAWNER_SESSION_ROOT_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_SESSION_ROOT_H_

#include <string>

namespace rcbc::serve::sandbox {

// What the spawner keeps of the host once it has entered the sessions' root:
// descriptors, each opened before, that its inits inherit and close.
struct HostDescriptors {
  int root = -1;  // the host's "/", where the reward file's path is taken
  int proc = -1;  // the host's /proc: id maps, and each init's OOM score
  int run = -1;   // the root's /run, writable here alone (session_reward.h)
  // Whether the spawner made a user namespace for the mount namespace, as
  // one without CAP_SYS_ADMIN must (its capabilities there are its own).
  bool ownUserNamespace = false;
};

// EnterSessionRoot makes the spawner's own mount namespace the root every
// session starts from: a small read-only tmpfs holding the executable,
// bound read-only as /NAME, and /run, where the spawner keeps the reward
// as sessions read it (session_reward.h) through a writable handle of its
// own on the folder (HostDescriptors::run), a mount that is in no tree. The
// host's tree is detached from it, so that each init's mount namespace, a
// copy of the spawner's made at its clone, holds nothing else: no init has
// a root to build or a mount to make, no pivot_root (whose cost grows with
// every thread on the machine), and no copy of the host's mounts to tear
// down. A copy in an init's user namespace locks every mount of it
// read-only, as the kernel does for a less privileged namespace.
//
// The executable is bound once, here: one put in its place later reaches the
// sessions of the next front started. A spawner without CAP_SYS_ADMIN makes
// a user namespace of its own for it (HostDescriptors::ownUserNamespace);
// false, with |problem| set, if a step fails.
bool EnterSessionRoot(const std::string& exe, const std::string& exeName, HostDescriptors& host,
                      std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_SESSION_ROOT_H_
