#ifndef RCBC_CHALLENGE_GAME_OBSERVER_H_
#define RCBC_CHALLENGE_GAME_OBSERVER_H_

namespace rcbc {

// GameObserver hears the moves of a session that its host may log: nothing
// the player sent and nothing secret, only what happened. Every method does
// nothing unless overridden, and none of them can change the game.
class GameObserver {
 public:
  enum class Verdict { kForged, kFailed, kReplay };

  virtual ~GameObserver() = default;
  // QuerySpent: a Generate MAC request passed hex decoding and used up one
  // query, whether or not it got a MAC.
  virtual void QuerySpent() {}
  // MacIssued: a MAC was written to the player.
  virtual void MacIssued() {}
  // Verified: Verify reached its verdict; called before the verdict line is
  // written, so a host has it even if the player hangs up at once.
  virtual void Verified(Verdict /*verdict*/) {}
};

}  // namespace rcbc

#endif  // RCBC_CHALLENGE_GAME_OBSERVER_H_
