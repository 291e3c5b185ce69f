#ifndef RCBC_SERVE_SANDBOX_PREFLIGHT_H_
#define RCBC_SERVE_SANDBOX_PREFLIGHT_H_

#include <optional>
#include <string>

#include "serve/sandbox/launch.h"

namespace rcbc::serve::sandbox {

// The checks rcbc-serve makes before it listens, so that a server that starts
// is one that can serve. Each returns its result or std::nullopt / false with
// |problem| set to one line that names the fix.

// ServiceExecutable resolves |path| (empty: rcbc-challenge beside this
// program) to an absolute path of an executable regular file.
std::optional<std::string> ServiceExecutable(const std::string& path, std::string& problem);

// RewardFile gives the path in REWARD_TEXT_FILE made absolute (symbolic links
// kept, for each session to follow afresh), once it is known to open for
// reading. The front never reads the text itself.
std::optional<std::string> RewardFile(std::string& problem);

// SessionsRunAsNobody tells whether the front can run its sessions as uid
// 65534 outside, never as root: false, with |problem| naming both ways out,
// for a front that is root outside its user namespace but may not map other
// ids (no CAP_SETUID and CAP_SETGID, or no 65534 and setgroups in its user
// namespace), whose sessions would otherwise keep its uid, root's, which no
// process limit binds.
bool SessionsRunAsNobody(std::string& problem);

// HostUserNamespaceSettings names, for the refusal when namespaces cannot be
// made, the host's settings that forbid unprivileged user namespaces, as
// read from those of their /proc/sys files that exist here (inside a
// container, what the host shows through): "; here: NAME=VALUE, ..." or ""
// where none does.
std::string HostUserNamespaceSettings();

// ProbeFailure is what ProbeService found: which step failed, for the
// caller to name the way out, and the problem as one line.
struct ProbeFailure {
  enum class Kind {
    kSessionCgroup,  // a session could not be given its cgroup (where |limits| name one)
    kConfinement,    // a confinement step failed (kCannotConfine)
    kRewardDenied,   // the service may not read REWARD_TEXT_FILE
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string problem;
};

// ProbeService plays one session with no input, as a player who hangs up at
// once, under the same launch and limits as every session: the service must
// show its menu and exit 0. std::nullopt if it did; else what failed, its
// standard error, if any, being the problem.
std::optional<ProbeFailure> ProbeService(const Launch& launch, const ProcessLimits& limits);

}  // namespace rcbc::serve::sandbox

// The entry names these as the front's own.
namespace rcbc::serve {
using sandbox::ProbeFailure;
using sandbox::HostUserNamespaceSettings;
using sandbox::ProbeService;
using sandbox::RewardFile;
using sandbox::ServiceExecutable;
using sandbox::SessionsRunAsNobody;
}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SANDBOX_PREFLIGHT_H_
