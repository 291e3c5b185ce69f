#include "challenge/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "challenge/memory_io.h"

namespace rcbc {
namespace {

struct HexCase {
  std::string text;
  bool good;
  std::vector<std::uint8_t> bytes;
};

// A table of test cases: an exception while building it ends the test run,
// which is what should happen.
const HexCase kHexCases[] = {  // NOLINT(cert-err58-cpp)
    {"00", true, {0x00}},
    {"546f767269", true, {'T', 'o', 'v', 'r', 'i'}},
    {"546F767269", true, {'T', 'o', 'v', 'r', 'i'}},
    {"aBcDeF0123456789", true, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}},
    {"", false, {}},
    {"0", false, {}},
    {"abc", false, {}},
    {"0g", false, {}},
    {"g0", false, {}},
    {"0x00", false, {}},
    {"12 34", false, {}},
    {"/0", false, {}},
    {":0", false, {}},
    {"@0", false, {}},
    {"`0", false, {}},
    {"G0", false, {}},
    {"\xc3\xa9", false, {}},
};

TEST(HexDecoderTest, DecodesGoodTokensAndRejectsTheRestWhateverTheSplit) {
  for (const HexCase& c : kHexCases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" cut " << cut);
      ByteCollector out;
      HexDecoder decoder(out);
      const auto* data = reinterpret_cast<const std::uint8_t*>(c.text.data());
      decoder.Append({data, cut});
      decoder.Append({data + cut, c.text.size() - cut});
      EXPECT_EQ(decoder.Finish(), c.good);
      if (c.good) {
        EXPECT_EQ(out.Bytes(), c.bytes);
      }
    }
  }
}

TEST(HexDecoderTest, LongTokenWithOneBadCharacterAnywhere) {
  // Longer than the decoder's batch, so that the bad byte lands in every
  // part of it.
  const std::string good(20000, 'a');
  for (const std::size_t at : {0u, 1u, 4095u, 8191u, 8192u, 12345u, 19999u}) {
    std::string text = good;
    text[at] = 'z';
    ByteCollector out;
    HexDecoder decoder(out);
    decoder.Append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_FALSE(decoder.Finish()) << at;
  }
  ByteCollector out;
  HexDecoder decoder(out);
  decoder.Append({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()});
  EXPECT_TRUE(decoder.Finish());
  EXPECT_EQ(out.Bytes(), std::vector<std::uint8_t>(10000, 0xaa));
}

TEST(HexDecoderTest, EveryByteValueInEveryPositionOfALongToken) {
  // Long enough for the decoder's wide loop, which takes bytes many at a time.
  std::string good;
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 512; ++i) {
    good += "0123456789abcdefABCDEF"[i % 22];
    if (i % 2 == 1) bytes.push_back(static_cast<std::uint8_t>(std::stoi(good.substr(good.size() - 2), nullptr, 16)));
  }
  for (int value = 0; value < 256; ++value) {
    const auto b = static_cast<char>(value);
    const bool isHex = std::isxdigit(value) != 0;
    std::string text = good;
    const std::size_t at = static_cast<std::size_t>(value) * 7 % text.size();
    text[at] = b;
    ByteCollector out;
    HexDecoder decoder(out);
    decoder.Append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_EQ(decoder.Finish(), isHex) << value;
    if (isHex) {
      std::vector<std::uint8_t> want = bytes;
      const int nibble = std::stoi(std::string(1, b), nullptr, 16);
      std::uint8_t& byte = want[at / 2];
      byte = static_cast<std::uint8_t>(at % 2 == 0 ? (nibble << 4) | (byte & 0xf) : (byte & 0xf0) | nibble);
      EXPECT_EQ(out.Bytes(), want) << value;
    }
  }
}

TEST(EncodeHexTest, LowerCaseHighNibbleFirst) {
  EXPECT_EQ(EncodeHex(std::vector<std::uint8_t>{0x00, 0x7f, 0xab, 0xff}), "007fabff");
}

}  // namespace
}  // namespace rcbc
