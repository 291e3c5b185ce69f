#include "challenge/fingerprint.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace rcbc {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Fingerprint Of(const FingerprintKey& key, const std::vector<std::string_view>& pieces) {
  FingerprintStream stream(key);
  for (std::string_view piece : pieces) stream.Update(Bytes(piece));
  return stream.Finish().value();
}

TEST(FingerprintTest, AMessageGivesOneFingerprintHoweverItArrives) {
  const FingerprintKey key = FingerprintKey::Generate().value();
  const std::string message(1000, 'x');
  const Fingerprint whole = Of(key, {message});
  EXPECT_EQ(whole.length, 1000u);
  for (const std::size_t split : std::vector<std::size_t>{0, 1, 15, 16, 17, 999, 1000}) {
    const std::string_view view(message);
    EXPECT_EQ(Of(key, {view.substr(0, split), view.substr(split)}), whole) << split;
  }
}

TEST(FingerprintTest, MessagesThatDifferAnywhereDiffer) {
  const FingerprintKey key = FingerprintKey::Generate().value();
  // GHASH pads to whole blocks with zero bytes: trailing zeros must still count.
  using namespace std::literals;
  const std::vector<std::string_view> messages = {
      ""sv, "\0"sv, "a\0"sv, "a"sv, "b"sv,
      "Tovri-rcbc-f0rg\x01"sv, "Tovri-rcbc-f0rg\x01\0"sv, "Tovri-rcbc-f0rg\x02"sv};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (std::size_t j = i + 1; j < messages.size(); ++j) {
      EXPECT_NE(Of(key, {messages[i]}).digest, Of(key, {messages[j]}).digest) << i << " " << j;
    }
  }
}

TEST(FingerprintTest, EachKeyHashesDifferently) {
  const FingerprintKey first = FingerprintKey::Generate().value();
  const FingerprintKey second = FingerprintKey::Generate().value();
  EXPECT_NE(Of(first, {"Tovri"}).digest, Of(second, {"Tovri"}).digest);
}

}  // namespace
}  // namespace rcbc
