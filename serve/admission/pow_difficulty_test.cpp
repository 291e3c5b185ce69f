/*
 * Covers the reading of the difficulty file's text and the rule that raises the rounds. The
 * parsing tests need no file, as they pass texts and made-up readings straight in. The rule's
 * tests drive Tick with a clock they advance by hand, so the quiet periods pass without waiting
 * and the steps come out the same on every run.
 */
#include "serve/admission/pow_difficulty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace rcbc::serve {
namespace {

TEST(PowDifficultyTest, TheFileHoldsAWholeNumberOfRoundsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> rounds;
  };
  // Blanks around the number and a leading zero are accepted, 01500 being read as decimal; signs,
  // blanks inside and other notations are not. 1000000 and 1000001 lie on either side of the
  // limit.
  const std::vector<Case> cases = {
      {"1500", 1500},       {"1500\n", 1500},   {"  1500 \r\n", 1500}, {"0\n", 0},
      {"1000000", 1000000}, {"01500", 1500},
      {"", std::nullopt},   {"\n", std::nullopt}, {"1000001", std::nullopt},
      {"99999999999999999999999", std::nullopt},  {"-5", std::nullopt}, {"+5", std::nullopt},
      {"15 00", std::nullopt}, {"1500x", std::nullopt}, {"0x10", std::nullopt}, {"1.5", std::nullopt},
      {"difficulty=1500", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(ParseDifficulty(c.text, why), c.rounds) << '"' << c.text << '"';
    // A reason is given exactly when no number is.
    EXPECT_EQ(why.empty(), c.rounds.has_value()) << '"' << c.text << "\": " << why;
  }
}

TEST(PowDifficultyTest, AReadingThatFailedOrRanLongSaysWhy) {
  // The 7 shows that a failed reading leaves |rounds| alone.
  std::uint32_t rounds = 7;
  EXPECT_NE(Describe({ENOENT, ""}, rounds).find("No such file"), std::string::npos);
  EXPECT_NE(Describe({0, std::string(kDifficultyFileBytes, '1')}, rounds).find("longer than 63"),
            std::string::npos);
  EXPECT_EQ(rounds, 7u);
  EXPECT_EQ(Describe({0, "42\n"}, rounds), "");
  EXPECT_EQ(rounds, 42u);
}

using Clock = PowDifficulty::Clock;

TEST(PowDifficultyTest, TheRuleRisesAStepASecondUnderPressureAndFallsAStepEachQuietPeriod) {
  PowDifficulty difficulty(100, {.ceiling = 1600, .above = 10, .quiet = std::chrono::seconds(5)});
  Clock::time_point now{};
  // Each call is one second later, so the quiet period of 5 s takes five calls.
  const auto tick = [&](std::size_t pressure) {
    now += std::chrono::seconds(1);
    difficulty.Tick(now, pressure);
    return difficulty.Current();
  };
  EXPECT_EQ(tick(10), 100u);  // at the bound, not above it
  // ceiling/16 = 100 is not above the organiser's 100: skipped.
  EXPECT_EQ(tick(11), 200u);
  EXPECT_EQ(tick(50), 400u);
  EXPECT_EQ(tick(50), 800u);
  EXPECT_EQ(tick(50), 1600u);
  EXPECT_EQ(tick(50), 1600u);  // the ceiling holds
  // The last busy tick was at second 6, so seconds 7 to 10 are less than 5 s after it and the fall
  // comes at second 11.
  for (int second = 1; second < 5; ++second) EXPECT_EQ(tick(0), 1600u) << second;
  EXPECT_EQ(tick(0), 800u);  // a quiet period after the last busy second
  for (int second = 1; second < 5; ++second) EXPECT_EQ(tick(0), 800u) << second;
  EXPECT_EQ(tick(0), 400u);
  // From step 2, 400 rounds, the rule goes to the next step and not back to the start.
  EXPECT_EQ(tick(11), 800u);  // pressure again: up from where it is
  // The organiser raises their own rounds meanwhile: the rule never goes below them.
  difficulty.SetOrganiser(1000);
  // The raise is still 800 here, below the new 1000, so it has no effect.
  EXPECT_EQ(difficulty.Current(), 1000u);
  // The fifth quiet tick lowers the step to 400, which is not above 1000, so the raise ends
  // altogether.
  for (int second = 0; second < 5; ++second) tick(0);
  EXPECT_EQ(difficulty.Current(), 1000u);
  for (int second = 0; second < 20; ++second) tick(0);
  EXPECT_EQ(difficulty.Current(), 1000u);
}

TEST(PowDifficultyTest, TheRuleTurnsTheProofOnFromNoneAndOffAgain) {
  // The lowest step is 160 / 16 = 10 rounds, and with |above| at 0 a pressure of 1 is enough to
  // reach it.
  PowDifficulty difficulty(0, {.ceiling = 160, .above = 0, .quiet = std::chrono::seconds(1)});
  Clock::time_point now{};
  EXPECT_TRUE(difficulty.Tick(now += std::chrono::seconds(1), 1));
  EXPECT_EQ(difficulty.Current(), 10u);
  int steps = 0;
  // The bound of 10 ends the loop even if the rounds never came back to 0.
  while (difficulty.Current() > 0 && steps < 10) {
    difficulty.Tick(now += std::chrono::seconds(1), 0);
    ++steps;
  }
  EXPECT_EQ(difficulty.Current(), 0u);
  EXPECT_EQ(steps, 1);

  // A default rule has a ceiling of 0, which switches it off whatever the pressure.
  PowDifficulty off(50, {});
  EXPECT_FALSE(off.Tick(now, 1000000));
  EXPECT_EQ(off.Current(), 50u);
}

}  // namespace
}  // namespace rcbc::serve
