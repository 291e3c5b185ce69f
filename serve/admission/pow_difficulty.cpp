/*
 * Turns the organiser's file into a number of rounds and moves the automatic raise up and down.
 * ReadDifficultyFile takes the raw text or an errno, and Describe passes good text to
 * ParseDifficulty and gives either a problem or the rounds. PowDifficulty::Tick works apart from
 * the file, and its raise counts only while it is above the organiser's value.
 */
#include "serve/admission/pow_difficulty.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace rcbc::serve {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::uint32_t> ParseDifficulty(std::string_view text, std::string& why) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  if (text.empty()) {
    why = "the file is empty";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits still counts as digits, since from_chars then stops after the
  // last one; it gets the message about the limit. "15 00" stops at the blank and fails here.
  const bool digits = error != std::errc::invalid_argument && end == text.data() + text.size() &&
                      text.front() != '+' && text.front() != '-';
  if (!digits) {
    why = "not a whole number of rounds: " + std::string(text);
    return std::nullopt;
  }
  // The error needs its own test: on overflow from_chars leaves |value| at 0, which would pass as
  // a good number.
  if (error == std::errc::result_out_of_range || value > kMaxPowRounds) {
    why = std::string(text) + " rounds is above the most, " + std::to_string(kMaxPowRounds);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

DifficultyFileText ReadDifficultyFile(const std::string& path) {
  DifficultyFileText read;
  const int fd = open(path.c_str(), kDifficultyFileFlags);
  if (fd < 0) {
    read.error = errno;
    return read;
  }
  std::array<char, kDifficultyFileBytes> buffer{};
  std::size_t length = 0;
  // One read may return less than the file holds, so reading goes on to the end of the file or a
  // full buffer.
  while (length < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      read.error = errno;
      break;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  (void)close(fd);
  if (read.error == 0) read.text.assign(buffer.data(), length);
  return read;
}

std::string Describe(const DifficultyFileText& read, std::uint32_t& rounds) {
  if (read.error != 0) return std::string("cannot read it: ") + std::strerror(read.error);
  // A full buffer cannot show whether more follows, so a text of exactly 64 bytes is refused too.
  if (read.text.size() >= kDifficultyFileBytes) {
    return "longer than " + std::to_string(kDifficultyFileBytes - 1) + " bytes";
  }
  std::string why;
  const std::optional<std::uint32_t> parsed = ParseDifficulty(read.text, why);
  if (!parsed) return why;
  rounds = *parsed;
  return "";
}

// Step gives the ceiling shifted right: with a ceiling of 1600 the steps 0 to 4 are 100, 200, 400,
// 800 and 1600.
bool PowDifficulty::Tick(Clock::time_point now, std::size_t pressure) {
  if (rule_.ceiling == 0) return false;
  const std::uint32_t before = Current();
  if (pressure > rule_.above) {
    // Renewed even when the ceiling is already reached, so the quiet period counts from the last
    // busy tick.
    busy_ = now;
    // With the organiser at 100 and a ceiling of 1600, the first rise passes over step 0 and lands
    // on step 1, 200 rounds. If no step is above the organiser's value, step_ stays as it is.
    int next = step_ + 1;
    while (next < kAutoSteps && Step(next) <= organiser_) ++next;
    if (next < kAutoSteps) step_ = next;
  } else if (step_ >= 0 && now - busy_ >= rule_.quiet) {
    busy_ = now;  // each further step down waits a quiet period of its own
    --step_;
    // Lower steps are no larger, so once one fails to exceed the organiser's value the rule lets
    // go altogether.
    if (step_ >= 0 && Step(step_) <= organiser_) step_ = -1;
  }
  raised_ = step_ >= 0 ? Step(step_) : 0;
  return Current() != before;
}

}  // namespace rcbc::serve
