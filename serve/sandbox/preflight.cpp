/*
 * Runs the start-up checks that decide whether sessions can be served, and words each refusal for
 * the operator. The path checks turn the service's executable and the reward file into absolute
 * paths, which a caller can put into the Launch that ProbeService takes. ProbeService then has
 * PlayOnce run one real session to its end and sorts a failure into a kind by searching its text.
 * HostUserNamespaceSettings only gathers a suffix for such a message and refuses nothing itself.
 */
#include "serve/sandbox/preflight.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "serve/sandbox/spawn.h"
#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/spawner/id_map.h"

namespace rcbc::serve::sandbox {
namespace {

// Follows "; " in both of ServiceExecutable's messages, so it starts in lower case and has no full
// stop.
constexpr char kSetup[] = "build it with scripts/setup.sh --service-only or give its path with --exe";
// One budget for the whole probe: if the channels take 4 seconds to close, 6 are left for the
// process to end.
constexpr std::chrono::seconds kProbeLimit{10};
// PlayOnce wants these bytes at the very start of the output, so a stray line printed before the
// menu fails the probe.
constexpr std::string_view kMenuStart = "====================\n1. Help\n";

// Resolves symbolic links as well. If realpath fails, the path comes back unchanged and with no
// error, so a caller must check separately that the file exists.
std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// Without a line end, find gives npos and substr keeps the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::optional<std::string> ServiceExecutable(const std::string& path, std::string& problem) {
  std::string exe = path;
  if (exe.empty()) {
    // The link gives this program's real location: /opt/x/rcbc-serve leads to
    // /opt/x/rcbc-challenge, as the + 1 keeps the slash. Should the link not resolve, the guess
    // falls under /proc/self and stat refuses it below.
    const std::string self = Absolute("/proc/self/exe");
    exe = self.substr(0, self.rfind('/') + 1) + "rcbc-challenge";
  }
  struct stat status {};
  if (stat(exe.c_str(), &status) != 0) {
    problem = "the service executable " + exe + " is missing (" + std::strerror(errno) + "); " + kSetup;
    return std::nullopt;
  }
  // The type is tested too because a directory with search permission also passes X_OK.
  if (!S_ISREG(status.st_mode) || access(exe.c_str(), X_OK) != 0) {
    problem = "the service executable " + exe + " is not an executable file; " + kSetup;
    return std::nullopt;
  }
  return Absolute(exe);
}

std::optional<std::string> RewardFile(std::string& problem) {
  const char* path = std::getenv("REWARD_TEXT_FILE");
  // An empty value counts as unset.
  if (path == nullptr || *path == '\0') {
    problem = "set REWARD_TEXT_FILE to a readable file holding the reward text";
    return std::nullopt;
  }
  // Opening tests the right to read with the effective uid, the one named in the message, where
  // access() would use the real one. The descriptor is closed unread.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved first, as building the message may change errno.
    const int error = errno;
    problem = std::string("cannot read REWARD_TEXT_FILE ") + path + ": " + std::strerror(error) +
              "; point it at a file holding the reward text that uid " + std::to_string(geteuid()) +
              " (this front's user) can read";
    return std::nullopt;
  }
  close(fd);
  // Absolute, but never resolved through symbolic links: each session reads
  // whatever the path names when it starts, so a reward swapped in by
  // replacing a link (as the kubelet updates a Secret's volume, removing the
  // old target) reaches the next game.
  if (path[0] == '/') return std::string(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    problem = std::string("cannot make REWARD_TEXT_FILE ") + path + " absolute: " +
              std::strerror(errno) + "; give it as an absolute path";
    return std::nullopt;
  }
  // Plain joining keeps links and any ".." as written: reward.txt started from /srv gives
  // /srv/reward.txt.
  return std::string(cwd) + "/" + path;
}

std::string HostUserNamespaceSettings() {
  struct Setting {
    const char* file;
    const char* name;
    // Tells whether a value forbids namespaces; the sense differs, as 0 forbids in the first two
    // settings and anything but 0 in the last.
    bool (*forbids)(long);
  };
  static constexpr Setting kSettings[] = {
      {"/proc/sys/user/max_user_namespaces", "user.max_user_namespaces", [](long v) { return v == 0; }},
      {"/proc/sys/kernel/unprivileged_userns_clone", "kernel.unprivileged_userns_clone",
       [](long v) { return v == 0; }},
      {"/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
       "kernel.apparmor_restrict_unprivileged_userns", [](long v) { return v != 0; }},
  };
  std::string found;
  for (const Setting& setting : kSettings) {
    const int fd = open(setting.file, O_RDONLY | O_CLOEXEC);
    // A setting this kernel lacks has no file and so forbids nothing.
    if (fd < 0) continue;
    // Zeroed and read one byte short, so strtol always meets a terminating NUL.
    std::array<char, 32> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (n <= 0) continue;
    char* end = nullptr;
    const long value = std::strtol(text.data(), &end, 10);
    // Text without a leading number leaves end at the start and is skipped, not taken for 0.
    if (end == text.data() || !setting.forbids(value)) continue;
    // With the first setting at 0 and the last at 1 this builds "; here:
    // user.max_user_namespaces=0, kernel.apparmor_restrict_unprivileged_userns=1".
    found += std::string(found.empty() ? "; here: " : ", ") + setting.name + "=" + std::to_string(value);
  }
  return found;
}

bool SessionsRunAsNobody(std::string& problem) {
  // Either is enough: a front that is not root outside has no root uid to pass on, and one that
  // may map other ids can give its sessions another.
  if (!sandbox::OwnUidIsRootOutside() || sandbox::MayMapOtherIds()) return true;
  problem = "run as root without CAP_SETUID and CAP_SETGID, the front could only run its sessions "
            "as root: give it both capabilities, or run it as an unprivileged user, whose own ids "
            "its sessions then use";
  return false;
}

namespace {

// PlayOnce is ProbeService's session: true if the service showed its menu and
// exited 0, else false with |problem| set.
bool PlayOnce(const Launch& launch, const ProcessLimits& limits, std::string& problem) {
  std::optional<ServiceProcess> process = SpawnService(launch, limits, problem);
  if (!process) {
    problem = "cannot start the service: " + problem;
    return false;
  }
  close(process->input);  // No input: the player hangs up at once.
  // Marked closed so that CloseAll does not get a number that may by then name another descriptor.
  process->input = -1;
  std::string output;
  std::string errors;
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  // Both channels are read together: draining one first could leave the service blocked on a full
  // buffer in the other.
  while (process->output >= 0 || process->errors >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll skips negative descriptors and leaves their revents 0, so a closed channel drops out
    // while index 0 stays output and 1 errors.
    std::array<pollfd, 2> fds{{{process->output, POLLIN, 0}, {process->errors, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, a hang-up too, so data still buffered is taken before the read
      // that returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        (i == 0 ? output : errors).append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        close(fds[i].fd);
        (i == 0 ? process->output : process->errors) = -1;
      }
    }
  }
  // The channels close a moment before the process ends (under namespaces,
  // its init exits only once it has reaped the service): it gets the rest of
  // the time to end by itself, and then whatever is left is killed.
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, process->pid, 0));
  if (exited >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ended{exited, POLLIN, 0};
    (void)poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    close(exited);
  }
  (void)kill(-process->pid, SIGKILL);
  int status = 0;
  (void)waitpid(process->pid, &status, 0);
  ForgetSession(process->pid);
  CloseAll(*process);
  // All three must hold: a service that showed its menu but outlived the deadline was killed
  // above, so it did not exit and fails here.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.starts_with(kMenuStart)) return true;
  // The service's own words come before the exit status, cut to one line as callers expect.
  if (!errors.empty()) {
    problem = "the service cannot start: " + FirstLine(errors);
  } else if (WIFSIGNALED(status)) {
    problem = "the service was ended by " + SignalName(WTERMSIG(status)) + " before showing its menu";
  } else {
    problem = "the service did not show its menu (exit status " +
              std::to_string(WEXITSTATUS(status)) + ")";
  }
  return false;
}

}  // namespace

std::optional<ProbeFailure> ProbeService(const Launch& launch, const ProcessLimits& limits) {
  std::string problem;
  if (PlayOnce(launch, limits, problem)) return std::nullopt;
  // Where a step failed reaches here as text, from the process that saw it
  // (the spawner's answer, a child's or the service's standard error): read
  // for its kind here, once.
  const auto says = [&problem](std::string_view what) { return problem.find(what) != std::string::npos; };
  ProbeFailure::Kind kind = ProbeFailure::Kind::kOther;
  // The order matters: a text that matches several tests takes the first kind. The word "cgroup"
  // counts only where the limits ask for cgroups.
  if (!limits.cgroups.empty() && says("cgroup")) {
    kind = ProbeFailure::Kind::kSessionCgroup;
  } else if (says(sandbox::kCannotConfine)) {
    kind = ProbeFailure::Kind::kConfinement;
  } else if (says("REWARD_TEXT_FILE: Permission denied")) {
    kind = ProbeFailure::Kind::kRewardDenied;
  }
  return ProbeFailure{kind, problem};
}

}  // namespace rcbc::serve
