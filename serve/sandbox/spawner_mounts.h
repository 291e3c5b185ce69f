#ifndef RCBC_SERVE_SANDBOX_SPAWNER_MOUNTS_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_MOUNTS_H_

#include <string>
#include <vector>

namespace rcbc::serve::sandbox {

// NarrowMounts gives the spawner a mount namespace of its own that holds
// only what its inits reach of the host's tree: the root, /proc (their
// binds go through /proc/self/fd) and the mounts on the way to each of
// |paths| (the executable and the reward file, as given and as resolved
// now). Every init's mount namespace starts as a copy of the spawner's, at
// its clone, and is detached again at its pivot_root, so each mount left out
// is one a session neither copies nor tears down; the session's own root is
// the same either way. A mount made on another path after start is then no
// longer seen, which only matters if the executable or the reward is moved
// onto one.
//
// Best effort, as it changes nothing a session sees: where the spawner
// may not make a mount namespace (an unprivileged front), or a mount may not
// be detached alone (mounts a user namespace's copy locks together), the
// mounts stay.
void NarrowMounts(const std::vector<std::string>& paths);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_MOUNTS_H_
