#ifndef RCBC_CHALLENGE_CHALLENGE_H_
#define RCBC_CHALLENGE_CHALLENGE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "challenge/fingerprint.h"
#include "challenge/game_observer.h"
#include "challenge/io.h"
#include "challenge/token_reader.h"
#include "mac/rcbc.h"

namespace rcbc {

inline constexpr int kQueryBudget = 3;
// A message must contain this word, byte for byte, to get a MAC.
inline constexpr std::string_view kRequiredWord = "Tovri";

// Challenge is the state of one run.
struct Challenge {
  Challenge(RCBC mac, FingerprintKey key) : rcbc(std::move(mac)), fingerprintKey(std::move(key)) {
    queryLog.reserve(kQueryBudget);
  }

  RCBC rcbc;
  FingerprintKey fingerprintKey;  // drawn for this run, like the MAC key
  int queriesLeft = kQueryBudget;  // Generate MAC requests still allowed.
  // One entry per message that got a MAC, in the order issued. A message is
  // kept as its length and a keyed 128-bit hash rather than its bytes, so
  // that a run costs the same memory whatever the players send. Telling two
  // messages apart this way fails with probability below 2^-100 (see
  // challenge/fingerprint.h for the bound and why it holds), and a failure
  // could only refuse a fresh message as a replay, never admit a replayed
  // one. The MAC is no substitute: a forgery shares its MAC with a logged
  // message.
  std::vector<Fingerprint> queryLog;
  std::int64_t choice = 0;  // The last menu choice read.
};

// RunChallenge plays one session: the menu loop with Help, Generate MAC,
// Verify and Exit, reading from |input| and writing to |output|. It returns
// the status the process should exit with: 0 for every orderly end (Exit,
// a choice off the menu, any verdict of Verify, and the end of the input or a
// choice that cannot be read), 1 after writing "Error." for bad hex, a failing
// input or a failure inside libcrypto. |rewardText| is written only after a
// successful forgery. |observer| hears each query, MAC and verdict.
int RunChallenge(Challenge& challenge, TokenReader& input, OutputSink& output,
                 std::string_view rewardText, GameObserver& observer);
// RunChallenge without an observer.
int RunChallenge(Challenge& challenge, TokenReader& input, OutputSink& output,
                 std::string_view rewardText);

}  // namespace rcbc

#endif  // RCBC_CHALLENGE_CHALLENGE_H_
