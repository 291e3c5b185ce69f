#include "serve/sandbox/spawner_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "serve/sandbox/mountinfo.h"

namespace rcbc::serve::sandbox {
namespace {

void AddResolved(const std::string& path, std::vector<std::string>& out) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    out.emplace_back(real);
    std::free(real);
  }
}

}  // namespace

void NarrowMounts(const std::vector<std::string>& paths) {
  if (unshare(CLONE_NEWNS) != 0) return;
  // Private before anything is detached: a detach here must never reach the
  // namespace this one was copied from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  std::vector<std::string> needed;
  for (const std::string& path : paths) {
    needed.push_back(path);
    AddResolved(path, needed);
    const std::size_t slash = path.rfind('/');
    AddResolved(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash), needed);
  }
  const std::vector<Mount> mounts = OwnMounts();
  // The last first: a mount is listed after the one it is mounted on.
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
    const std::string& point = mount->point;
    if (point == "/" || IsWithin(point, "/proc")) continue;
    if (std::any_of(needed.begin(), needed.end(), [&](const std::string& path) { return IsWithin(path, point); })) {
      continue;
    }
    (void)umount2(point.c_str(), MNT_DETACH);
  }
  (void)chdir("/");  // the paths are absolute; the working folder may have been left out
}

}  // namespace rcbc::serve::sandbox
