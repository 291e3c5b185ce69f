#include "serve/sandbox/spawner/session_root.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/spawner/id_map.h"

namespace rcbc::serve::sandbox {
namespace {

// Where the root is put together before it becomes the root: a folder every
// system has, hidden only inside this mount namespace.
constexpr char kBuildAt[] = "/tmp";

// The flags a bind must keep when remounted read-only: in a user namespace
// the kernel refuses to clear what the mount it copies had set (nosuid,
// nodev, noexec and the atime rule are locked).
bool LockedFlags(int fd, unsigned long& flags) {
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) != 0) return false;
  flags = 0;
  if ((fs.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
  if ((fs.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
  if ((fs.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
  if ((fs.f_flag & ST_NOATIME) != 0) flags |= MS_NOATIME;
  if ((fs.f_flag & ST_NODIRATIME) != 0) flags |= MS_NODIRATIME;
  if ((fs.f_flag & ST_RELATIME) != 0) flags |= MS_RELATIME;
  if ((fs.f_flag & (ST_NOATIME | ST_RELATIME)) == 0) flags |= MS_STRICTATIME;
  return true;
}

struct Step {
  std::string& problem;
  bool operator()(bool done, const std::string& what) const {
    if (!done) problem = std::string(kCannotConfine) + ": " + what + ": " + std::strerror(errno);
    return done;
  }
};

// BindExecutable puts the file opened as |fd| at |target| (made here),
// read-only, never set-user-ID or a device.
bool BindExecutable(int fd, const std::string& target, const Step& step) {
  unsigned long locked = 0;
  const std::string source = "/proc/self/fd/" + std::to_string(fd);
  const bool bound = step(LockedFlags(fd, locked), "read the executable's mount flags") &&
                     step(mknod(target.c_str(), S_IFREG | 0444, 0) == 0, "make the executable's place") &&
                     step(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                              mount(nullptr, target.c_str(), nullptr,
                                    MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | locked,
                                    nullptr) == 0,
                          "bind the executable");
  close(fd);
  return bound;
}

// KeepRunWritable opens a writable handle on the root's /run: a mount of
// its own, in no tree, which stays writable when the root's is made
// read-only.
bool KeepRunWritable(int& run, const Step& step) {
  run = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, "run", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  return step(run >= 0, "keep a writable handle on /run");
}

// EnterMountNamespace gives the spawner a mount namespace of its own. One
// without CAP_SYS_ADMIN (an unprivileged front's, which kept none across its
// execve) makes a user namespace with it, its own ids mapped onto
// themselves, so that it holds no id or privilege outside it did not have.
bool EnterMountNamespace(int proc, bool& ownUserNamespace, const Step& step) {
  ownUserNamespace = false;
  if (unshare(CLONE_NEWNS) == 0) return true;
  if (!step(errno == EPERM, "make the sessions' mount namespace")) return false;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (!step(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0, "make the sessions' user and mount namespaces")) {
    return false;
  }
  ownUserNamespace = true;
  return MapOntoOwnIds(proc, 0, Inside::kSameIds, uid, gid, step.problem);
}

}  // namespace

bool EnterSessionRoot(const std::string& exe, const std::string& exeName, HostDescriptors& host,
                      std::string& problem) {
  const Step step{problem};
  host.root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  host.proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Private before anything is mounted or detached: nothing done here may
  // reach the namespace this one is copied from, nor the other way.
  if (!step(host.root >= 0 && host.proc >= 0, "open the host's root and /proc") ||
      !EnterMountNamespace(host.proc, host.ownUserNamespace, step) ||
      !step(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make mounts private")) {
    return false;
  }
  // Opened in this namespace, where a bind must find its source, before
  // anything is mounted over it, and with the front's ids, which reach it as
  // the front itself does.
  const int executable = open(exe.c_str(), O_PATH | O_CLOEXEC);
  return step(executable >= 0, "open the executable " + exe) &&
         step(mount("tmpfs", kBuildAt, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0755,size=256k,nr_inodes=64") == 0,
              "mount the root's tmpfs") &&
         step(chdir(kBuildAt) == 0, "enter the root's tmpfs") &&
         BindExecutable(executable, exeName, step) && step(mkdir("run", 0755) == 0, "make /run") &&
         KeepRunWritable(host.run, step) &&
         // pivot_root(".", ".") stacks the old root on the new one, where
         // umount2 finds it, with no folder for it needed in the new root.
         step(syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root") &&
         step(umount2(".", MNT_DETACH) == 0, "detach the old root") && step(chdir("/") == 0, "enter the new root") &&
         step(mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) == 0,
              "make the root read-only");
}

}  // namespace rcbc::serve::sandbox
