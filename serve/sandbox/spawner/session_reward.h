#ifndef RCBC_SERVE_SANDBOX_SPAWNER_SESSION_REWARD_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_SESSION_REWARD_H_

#include <sys/stat.h>

#include <array>
#include <cstddef>

#include "challenge/reward_text.h"

// Every confined session reads the reward at /run/reward in the sessions'
// root (session_root.h): one copy in the root's tmpfs, which every session
// sees read-only, made as a session would read the configured file. A file
// a session may not read becomes one it may not open either (mode 0), which
// the service reports as it would the file itself; anything but a regular
// file becomes an empty folder, which it reports it cannot read.
//
// The spawner looks at the configured file before each session and makes
// the copy again only when what it sees has changed: another file behind
// the path (a rotated Secret's swapped link), its content, size, owner,
// mode or times. So a rotated reward reaches the next session, and a game
// costs a look at the file, not a tmpfs mounted and torn down for it.
namespace rcbc::serve::sandbox {

// What the next session is told when the reward could not be made current:
// the step and its errno, which its init reports as its own failure.
struct RewardFailure {
  const char* step = nullptr;  // null: /run/reward is current
  int error = 0;
};

class SessionReward {
 public:
  // |run| is a writable handle on the root's /run (session_root.h);
  // |hostRoot| and |proc| the host's "/" and /proc; |path| the reward file
  // as configured, taken in the host's root. |asNobody|: the sessions run
  // as 65534 outside with no supplementary groups (MayMapOtherIds), so the
  // copy is read as 65534 would; otherwise they hold the spawner's own ids
  // and groups outside, and it is read as the spawner.
  SessionReward(int run, int hostRoot, int proc, const char* path, bool asNobody)
      : run_(run), hostRoot_(hostRoot), proc_(proc), path_(path), asNobody_(asNobody) {}

  // Open takes the memory it keeps what it saw in; false, with errno set,
  // if it cannot.
  bool Open();

  // Refresh makes /run/reward current for the next session.
  RewardFailure Refresh();

 private:
  // As much as the service ever reads: its longest text, the line end it
  // strips and one byte more, so that it tells an oversized file as it
  // would the file itself.
  static constexpr std::size_t kCopied = kMaxRewardText + 3;

  // What the spawner saw of the file when it last made the copy.
  struct Seen {
    struct stat file {};
    bool readable = false;  // by the spawner: then |text| holds what it read
    std::size_t length = 0;
    std::array<char, kCopied> text{};
  };

  bool Look(int file, Seen& seen);
  RewardFailure Copy(int file);
  bool ReadAsSession(int file, bool& readable, std::size_t& length, std::array<char, kCopied>& text) const;

  int run_;
  int hostRoot_;
  int proc_;
  const char* path_;
  bool asNobody_;
  bool current_ = false;
  int text_ = -1;  // the file, open for reading, as Look last found it
  struct stat textFile_ {};
  // What the spawner sees now and saw at the last copy (memory.h).
  Seen* now_ = nullptr;
  Seen* last_ = nullptr;
};

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_SESSION_REWARD_H_
