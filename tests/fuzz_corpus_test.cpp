// Replays the fuzzers' seeds and every finding kept as a regression through
// the properties the fuzzers check, so the ordinary build guards them too.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/checks.h"
#include "fuzz/serve_checks.h"

namespace rcbc::fuzz {
namespace {

std::vector<std::filesystem::path> Inputs(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(RCBC_FUZZ_DIR) / kind / target;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.path().filename().string().starts_with(".")) files.push_back(entry.path());
    }
  }
  return files;
}

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(FuzzCorpusTest, TokenReaderFollowsTheRules) {
  const auto files = Inputs("token_reader");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string data = Read(file);
    EXPECT_EQ(CheckTokenReader(Bytes(data), data.size()), "") << file;
  }
}

TEST(FuzzCorpusTest, SessionsFollowTheRulesAndTheRewardSeedsEarnIt) {
  const auto files = Inputs("session");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string data = Read(file);
    bool rewarded = false;
    EXPECT_EQ(CheckSession(Bytes(data), data.size(), &rewarded), "") << file;
    EXPECT_EQ(rewarded, file.filename().string().starts_with("reward")) << file;
  }
}

TEST(FuzzCorpusTest, ProxyHeadersReadTheSameHoweverSplit) {
  const auto files = Inputs("proxy_header");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string data = Read(file);
    EXPECT_EQ(CheckProxyHeader(Bytes(data), data.size()), "") << file;
  }
}

TEST(FuzzCorpusTest, ProofOfWorkAnswersDecodeAndCheckAsWrittenHere) {
  const auto files = Inputs("pow_answer");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string data = Read(file);
    EXPECT_EQ(CheckPowAnswer(Bytes(data), data.size()), "") << file;
  }
}

}  // namespace
}  // namespace rcbc::fuzz
