#ifndef RCBC_SERVE_ADMISSION_POW_DIFFICULTY_H_
#define RCBC_SERVE_ADMISSION_POW_DIFFICULTY_H_

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rcbc::serve {

// The rounds of proof of work asked of new connections, and what may change
// them while the front runs: the organiser's file (--pow-difficulty-file)
// and, if asked for, a rule that raises them under a flood. A connection
// keeps the challenge it was given: a change applies to connections that
// arrive after it.

inline constexpr std::uint32_t kMaxPowRounds = 1000000;

// ParseDifficulty reads a difficulty file's text: a decimal number of rounds
// from 0 (no proof of work) to kMaxPowRounds, with blanks and line ends
// around it allowed (`echo 1500 > file`, a ConfigMap value with its newline).
// std::nullopt for anything else, with |why| saying what is wrong for the log.
std::optional<std::uint32_t> ParseDifficulty(std::string_view text, std::string& why);

// The most of a difficulty file that is read: enough for any number it may
// hold, with room to tell a longer file from one.
inline constexpr std::size_t kDifficultyFileBytes = 64;
// The flags a difficulty file is opened with, and the only ones the
// supervisor's filter allows for it: to read, never to write, and without
// waiting for a writer where someone made the path a FIFO. Symbolic links
// are followed: a ConfigMap's file is one, into a folder swapped whole.
inline constexpr int kDifficultyFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// How often the file is read again to see whether it changed: new
// connections see a change within this, and it costs three system calls.
inline constexpr std::chrono::milliseconds kDifficultyFilePoll{250};

// DifficultyFileText is one reading of the file: its first bytes, or the
// errno that stopped the reading. Two readings compare equal when nothing
// in the file changed.
struct DifficultyFileText {
  int error = 0;
  std::string text;
  bool operator==(const DifficultyFileText&) const = default;
};
// ReadDifficultyFile opens |path| and reads up to kDifficultyFileBytes.
DifficultyFileText ReadDifficultyFile(const std::string& path);
// Describe gives the reading's problem, or empty with |rounds| set.
std::string Describe(const DifficultyFileText& read, std::uint32_t& rounds);

// PowAutoRule raises the difficulty under a flood, if the organiser asks
// (--pow-auto-max). Once a second the front counts its pressure: the
// connections owing a proof of work now plus those refused in that second.
// While the pressure is above |above|, the rounds rise a step a second
// through ceiling/16, /8, /4, /2 and the ceiling, skipping steps at or below
// the organiser's own difficulty; after |quiet| with the pressure at or
// below |above| they fall a step, and a step each further |quiet|, back to
// the organiser's difficulty.
struct PowAutoRule {
  std::uint32_t ceiling = 0;  // 0: the rule is off
  std::size_t above = 100;
  std::chrono::seconds quiet{60};
};
inline constexpr int kAutoSteps = 5;

// PowDifficulty holds the difficulty in force: the larger of the
// organiser's (--pow-difficulty, or the file's latest good value) and the
// rule's raise.
class PowDifficulty {
 public:
  using Clock = std::chrono::steady_clock;
  PowDifficulty(std::uint32_t organiser, PowAutoRule rule) : organiser_(organiser), rule_(rule) {}

  std::uint32_t Current() const { return raised_ > organiser_ ? raised_ : organiser_; }
  std::uint32_t Organiser() const { return organiser_; }
  const PowAutoRule& Rule() const { return rule_; }
  void SetOrganiser(std::uint32_t rounds) { organiser_ = rounds; }
  // Tick is the rule's once-a-second look at |pressure|; it tells whether
  // the difficulty in force changed. Without a rule it changes nothing.
  bool Tick(Clock::time_point now, std::size_t pressure);

 private:
  std::uint32_t Step(int step) const { return rule_.ceiling >> (kAutoSteps - 1 - step); }

  std::uint32_t organiser_;
  const PowAutoRule rule_;
  int step_ = -1;  // the rule's step in force, -1: none
  std::uint32_t raised_ = 0;
  Clock::time_point busy_{};  // when the pressure was last above the rule's bound, or a step fell
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_ADMISSION_POW_DIFFICULTY_H_
