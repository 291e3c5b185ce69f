#include "serve/sandbox/session_landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

// The rights and scopes of Landlock ABIs newer than the headers the front
// may be built with (Linux 6.1's know ABI 2): the kernel's numbers, which
// never change.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace rcbc::serve::sandbox {
namespace {

// landlock_ruleset_attr as ABI 6 has it; the kernel is given as much of it
// as its ABI knows.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
// What may be granted on a file, not a folder.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                                      LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file-system right the kernel's ABI knows, all handled (denied but
// where a rule grants them).
std::uint64_t HandledFs(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

std::size_t AttrSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handledAccessNet);
}

std::string Describe(int abi) {
  std::string text = "abi " + std::to_string(abi) + ": files";
  if (abi >= 4) text += ", tcp";
  if (abi >= 5) text += ", device ioctls";
  if (abi >= 6) text += ", signals, abstract sockets";
  return text;
}

// Grants |rights| beneath |path| (a folder) or on it (a file); a path that
// does not exist grants nothing.
bool Allow(int ruleset, const std::string& path, std::uint64_t rights, std::string& problem) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  struct stat status {};
  if (fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  const long added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  const int error = errno;
  close(fd);
  if (added != 0) problem = "cannot add a Landlock rule for " + path + ": " + std::strerror(error);
  return added == 0;
}

constexpr int kAboveChannels = 4;

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool MakeSessionLandlock(const std::string& exe, bool dynamic, const std::string& rewardFile,
                         SessionLandlock& landlock, std::string& problem) {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi <= 0) {
    landlock.text = errno == EOPNOTSUPP ? "none: Landlock is off in this kernel (lsm=)"
                    : errno == ENOSYS   ? "none: the kernel has no Landlock"
                                        : std::string("none: ") + std::strerror(errno) +
                                            " (a system-call filter around the front?)";
    return true;
  }
  landlock.abi = static_cast<int>(abi);
  RulesetAttr attr{HandledFs(landlock.abi), 0, 0};
  if (abi >= 4) attr.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  if (abi >= 6) attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, AttrSize(landlock.abi), 0));
  if (ruleset < 0) {
    problem = std::string("cannot make the sessions' Landlock ruleset: ") + std::strerror(errno);
    return false;
  }
  // The reward file's folder, not the file: a reward swapped in by
  // replacing it or a link to it (a Kubernetes Secret's volume) reaches
  // the next game.
  std::vector<std::pair<std::string, std::uint64_t>> rules = {
      {exe, kExecute | kReadFile}, {Folder(rewardFile), kRead}};
  char resolved[PATH_MAX];
  if (realpath(rewardFile.c_str(), resolved) != nullptr) rules.emplace_back(Folder(resolved), kRead);
  if (dynamic) {  // the loader, its cache and the shared libraries
    for (const char* folder : {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/etc/ld.so.cache"}) {
      rules.emplace_back(folder, kRead | kExecute);
    }
  }
  for (const auto& [path, rights] : rules) {
    if (!Allow(ruleset, path, rights, problem)) {
      close(ruleset);
      return false;
    }
  }
  // Above the four descriptors a session's channels are moved to.
  landlock.ruleset = fcntl(ruleset, F_DUPFD_CLOEXEC, kAboveChannels);
  close(ruleset);
  if (landlock.ruleset < 0) {
    problem = std::string("cannot keep the sessions' Landlock ruleset: ") + std::strerror(errno);
    return false;
  }
  landlock.text = Describe(landlock.abi);
  return true;
}

bool EnterLandlock(int ruleset) { return syscall(SYS_landlock_restrict_self, ruleset, 0) == 0; }

}  // namespace rcbc::serve::sandbox
