/*
 * Builds the description of how a session is started, either directly or inside namespaces, and
 * inspects an executable's ELF headers. The two builders only fill in a SessionCommand and start
 * nothing themselves. They differ in the paths the service sees: the host's own in one, those of
 * the session's private root in the other.
 */
#include "serve/sandbox/confinement.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace rcbc::serve::sandbox {
namespace {

constexpr char kRewardInside[] = "/run/reward";

std::string EventsFdSetting() { return "RCBC_EVENTS_FD=" + std::to_string(kEventsFd); }

}  // namespace

const char kNamespacesUnavailable[] =
    "the sessions' namespaces cannot be made here. Grant what unprivileged user "
    "namespaces need (Docker or podman: --security-opt "
    "seccomp=deploy/seccomp/rcbc.json --security-opt apparmor=unconfined; Kubernetes: "
    "the overlay seccomp-localhost, or a securityContext with "
    "seccompProfile and appArmorProfile of type Unconfined; the host: "
    "sysctl user.max_user_namespaces > 0, and where the host has them "
    "kernel.unprivileged_userns_clone=1 (Debian) and "
    "kernel.apparmor_restrict_unprivileged_userns=0 or an AppArmor profile for "
    "rcbc-serve with a userns rule (Ubuntu 23.10 and later)), or run with "
    "--no-namespaces to confine sessions by the system-call filter and resource limits only";

SessionCommand PlainCommand(const std::string& exe, const std::string& rewardFile) {
  SessionCommand command;
  command.launch.argv = {exe};
  command.launch.env = {"REWARD_TEXT_FILE=" + rewardFile, EventsFdSetting()};
  command.confinement = "no-namespaces";
  return command;
}

SessionCommand NamespacedCommand(const std::string& exe, const std::string& rewardFile) {
  SessionCommand command;
  // For example, "/opt/bin/x" becomes "/x". A path with no slash would make substr throw, as rfind
  // gives npos.
  command.launch.argv = {exe.substr(exe.rfind('/'))};  // "/NAME", as |exe| is absolute
  command.launch.env = {std::string("REWARD_TEXT_FILE=") + kRewardInside, EventsFdSetting()};
  // These are the paths outside the root, while argv and the environment above use the ones inside
  // it.
  command.launch.root = SessionRoot{exe, rewardFile};
  command.signalsAsExitCodes = true;
  command.confinement = "namespaces";
  return command;
}

// False also covers a file that cannot be opened or read, or is not 64-bit ELF, so it does not
// prove the executable static.
bool IsDynamicExecutable(const std::string& exe) {
  const int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  bool dynamic = false;
  if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64) {
    for (unsigned i = 0; i < header.e_phnum && !dynamic; ++i) {
      Elf64_Phdr program{};
      // Program headers are read one at a time from e_phoff: with a table at 64 and 56-byte
      // entries, the third is at 64 + 2 x 56 = 176. A short read ends the search with the answer
      // still false.
      const auto offset = static_cast<off_t>(header.e_phoff + i * sizeof program);
      if (pread(fd, &program, sizeof program, offset) != static_cast<ssize_t>(sizeof program)) break;
      dynamic = program.p_type == PT_INTERP;
    }
  }
  close(fd);
  return dynamic;
}

}  // namespace rcbc::serve::sandbox
