#ifndef RCBC_CHALLENGE_EVENTS_CHANNEL_H_
#define RCBC_CHALLENGE_EVENTS_CHANNEL_H_

#include <optional>
#include <string>
#include <string_view>

#include "challenge/game_observer.h"

namespace rcbc {

// The environment variable through which a host hands the service a socket
// to report the game's moves on. Unset, the service reports nothing.
inline constexpr char kEventsFdVariable[] = "RCBC_EVENTS_FD";

// EventsChannel reports a session's moves to its host, one datagram per move
// on an inherited SOCK_SEQPACKET socket:
//   "query"                 a Generate MAC request spent,
//   "mac"                   a MAC issued,
//   "verdict forged|failed|replay"  the verdict of Verify.
// A report that cannot be sent is dropped: the host's log never holds up or
// ends the game.
class EventsChannel : public GameObserver {
 public:
  explicit EventsChannel(int fd) : fd_(fd) {}
  void QuerySpent() override;
  void MacIssued() override;
  void Verified(Verdict verdict) override;

 private:
  void Send(std::string_view event) const;
  int fd_;
};

// EventsFdFromEnvironment reads kEventsFdVariable. It returns std::nullopt
// when the variable is unset, the descriptor when it names an open socket
// above standard error, and -1 with |problem| set otherwise.
std::optional<int> EventsFdFromEnvironment(std::string& problem);

}  // namespace rcbc

#endif  // RCBC_CHALLENGE_EVENTS_CHANNEL_H_
