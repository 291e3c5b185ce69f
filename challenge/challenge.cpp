#include "challenge/challenge.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "challenge/hex.h"
#include "challenge/word_search.h"

namespace rcbc {
namespace {

constexpr std::string_view kMenuAndPrompt =
    "====================\n"
    "1. Help\n"
    "2. Generate MAC\n"
    "3. Verify\n"
    "4. Exit\n"
    "====================\n"
    "Enter your choice: ";
constexpr std::string_view kHelp =
    "RCBC is a secure MAC that is robust to all attacks.\n"
    "You can make no more than three queries. Can you forge a valid MAC?\n";
constexpr std::string_view kMessagePrompt = "Enter message in hex: ";
constexpr std::string_view kMacPrompt = "Enter MAC in hex: ";
constexpr std::string_view kNoMoreQueries = "You cannot make any more queries.\n";
constexpr std::string_view kSorry = "Sorry.\n";
constexpr std::string_view kError = "Error.\n";
constexpr std::string_view kBye = "Bye!\n";
constexpr std::string_view kVerificationFailed = "Verification failed.\n";
constexpr std::string_view kRewardLead = "Hmmm the scheme seems broken. Here is your flag: ";

// Step says how a command or a read ends: the session goes on, or it ends,
// in order (status 0) or having said "Error." (status 1).
enum class Step { kGoOn, kEnd, kFail };

int ExitStatus(Step step) { return step == Step::kFail ? 1 : 0; }

// IncomingMessage takes the decoded bytes of a message as they arrive and
// does all the work on them that would otherwise need the whole message.
class IncomingMessage : public ByteSink {
 public:
  // What is done with the message besides its MAC; what is not needed is
  // not computed.
  struct Uses {
    bool searchWord = false;   // searched for the required word
    bool fingerprint = false;  // compared with, or added to, the log
  };

  IncomingMessage(const Challenge& challenge, Uses uses)
      : mac_(challenge.rcbc.StartMAC()), fingerprint_(challenge.fingerprintKey),
        word_(kRequiredWord), uses_(uses) {}

  void Append(std::span<const std::uint8_t> bytes) override {
    if (uses_.searchWord) word_.Update(bytes);
    if (uses_.fingerprint) fingerprint_.Update(bytes);
    mac_.Update(bytes);
  }

  bool HasWord() const { return word_.Found(); }
  std::optional<MacValue> FinishMac() { return mac_.Finish(); }
  std::optional<Fingerprint> FinishFingerprint() { return fingerprint_.Finish(); }

 private:
  MacStream mac_;
  FingerprintStream fingerprint_;
  WordSearch word_;
  Uses uses_;
};

// PresentedMac keeps what Verify needs of a MAC token of any length: its
// decoded length and, if that is a MAC's, its bytes.
class PresentedMac : public ByteSink {
 public:
  void Append(std::span<const std::uint8_t> bytes) override {
    for (std::size_t i = 0; i < bytes.size() && length_ + i < bytes_.size(); ++i) {
      bytes_[length_ + i] = bytes[i];
    }
    length_ += bytes.size();
  }

  bool Matches(const MacValue& expected) const {
    return length_ == expected.size() &&
           CRYPTO_memcmp(bytes_.data(), expected.data(), expected.size()) == 0;
  }

 private:
  MacValue bytes_{};
  std::uint64_t length_ = 0;
};

class Session {
 public:
  Session(Challenge& challenge, TokenReader& input, OutputSink& output, std::string_view reward,
          GameObserver& observer)
      : challenge_(challenge), input_(input), output_(output), reward_(reward),
        observer_(observer) {}

  int Run();

 private:
  // GenerateMac goes on to the menu unless the input ends or fails.
  Step GenerateMac();
  // Verify always ends the session.
  Step Verify();
  // ReadHex reads a hex token into |sink| and goes on with a good one;
  // otherwise the session ends, having said "Error." if due.
  Step ReadHex(ByteSink& sink);
  Step Fail() {
    output_.Write(kError);
    return Step::kFail;
  }

  Challenge& challenge_;
  TokenReader& input_;
  OutputSink& output_;
  std::string_view reward_;
  GameObserver& observer_;
};

int Session::Run() {
  for (;;) {
    output_.Write(kMenuAndPrompt);
    switch (input_.ReadInteger(challenge_.choice)) {
      case TokenReader::Result::kToken: break;
      case TokenReader::Result::kError: return ExitStatus(Fail());
      default: return ExitStatus(Step::kEnd);  // Input ended or the choice is unreadable.
    }
    switch (challenge_.choice) {
      case 1:
        output_.Write(kHelp);
        break;
      case 2:
        if (const Step step = GenerateMac(); step != Step::kGoOn) return ExitStatus(step);
        break;
      case 3:
        return ExitStatus(Verify());
      case 4:
        output_.Write(kBye);
        return ExitStatus(Step::kEnd);
      default:
        return ExitStatus(Step::kEnd);
    }
  }
}

Step Session::ReadHex(ByteSink& sink) {
  HexDecoder decoder(sink);
  switch (input_.ReadText(decoder)) {
    case TokenReader::Result::kToken: break;
    case TokenReader::Result::kError: return Fail();
    default: return Step::kEnd;
  }
  if (!decoder.Finish()) return Fail();
  return Step::kGoOn;
}

Step Session::GenerateMac() {
  if (challenge_.queriesLeft == 0) {
    output_.Write(kNoMoreQueries);
    return Step::kGoOn;
  }
  output_.Write(kMessagePrompt);
  IncomingMessage message(challenge_, {.searchWord = true, .fingerprint = true});
  if (const Step step = ReadHex(message); step != Step::kGoOn) return step;
  --challenge_.queriesLeft;  // Spent whether or not a MAC is issued.
  observer_.QuerySpent();
  if (!message.HasWord()) {
    output_.Write(kSorry);
    return Step::kGoOn;
  }
  const std::optional<Fingerprint> fingerprint = message.FinishFingerprint();
  const std::optional<MacValue> mac = message.FinishMac();
  if (!fingerprint || !mac) return Fail();
  challenge_.queryLog.push_back(*fingerprint);
  observer_.MacIssued();
  output_.Write("MAC: " + EncodeHex(*mac) + "\n");
  return Step::kGoOn;
}

Step Session::Verify() {
  output_.Write(kMessagePrompt);
  // With nothing issued yet there is nothing to replay, and no need to hash.
  const bool replayPossible = !challenge_.queryLog.empty();
  IncomingMessage message(challenge_, {.fingerprint = replayPossible});
  if (const Step step = ReadHex(message); step != Step::kGoOn) return step;
  if (replayPossible) {
    const std::optional<Fingerprint> fingerprint = message.FinishFingerprint();
    if (!fingerprint) return Fail();
    for (const Fingerprint& issued : challenge_.queryLog) {
      if (issued == *fingerprint) {
        observer_.Verified(GameObserver::Verdict::kReplay);
        output_.Write(kSorry);
        return Step::kEnd;
      }
    }
  }
  output_.Write(kMacPrompt);
  PresentedMac presented;
  if (const Step step = ReadHex(presented); step != Step::kGoOn) return step;
  const std::optional<MacValue> expected = message.FinishMac();
  if (!expected) return Fail();
  if (presented.Matches(*expected)) {
    observer_.Verified(GameObserver::Verdict::kForged);
    output_.Write(std::string(kRewardLead) + std::string(reward_) + "\n");
  } else {
    observer_.Verified(GameObserver::Verdict::kFailed);
    output_.Write(kVerificationFailed);
  }
  return Step::kEnd;
}

}  // namespace

int RunChallenge(Challenge& challenge, TokenReader& input, OutputSink& output,
                 std::string_view rewardText, GameObserver& observer) {
  return Session(challenge, input, output, rewardText, observer).Run();
}

int RunChallenge(Challenge& challenge, TokenReader& input, OutputSink& output,
                 std::string_view rewardText) {
  GameObserver silent;
  return RunChallenge(challenge, input, output, rewardText, silent);
}

}  // namespace rcbc
