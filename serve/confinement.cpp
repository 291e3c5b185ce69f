#include "serve/confinement.h"

namespace rcbc::serve {

SessionCommand PlainCommand(const std::string& exe, const std::string& rewardFile) {
  SessionCommand command;
  command.launch.argv = {exe};
  command.launch.env = {"REWARD_TEXT_FILE=" + rewardFile,
                        "RCBC_EVENTS_FD=" + std::to_string(kEventsFd)};
  command.confinement = "limits";
  return command;
}

}  // namespace rcbc::serve
