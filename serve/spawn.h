#ifndef RCBC_SERVE_SPAWN_H_
#define RCBC_SERVE_SPAWN_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rcbc::serve {

// The descriptor a service finds its events socket on (RCBC_EVENTS_FD).
inline constexpr int kEventsFd = 3;

// Launch is what runs for one session: the command and its whole
// environment, nothing inherited.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE
};

// ProcessLimits are the resource limits set in the new process before it
// starts the command.
struct ProcessLimits {
  std::uint64_t cpuSeconds = 600;
  std::uint64_t addressSpaceBytes = std::uint64_t{64} << 20;
  std::uint64_t openFiles = 16;
  // No new processes (RLIMIT_NPROC 0). A command that must itself fork, as
  // a namespace launcher does, leaves this to the confinement it sets up.
  bool forbidProcesses = true;
};

// ServiceProcess is a started session process and the front's ends of its
// channels, all non-blocking and close-on-exec: |input| feeds its standard
// input, |output| and |errors| carry its standard output and error, |events|
// is the other end of its events socket.
struct ServiceProcess {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int errors = -1;
  int events = -1;
};

// SpawnService starts |launch| in a session of its own (its process group is
// its pid, so the whole group can be ended at once), with pipes for standard
// input, output and error, a SOCK_SEQPACKET socket on kEventsFd, no other
// descriptor, default signal handling, and |limits|. It returns std::nullopt,
// with |problem| set, if the channels or the process cannot be made; a
// command that cannot be executed shows as a process that exits with 127
// after writing the reason to its standard error.
std::optional<ServiceProcess> SpawnService(const Launch& launch, const ProcessLimits& limits,
                                           std::string& problem);

// SignalName gives "SIGKILL" for SIGKILL, and so on.
std::string SignalName(int signal);

// CloseAll closes the front's ends of |process| that are still open.
void CloseAll(ServiceProcess& process);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SPAWN_H_
