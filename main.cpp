// rcbc-challenge: one player's game over standard input and output.
//
// The reward text comes from REWARD_TEXT or REWARD_TEXT_FILE; see
// challenge/reward_text.h. A host that wants the game's moves for its log
// passes a socket in RCBC_EVENTS_FD; see challenge/events_channel.h. Exit
// status 0 for every orderly end, 1 for errors.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "challenge/challenge.h"
#include "challenge/events_channel.h"
#include "challenge/fingerprint.h"
#include "challenge/io.h"
#include "challenge/reward_text.h"
#include "challenge/syscall_filter.h"
#include "challenge/token_reader.h"
#include "mac/rcbc.h"

namespace {

// Long enough for a player's script to read what is left, short enough that
// a peer that never closes does not keep the process.
constexpr std::chrono::milliseconds kSocketLinger{2000};

// ConfigurationError reports a setting the service cannot run with: the
// player sees the usual "Error.", the host's log the reason.
int ConfigurationError(rcbc::OutputSink& output, const std::string& problem) {
  output.Write("Error.\n");
  (void)std::fprintf(stderr, "rcbc-challenge: %s\n", problem.c_str());  // Best effort.
  return 1;
}

// Play runs the whole game and gives the exit status.
int Play(rcbc::OutputSink& output) {
  std::string problem;
  const std::optional<std::string> reward = rcbc::LoadRewardText(problem);
  if (!reward) return ConfigurationError(output, problem);
  const std::optional<int> eventsFd = rcbc::EventsFdFromEnvironment(problem);
  if (eventsFd == -1) return ConfigurationError(output, problem);
  std::optional<rcbc::RCBC> mac = rcbc::NewRCBC();
  if (!mac) {
    output.Write("Error.\n");
    return 1;
  }
  // The replay log's key draws randomness: done now, while the process may
  // still do anything, so that the game needs nothing but its few calls.
  std::optional<rcbc::FingerprintKey> fingerprintKey = rcbc::FingerprintKey::Generate();
  if (!fingerprintKey || !rcbc::FingerprintStream(*fingerprintKey).Finish()) {
    output.Write("Error.\n");
    return 1;
  }
  if (!rcbc::ConfineSession(eventsFd.value_or(-1), problem)) {
    return ConfigurationError(output, problem);
  }
  rcbc::Challenge challenge(std::move(*mac), std::move(*fingerprintKey));
  rcbc::FdInput input(STDIN_FILENO);
  rcbc::TokenReader reader(input);
  if (eventsFd) {
    rcbc::EventsChannel events(*eventsFd);
    return rcbc::RunChallenge(challenge, reader, output, *reward, events);
  }
  return rcbc::RunChallenge(challenge, reader, output, *reward);
}

}  // namespace

int main() {
  // A player who hangs up ends the process at the next write, even where the
  // launcher left SIGPIPE ignored.
  (void)std::signal(SIGPIPE, SIG_DFL);  // Cannot fail for SIGPIPE and SIG_DFL.
  // An abort ends the process by SIGABRT, even where the launcher left it
  // ignored: glibc's abort would otherwise go on to calls the filter forbids.
  (void)std::signal(SIGABRT, SIG_DFL);  // Cannot fail for SIGABRT and SIG_DFL.
  // Launchers that hand the player's socket over as stdin and stdout need a
  // graceful close, or the last lines can be lost; pipes need nothing. Asked
  // now, before the process confines itself and may stat nothing.
  const bool outputIsSocket = rcbc::IsSocket(STDOUT_FILENO);
  rcbc::FdOutput output(STDOUT_FILENO);
  const int status = Play(output);
  if (outputIsSocket) rcbc::LingerOnSocket(STDIN_FILENO, STDOUT_FILENO, kSocketLinger);
  return status;
}
