#include "fuzz/checks.h"

#include <sstream>
#include <string_view>

#include "challenge/challenge.h"
#include "challenge/memory_io.h"
#include "challenge/token_reader.h"
#include "mac/rcbc_testing.h"
#include "tests/reference/reference_reader.h"
#include "tests/reference/reference_session.h"

namespace rcbc::fuzz {
namespace {

constexpr std::size_t kHeader = 3;

struct Setup {
  std::uint64_t cap;
  std::size_t piece;
  std::uint8_t kinds;
  std::string_view input;
};

Setup Parse(const std::uint8_t* data, std::size_t size) {
  std::uint8_t header[kHeader] = {};
  for (std::size_t i = 0; i < kHeader && i < size; ++i) header[i] = data[i];
  const std::size_t skip = size < kHeader ? size : kHeader;
  Setup setup;
  setup.cap = header[0] == 0 ? TokenReader::kDefaultCap : 1 + header[0] % 24;
  setup.piece = header[1] >= 0x80 ? SIZE_MAX : 1 + header[1] % 8;
  setup.kinds = header[2];
  setup.input = {reinterpret_cast<const char*>(data) + skip, size - skip};
  return setup;
}

const char* Name(TokenReader::Result r) {
  switch (r) {
    case TokenReader::Result::kToken: return "token";
    case TokenReader::Result::kEndOfInput: return "end of input";
    case TokenReader::Result::kInvalid: return "invalid";
    case TokenReader::Result::kCapReached: return "cap reached";
    case TokenReader::Result::kError: return "error";
  }
  return "?";
}

TokenReader::Result Convert(reference::ReadOutcome outcome) {
  switch (outcome) {
    case reference::ReadOutcome::kToken: return TokenReader::Result::kToken;
    case reference::ReadOutcome::kEndOfInput: return TokenReader::Result::kEndOfInput;
    case reference::ReadOutcome::kInvalid: return TokenReader::Result::kInvalid;
    case reference::ReadOutcome::kCapReached: return TokenReader::Result::kCapReached;
  }
  return TokenReader::Result::kError;
}

// UnknownOutput returns the first part of |out| that is none of the
// service's own pieces, or an empty string if all of it is.
std::string UnknownOutput(std::string_view out, std::string_view reward) {
  // The menu is one piece, its literal split over two lines.
  static constexpr std::string_view kPieces[] = {
      "====================\n1. Help\n2. Generate MAC\n3. Verify\n4. Exit\n"  // NOLINT(bugprone-suspicious-missing-comma)
      "====================\nEnter your choice: ",
      "RCBC is a secure MAC that is robust to all attacks.\n"
      "You can make no more than three queries. Can you forge a valid MAC?\n",
      "Enter message in hex: ", "Enter MAC in hex: ", "You cannot make any more queries.\n",
      "Sorry.\n", "Error.\n", "Bye!\n", "Verification failed.\n"};
  const std::string rewardLine =
      "Hmmm the scheme seems broken. Here is your flag: " + std::string(reward) + "\n";
  while (!out.empty()) {
    bool known = false;
    for (const std::string_view piece : kPieces) {
      if (out.starts_with(piece)) {
        out.remove_prefix(piece.size());
        known = true;
        break;
      }
    }
    if (known) continue;
    if (out.starts_with(rewardLine)) {
      out.remove_prefix(rewardLine.size());
      continue;
    }
    if (out.size() >= 22 && out.starts_with("MAC: ") && out[21] == '\n' &&
        out.substr(5, 16).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      out.remove_prefix(22);
      continue;
    }
    return std::string(out.substr(0, 80));
  }
  return "";
}

std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

std::string CheckTokenReader(const std::uint8_t* data, std::size_t size) {
  const Setup setup = Parse(data, size);
  MemoryInput source(setup.input, setup.piece);
  TokenReader reader(source, setup.cap);
  reference::Reader model(setup.input, setup.cap);
  for (int read = 0; read < 100000; ++read) {
    const bool integer = ((setup.kinds >> (read % 8)) & 1) != 0;
    std::ostringstream what;
    what << "read " << read << (integer ? " (integer)" : " (text)") << ": ";
    TokenReader::Result got;
    TokenReader::Result want;
    if (integer) {
      std::int64_t value = 0;
      got = reader.ReadInteger(value);
      const reference::IntegerRead expected = model.ReadInteger();
      want = Convert(expected.outcome);
      if (got == want && got == TokenReader::Result::kToken && value != expected.value) {
        what << "value " << value << ", the rules give " << expected.value;
        return what.str();
      }
    } else {
      ByteCollector text;
      got = reader.ReadText(text);
      const reference::TextRead expected = model.ReadText();
      want = Convert(expected.outcome);
      const std::string gotText(text.Bytes().begin(), text.Bytes().end());
      if (got == want && got == TokenReader::Result::kToken && gotText != expected.text) {
        what << "token \"" << gotText << "\", the rules give \"" << expected.text << "\"";
        return what.str();
      }
    }
    if (got != want) {
      what << Name(got) << ", the rules give " << Name(want);
      return what.str();
    }
    if (reader.BytesConsumed() != model.ConsumedBytes()) {
      what << "consumed " << reader.BytesConsumed() << " bytes, the rules give "
           << model.ConsumedBytes();
      return what.str();
    }
    if (got == TokenReader::Result::kEndOfInput) return "";
  }
  return "";
}

std::string CheckSession(const std::uint8_t* data, std::size_t size, bool* rewarded) {
  const Setup setup = Parse(data, size);
  MemoryInput source(setup.input, setup.piece);
  TokenReader reader(source, setup.cap);
  std::optional<RCBC> rcbc = NewRCBCForTesting(kKey);
  std::optional<FingerprintKey> fingerprintKey = FingerprintKey::Generate();
  if (!rcbc || !fingerprintKey) return "cannot set up the cipher or the replay log's hash";
  Challenge challenge(std::move(*rcbc), std::move(*fingerprintKey));
  StringOutput output;
  const int status = RunChallenge(challenge, reader, output, kReward);
  const std::string& out = output.Text();

  const reference::SessionOutcome model =
      reference::PlaySession(setup.input, setup.cap, kKey, kReward);
  std::ostringstream problem;
  if (status != 0 && status != 1) problem << "exit status " << status << "; ";
  if (status == 1 && !out.ends_with("Error.\n")) problem << "status 1 without \"Error.\"; ";
  if (challenge.queriesLeft < 0 || challenge.queriesLeft > kQueryBudget) {
    problem << "queriesLeft " << challenge.queriesLeft << "; ";
  }
  if (challenge.queryLog.size() > static_cast<std::size_t>(kQueryBudget)) {
    problem << "log of " << challenge.queryLog.size() << "; ";
  }
  if (const std::string unknown = UnknownOutput(out, kReward); !unknown.empty()) {
    problem << "output that is none of the service's texts: \"" << unknown << "\"; ";
  }
  const std::size_t rewards = Count(out, kReward);
  if (rewarded != nullptr) *rewarded = rewards > 0;
  const std::size_t rewardLines = Count(out, "Here is your flag: ");
  if (rewards != rewardLines || rewards > 1) problem << "the reward text outside its line; ";
  if ((rewards == 1) != model.rewarded) problem << "reward given " << rewards << ", earned " << model.rewarded << "; ";
  if (status != model.status) problem << "status " << status << ", the rules give " << model.status << "; ";
  if (challenge.queriesLeft != model.queriesLeft) problem << "queriesLeft differs from the rules; ";
  if (challenge.queryLog.size() != model.logged) problem << "log size differs from the rules; ";
  if (out != model.output) {
    std::size_t at = 0;
    while (at < out.size() && at < model.output.size() && out[at] == model.output[at]) ++at;
    problem << "output differs from the rules at byte " << at << ": \""
            << out.substr(at, 60) << "\" instead of \"" << model.output.substr(at, 60) << "\"; ";
  }
  return problem.str();
}

}  // namespace rcbc::fuzz
