/*
 * Pins the text form of proof-of-work challenges and answers against fixed vectors, then runs the
 * checker that verifies them away from the event loop. Known() rebuilds one challenge from a
 * constant number, so fixed answers and a fixed signature can be compared with it at difficulties
 * 1 and 50. The checker tests submit work before the loop runs; verdicts then arrive through
 * callbacks on the loop, which fill a map and stop the loop once the expected number is in. The
 * last test adds a public key, so that a signed pass is accepted beside a computed solution and
 * reported with verdicts of its own.
 */
#include "serve/admission/proof_of_work.h"

#include <gtest/gtest.h>

#include <map>

#include "serve/admission/pow_bypass.h"
#include "serve/admission/pow_checker.h"

namespace rcbc::serve {
namespace {

// Computed independently with gmpy2 (handout/pow.py): x = 0x0123...3210.
constexpr char kX[] = "0123456789abcdeffedcba9876543210";
// Each answer fits only the challenge of its own difficulty: the refusal test below offers this
// one to the difficulty 50 challenge and expects a refusal.
constexpr char kAnswerD1[] =
    "s.AAB5r+ROLglYFUES2r+ZDYENUoZgnTFHTQspKB7YKWyDbeTdeYCZQiqy1p+XzHGCpKRwj3g/eyxIX97nNgdtadicBBm2b6"
    "SY7TH5EJRvs1yV8J5/7hYfnO+eMjF2U3b0IoRlJP2Pvp1kBP0ukxtJHMZXA2GoGg49d/GuPkKzj1HAUFjOSWbYsEoZuByJ"
    "vDjWKw5z9EiI0bWEhgbtztLqO6NV";
constexpr char kAnswerD50[] =
    "s.AABoXbnsilurYsi+7UVysYComLmJ8AnmQp4iqlki83xyuNFYglum52JhTAirXbL7z1ICqnM8p5HTNkqN7U1MS+bC9UbMfb"
    "23vcscDoCDPDeSvVZ5KT4kJUlZhGcCEzbAOaAIHWAYb778zqnkmqLHI+YArh6si81BI6pE+Daz9zbnLgnEuZh6NQaLR44A3P"
    "Yo0df+hn0pPRzRxIvSj/vyIr+S";

// BN_hex2bn allocates the number because x starts null, and the BnPtr frees it on return;
// FromParts only borrows it. The check is an EXPECT because an ASSERT cannot be used in a function
// that returns a value.
PowChallenge Known(std::uint32_t difficulty) {
  BIGNUM* x = nullptr;
  EXPECT_GT(BN_hex2bn(&x, kX), 0);
  const BnPtr owned(x);
  return PowChallenge::FromParts(difficulty, *owned).value();
}

// Numbers are written as big-endian bytes, zero-padded in front to a multiple of three, so the
// base64 never needs an equals sign. Difficulty 50 becomes the bytes 0, 0, 50 and reads AAAy; the
// 16-byte x grows to 18 bytes and 24 characters.
TEST(ProofOfWorkTest, TheChallengeIsWrittenAsExistingSolversReadIt) {
  EXPECT_EQ(Known(1).Text(), "s.AAAB.AAABI0VniavN7/7cuph2VDIQ");
  EXPECT_EQ(Known(50).Text(), "s.AAAy.AAABI0VniavN7/7cuph2VDIQ");
  const BnPtr zero(BN_new());
  BN_zero(zero.get());
  // Zero still takes one full group of three bytes rather than an empty string.
  EXPECT_EQ(EncodePowNumber(*zero), "AAAA");
  const std::optional<PowChallenge> fresh = PowChallenge::Make(1337);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Text().starts_with("s.AAU5.")) << fresh->Text();
  // Two challenges of equal difficulty must differ in their number, or one answer would serve for
  // both.
  EXPECT_NE(fresh->Text(), PowChallenge::Make(1337)->Text());
}

TEST(ProofOfWorkTest, KnownAnswersAreAcceptedAndEverythingElseRefused) {
  const PowChallenge d1 = Known(1);
  const PowChallenge d50 = Known(50);
  EXPECT_TRUE(d1.Accepts(kAnswerD1));
  EXPECT_TRUE(d50.Accepts(kAnswerD50));
  const std::string valid = kAnswerD50;
  std::string flipped = valid;
  // The replacement depends on the character already there, so the copy is sure to differ from the
  // valid answer.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // The cases cover an answer to another challenge, a changed digit, a missing or different
  // prefix, extra and missing characters, an empty or malformed number, a wrong small number and
  // an overlong one. The append call copies from index 1, which gives "t." followed by the valid
  // digits.
  for (const std::string& wrong : {std::string(kAnswerD1), flipped, valid.substr(2), std::string("t").append(valid, 1),
                                   valid + "AAAA", valid.substr(0, valid.size() - 1), std::string("s."),
                                   std::string("s.????"), std::string("s.AAAB"), std::string(""),
                                   "s." + std::string(4000, 'A')}) {
    EXPECT_FALSE(d50.Accepts(wrong)) << wrong;
  }
}

TEST(ProofOfWorkTest, NumbersDecodeAsBigEndianBytesPaddedOrNot) {
  EXPECT_EQ(BN_get_word(DecodePowNumber("AAAB", 8).get()), 1u);
  EXPECT_EQ(BN_get_word(DecodePowNumber("AQ==", 8).get()), 1u);
  EXPECT_EQ(BN_get_word(DecodePowNumber("AAE=", 8).get()), 1u);
  EXPECT_EQ(BN_get_word(DecodePowNumber("AAU5", 8).get()), 1337u);
  // The value is only 1, so it is the length of the text, leading zeros included, that gets it
  // refused.
  EXPECT_EQ(DecodePowNumber("AAAAAAAB", 3), nullptr);  // longer than allowed
  EXPECT_EQ(DecodePowNumber("AA\nB", 8), nullptr);
}

TEST(PowCheckerTest, ChecksOffTheLoopAndAnswersOnItWithinItsCapacity) {
  EventLoop loop;
  std::string problem;
  ASSERT_TRUE(loop.Init(problem)) << problem;
  PowChecker checker(loop, 2);
  ASSERT_TRUE(checker.Start(problem)) << problem;
  std::map<std::string, PowVerdict> results;
  // The name is copied into the callback because the argument is gone by the time a verdict
  // arrives. Two verdicts end the run: the cancelled job must not deliver one.
  const auto record = [&](const std::string& name) {
    return [&results, &loop, name](PowVerdict verdict) {
      results[name] = verdict;
      if (results.size() == 2) loop.Stop();
    };
  };
  ASSERT_TRUE(checker.Submit(Known(50), kAnswerD50, record("right")));
  const auto cancelled = checker.Submit(Known(50), "s.AAAB", record("cancelled"));
  ASSERT_TRUE(cancelled);
  // No callback can run before loop.Run(), so both earlier jobs must still count towards the
  // capacity of 2, even if the thread has already finished one.
  EXPECT_FALSE(checker.Submit(Known(50), kAnswerD50, record("over")));  // the queue is full
  checker.Cancel(*cancelled);
  // This is accepted only because the cancellation gave its place back.
  ASSERT_TRUE(checker.Submit(Known(50), kAnswerD1, record("wrong")));
  // If a verdict is lost, the loop still ends and the comparison below fails instead of the test
  // hanging.
  loop.After(std::chrono::seconds(10), [&loop] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(results, (std::map<std::string, PowVerdict>{{"right", PowVerdict::kSolved},
                                                        {"wrong", PowVerdict::kWrong}}));
}

// An Ed25519 key and its pass over Known(50)'s text,
// s.AAAy.AAABI0VniavN7/7cuph2VDIQ, made with
//   openssl genpkey -algorithm ED25519 -out key.pem
//   printf %s "$challenge" > c && openssl pkeyutl -sign -rawin -inkey key.pem -in c | xxd -p
constexpr char kBypassPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAwgGOrZIN8TkRs6UM6Q/Fx0xV+w1IMwHGEymEFHku8A8=\n"
    "-----END PUBLIC KEY-----\n";
// The prefix "b." is followed by the 64-byte signature as 128 hex digits.
constexpr char kPass[] =
    "b.a79b53417b01b00970180f424c6f961520c0d466fc48c9aec5d2517998fcd0376ad9e2cca0a5887827bd7b5557a85b6d59"
    "ca27b59a999ba85117635f1b953402";

TEST(PowCheckerTest, WithAKeyAPassIsCheckedOnTheSameThreadAndToldApart) {
  EventLoop loop;
  std::string problem;
  ASSERT_TRUE(loop.Init(problem)) << problem;
  std::optional<PowBypassKey> key = PowBypassKey::Load(kBypassPublicKey, problem);
  ASSERT_TRUE(key) << problem;
  PowChecker checker(loop, 8, key);
  ASSERT_TRUE(checker.Start(problem)) << problem;
  std::map<std::string, PowVerdict> results;
  const auto record = [&](const std::string& name) {
    return [&results, &loop, name](PowVerdict verdict) {
      results[name] = verdict;
      if (results.size() == 4) loop.Stop();
    };
  };
  ASSERT_TRUE(checker.Submit(Known(50), kAnswerD50, record("solved")));
  ASSERT_TRUE(checker.Submit(Known(50), kPass, record("signed")));
  // The signed text includes the difficulty: this challenge starts with s.AAAB, the signed one
  // with s.AAAy, so the same pass does not hold here.
  ASSERT_TRUE(checker.Submit(Known(1), kPass, record("another challenge")));
  // A malformed pass is still judged as a pass because of its prefix, hence kSignedWrong and not
  // kWrong.
  ASSERT_TRUE(checker.Submit(Known(50), "b.00", record("junk")));
  loop.After(std::chrono::seconds(10), [&loop] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(results, (std::map<std::string, PowVerdict>{{"solved", PowVerdict::kSolved},
                                                        {"signed", PowVerdict::kSigned},
                                                        {"another challenge", PowVerdict::kSignedWrong},
                                                        {"junk", PowVerdict::kSignedWrong}}));
}

}  // namespace
}  // namespace rcbc::serve
