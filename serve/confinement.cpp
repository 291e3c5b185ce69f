#include "serve/confinement.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace rcbc::serve {
namespace {

// The unprivileged user and group a session runs as inside its namespaces.
constexpr char kNobody[] = "65534";
constexpr char kRewardInside[] = "/run/reward";

std::string EventsFdSetting() { return "RCBC_EVENTS_FD=" + std::to_string(kEventsFd); }

}  // namespace

const char kNamespacesUnavailable[] =
    "the sessions' namespaces cannot be made here. Grant what unprivileged user "
    "namespaces need (Docker or podman: --security-opt seccomp=unconfined "
    "--security-opt apparmor=unconfined; Kubernetes: a securityContext with "
    "seccompProfile and appArmorProfile of type Unconfined; the host: "
    "sysctl user.max_user_namespaces > 0), or run with --no-namespaces to confine "
    "sessions by the system-call filter and resource limits only";

SessionCommand PlainCommand(const std::string& exe, const std::string& rewardFile) {
  SessionCommand command;
  command.launch.argv = {exe};
  command.launch.env = {"REWARD_TEXT_FILE=" + rewardFile, EventsFdSetting()};
  command.confinement = "no-namespaces";
  return command;
}

SessionCommand NamespacedCommand(const std::string& bwrap, const std::string& exe,
                                 const std::string& rewardFile, bool disableUserns) {
  const std::string inside = "/" + exe.substr(exe.rfind('/') + 1);
  SessionCommand command;
  std::vector<std::string>& argv = command.launch.argv;
  argv = {bwrap,
          "--unshare-user", "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts",
          "--unshare-cgroup-try"};
  if (disableUserns) {
    argv.emplace_back("--disable-userns");  // no user namespaces inside: no way to regain capabilities
    command.nestedUserNamespaces = "bwrap";
  }
  const std::vector<std::string> rest = {
      "--uid", kNobody, "--gid", kNobody,
      "--cap-drop", "ALL",
      "--hostname", "rcbc",
      "--new-session",      // no terminal to inject input into
      "--die-with-parent",  // the front ends, the session ends
      "--ro-bind", exe, inside,
      "--ro-bind", rewardFile, kRewardInside,
      "--remount-ro", "/",
      "--chdir", "/",
      "--", inside};
  argv.insert(argv.end(), rest.begin(), rest.end());
  // bwrap hands its own environment on unchanged: only what the service reads.
  command.launch.env = {std::string("REWARD_TEXT_FILE=") + kRewardInside, EventsFdSetting()};
  command.forbidProcesses = false;  // bwrap forks; the filter and the PID namespace take over
  command.signalsAsExitCodes = true;
  command.confinement = "namespaces";
  return command;
}

bool CanDisableUserNamespaces() {
  // The mount's flag, not access(2): that answers EACCES before EROFS for a
  // user who could still write the file from inside its own user namespace.
  struct statvfs fs {};
  return statvfs("/proc/sys/user", &fs) != 0 || (fs.f_flag & ST_RDONLY) == 0;
}

std::optional<std::string> FindBwrap() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/bwrap";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool IsDynamicExecutable(const std::string& exe) {
  const int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  bool dynamic = false;
  if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64) {
    for (unsigned i = 0; i < header.e_phnum && !dynamic; ++i) {
      Elf64_Phdr program{};
      const auto offset = static_cast<off_t>(header.e_phoff + i * sizeof program);
      if (pread(fd, &program, sizeof program, offset) != static_cast<ssize_t>(sizeof program)) break;
      dynamic = program.p_type == PT_INTERP;
    }
  }
  close(fd);
  return dynamic;
}

}  // namespace rcbc::serve
