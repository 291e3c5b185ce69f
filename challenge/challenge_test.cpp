#include "challenge/challenge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "challenge/hex.h"
#include "challenge/memory_io.h"
#include "mac/rcbc_testing.h"

namespace rcbc {
namespace {

constexpr char kMenu[] =
    "====================\n1. Help\n2. Generate MAC\n3. Verify\n4. Exit\n====================\n"
    "Enter your choice: ";
constexpr char kReward[] = "flag{in-process}";

// Sessions run in-process under a fixed key, so the test can work out the
// MACs the service must accept.
class ChallengeTest : public ::testing::Test {
 protected:
  static Challenge MakeChallenge() {
    Block key{};
    key.fill(0x42);
    return Challenge(std::move(NewRCBCForTesting(key).value()),
                     std::move(FingerprintKey::Generate().value()));
  }

  int Play(const std::string& input) {
    MemoryInput source(input);
    TokenReader reader(source);
    return RunChallenge(challenge_, reader, output_, kReward);
  }

  std::string MacHex(const std::string& messageHex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < messageHex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(messageHex.substr(i, 2), nullptr, 16)));
    }
    return EncodeHex(challenge_.rcbc.GenerateMAC(bytes, kBlockSize).value());
  }

  Challenge challenge_ = MakeChallenge();
  StringOutput output_;
};

TEST_F(ChallengeTest, RightMacForAFreshMessageEarnsTheReward) {
  const std::string fresh = "00112233445566778899aabbccddeeff00";
  EXPECT_EQ(Play("3 " + fresh + " " + MacHex(fresh) + "\n"), 0);
  EXPECT_EQ(output_.Text(), std::string(kMenu) +
                                "Enter message in hex: Enter MAC in hex: "
                                "Hmmm the scheme seems broken. Here is your flag: flag{in-process}\n");
}

TEST_F(ChallengeTest, IssuedMacsMatchTheEngineAndAreLoggedForReplay) {
  const std::string word = "546f767269";
  EXPECT_EQ(Play("2 " + word + " 2 00 3 546F767269 " + MacHex(word)), 0);
  EXPECT_EQ(output_.Text(), std::string(kMenu) + "Enter message in hex: MAC: " + MacHex(word) + "\n" +
                                kMenu + "Enter message in hex: Sorry.\n" + kMenu +
                                "Enter message in hex: Sorry.\n");
  EXPECT_EQ(challenge_.queriesLeft, 1);
  EXPECT_EQ(challenge_.queryLog.size(), 1u);
}

TEST_F(ChallengeTest, TheBudgetHoldsAcrossRefusalsAndRepeats) {
  EXPECT_EQ(Play("2 546f767269 2 546f767269 2 00 2 2 1 4"), 0);
  EXPECT_EQ(challenge_.queriesLeft, 0);
  EXPECT_EQ(challenge_.queryLog.size(), 2u);
  EXPECT_NE(output_.Text().find("You cannot make any more queries.\n" + std::string(kMenu) +
                                "You cannot make any more queries.\n" + kMenu +
                                "RCBC is a secure MAC"),
            std::string::npos);
  EXPECT_TRUE(output_.Text().ends_with("Bye!\n"));
}

TEST_F(ChallengeTest, ReadFailuresEndQuietlyAndBadHexIsAnError) {
  struct Case {
    std::string input;
    int status;
    std::string tail;  // What the session writes after its last menu.
  };
  const Case cases[] = {
      {"", 0, "Enter your choice: "},
      {"1_", 0, "Enter your choice: "},
      {"2", 0, "Enter message in hex: "},
      {"3 00", 0, "Enter MAC in hex: "},
      {"2 0", 1, "Enter message in hex: Error.\n"},
      {"3 00 0g", 1, "Enter MAC in hex: Error.\n"},
  };
  for (const Case& c : cases) {
    Challenge fresh = MakeChallenge();
    StringOutput out;
    MemoryInput source(c.input);
    TokenReader reader(source);
    EXPECT_EQ(RunChallenge(fresh, reader, out, kReward), c.status) << c.input;
    EXPECT_TRUE(out.Text().ends_with(c.tail)) << c.input << ": " << out.Text();
  }
}

// Records the moves a host would log, as one string.
class MoveRecorder : public GameObserver {
 public:
  void QuerySpent() override { moves += "q"; }
  void MacIssued() override { moves += "m"; }
  void Verified(Verdict verdict) override {
    moves += verdict == Verdict::kForged ? "F" : verdict == Verdict::kFailed ? "X" : "R";
  }
  std::string moves;
};

TEST_F(ChallengeTest, TheObserverHearsEveryQueryMacAndVerdict) {
  const std::string word = "546f767269";
  const std::string fresh = "00" + word;
  struct Case {
    std::string input;
    std::string moves;
  };
  const Case cases[] = {
      {"2 " + word + " 2 00 2 zz", "qmq"},  // Bad hex spends nothing.
      {"2 " + word + " 3 " + word, "qmR"},
      {"2 " + word + " 3 " + fresh + " " + MacHex(fresh), "qmF"},
      {"3 " + fresh + " 0011223344556677", "X"},
      {"3 " + fresh, ""},  // No MAC presented: no verdict.
  };
  for (const Case& c : cases) {
    Challenge fresh_challenge = MakeChallenge();
    StringOutput out;
    MemoryInput source(c.input);
    TokenReader reader(source);
    MoveRecorder recorder;
    (void)RunChallenge(fresh_challenge, reader, out, kReward, recorder);
    EXPECT_EQ(recorder.moves, c.moves) << c.input;
  }
}

}  // namespace
}  // namespace rcbc
