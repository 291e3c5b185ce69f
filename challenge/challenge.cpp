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

constexpr int kOrderly = 0;
constexpr int kFailure = 1;

// IncomingMessage takes the decoded bytes of a message as they arrive and
// does all the work on them that would otherwise need the whole message.
class IncomingMessage : public ByteSink {
 public:
  // |searchWord| and |fingerprint| say whether the message will be searched
  // for the required word and compared with the log; what is not needed is
  // not computed.
  IncomingMessage(const RCBC& rcbc, bool searchWord, bool fingerprint)
      : mac_(rcbc.StartMAC()), word_(kRequiredWord), searchWord_(searchWord),
        fingerprinting_(fingerprint) {}

  void Append(std::span<const std::uint8_t> bytes) override {
    if (searchWord_) word_.Update(bytes);
    if (fingerprinting_) fingerprint_.Update(bytes);
    mac_.Update(bytes);
  }

  bool HasWord() const { return word_.Found(); }
  std::optional<MacValue> FinishMac() { return mac_.Finish(); }
  std::optional<Fingerprint> FinishFingerprint() { return fingerprint_.Finish(); }

 private:
  MacStream mac_;
  FingerprintStream fingerprint_;
  WordSearch word_;
  bool searchWord_;
  bool fingerprinting_;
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
  // A command either hands control back to the menu or ends the session
  // with an exit status.
  using Outcome = std::optional<int>;
  static constexpr Outcome kBackToMenu = std::nullopt;

  Outcome GenerateMac();
  int Verify();
  // ReadHex reads a hex token into |sink|; on anything but a good token it
  // gives the status that ends the session, having said "Error." if due.
  Outcome ReadHex(ByteSink& sink);
  int Fail() {
    output_.Write(kError);
    return kFailure;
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
      case TokenReader::Result::kError: return Fail();
      default: return kOrderly;  // Input ended or the choice is unreadable.
    }
    switch (challenge_.choice) {
      case 1:
        output_.Write(kHelp);
        break;
      case 2:
        if (const Outcome end = GenerateMac()) return *end;
        break;
      case 3:
        return Verify();
      case 4:
        output_.Write(kBye);
        return kOrderly;
      default:
        return kOrderly;
    }
  }
}

Session::Outcome Session::ReadHex(ByteSink& sink) {
  HexDecoder decoder(sink);
  switch (input_.ReadText(decoder)) {
    case TokenReader::Result::kToken: break;
    case TokenReader::Result::kError: return Fail();
    default: return kOrderly;
  }
  if (!decoder.Finish()) return Fail();
  return std::nullopt;  // A good token: the command goes on.
}

Session::Outcome Session::GenerateMac() {
  if (challenge_.queriesLeft == 0) {
    output_.Write(kNoMoreQueries);
    return kBackToMenu;
  }
  output_.Write(kMessagePrompt);
  IncomingMessage message(challenge_.rcbc, /*searchWord=*/true, /*fingerprint=*/true);
  if (const Outcome end = ReadHex(message)) return end;
  --challenge_.queriesLeft;  // Spent whether or not a MAC is issued.
  observer_.QuerySpent();
  if (!message.HasWord()) {
    output_.Write(kSorry);
    return kBackToMenu;
  }
  const std::optional<Fingerprint> fingerprint = message.FinishFingerprint();
  const std::optional<MacValue> mac = message.FinishMac();
  if (!fingerprint || !mac) return Fail();
  challenge_.queryLog.push_back(*fingerprint);
  observer_.MacIssued();
  output_.Write("MAC: " + EncodeHex(*mac) + "\n");
  return kBackToMenu;
}

int Session::Verify() {
  output_.Write(kMessagePrompt);
  // With nothing issued yet there is nothing to replay, and no need to hash.
  const bool replayPossible = !challenge_.queryLog.empty();
  IncomingMessage message(challenge_.rcbc, /*searchWord=*/false, replayPossible);
  if (const Outcome end = ReadHex(message)) return *end;
  if (replayPossible) {
    const std::optional<Fingerprint> fingerprint = message.FinishFingerprint();
    if (!fingerprint) return Fail();
    for (const Fingerprint& issued : challenge_.queryLog) {
      if (issued == *fingerprint) {
        observer_.Verified(GameObserver::Verdict::kReplay);
        output_.Write(kSorry);
        return kOrderly;
      }
    }
  }
  output_.Write(kMacPrompt);
  PresentedMac presented;
  if (const Outcome end = ReadHex(presented)) return *end;
  const std::optional<MacValue> expected = message.FinishMac();
  if (!expected) return Fail();
  if (presented.Matches(*expected)) {
    observer_.Verified(GameObserver::Verdict::kForged);
    output_.Write(std::string(kRewardLead) + std::string(reward_) + "\n");
  } else {
    observer_.Verified(GameObserver::Verdict::kFailed);
    output_.Write(kVerificationFailed);
  }
  return kOrderly;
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
