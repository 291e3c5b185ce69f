#ifndef RCBC_SERVE_CONFINEMENT_H_
#define RCBC_SERVE_CONFINEMENT_H_

#include <string>

#include "serve/spawn.h"

namespace rcbc::serve {

// SessionCommand is how each session's process is started and what confines
// it beyond its resource limits.
struct SessionCommand {
  Launch launch;
  bool forbidProcesses = true;  // RLIMIT_NPROC 0 can be set
  std::string confinement;      // as logged
};

// PlainCommand runs |exe| directly, with an environment holding only the
// reward file and the events descriptor.
SessionCommand PlainCommand(const std::string& exe, const std::string& rewardFile);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONFINEMENT_H_
