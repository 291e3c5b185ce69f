/*
 * Builds the texts the front sends a player it turns away or asks for work. The functions keep no
 * state and send nothing: the caller passes in the times and the challenge, and writes the
 * returned string to the connection.
 */
#include "serve/connection/lines.h"

#include <algorithm>

namespace rcbc::serve {
namespace {

// How long a player whose connection was given up to another should wait:
// long enough for its source's share to have moved on.
constexpr std::chrono::seconds kPreemptedRetry{10};

}  // namespace

// The two limits on games held at once name no time, since a place comes free only when a game
// ends; the other refusals give retryAfter in seconds.
std::string RefusalLine(const Decision& decision) {
  const std::string seconds = std::to_string(decision.retryAfter.count());
  switch (decision.refusal) {
    case Refusal::kMaxPerSource:
      return "Refused: too many games from your address at once (max-per-source); "
             "try again when one of them has ended.\n";
    case Refusal::kMaxPerNetwork:
      return "Refused: too many games from your network at once (max-per-network); "
             "try again when one of them has ended.\n";
    case Refusal::kRatePerSource:
      return "Refused: too many new connections from your address (rate-per-source); "
             "try again in " + seconds + " s.\n";
    case Refusal::kMaxSessions:
      return "Refused: the server is full (max-sessions); try again in " + seconds + " s.\n";
    case Refusal::kMaxPending:
      return "Refused: too many connections are waiting to start (max-pending); "
             "try again in " + seconds + " s.\n";
    case Refusal::kMaxTeardown:
      return "Refused: the server is busy clearing up finished games (max-teardown); "
             "try again in " + seconds + " s.\n";
    // A refusal that no limit caused, such as a process that could not be started, gets the
    // general line below.
    case Refusal::kNone:
      break;
  }
  return "Refused: the server cannot start a game now; try again in " + seconds + " s.\n";
}

// The longer of the two waits is named: a bucket of 0 s gives 10 s, one of 25 s gives 25 s.
std::string PreemptedLine(std::chrono::seconds bucket) {
  return "Ended: the server is full and your address holds more games than others "
         "(max-sessions); try again in " + std::to_string(std::max(kPreemptedRetry, bucket).count()) +
         " s.\n";
}

// The text ends in a prompt without a newline, so the answer is typed on the same line.
std::string PowBanner(const std::string& challenge) {
  return "== proof of work ==\n"
         "Before the game starts, solve this challenge:\n"
         "    python3 pow.py solve " + challenge + "\n"
         "(pow.py comes with the challenge's files; any solver for this scheme works.)\n"
         "Solution? ";
}

std::string PowLateLine(std::chrono::seconds timeout) {
  return "Proof of work: no answer within " + std::to_string(timeout.count()) + " s.\n";
}

// The server sends this for a signed pass that fails as well; only its log tells the two apart.
std::string PowWrongLine() { return "Proof of work: wrong answer.\n"; }

std::string PowTooLongLine() { return "Proof of work: the answer is too long.\n"; }

// Takes the longer wait as PreemptedLine does. The server uses it for a connection at the work
// stage; one still owing its header is ended without a line.
std::string PowPreemptedLine(std::chrono::seconds bucket) {
  return "Proof of work: ended, the server is full and your address holds more waiting "
         "connections than others (max-pending); try again in " +
         std::to_string(std::max(kPreemptedRetry, bucket).count()) + " s.\n";
}

}  // namespace rcbc::serve
