#include "challenge/token_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "challenge/memory_io.h"

namespace rcbc {
namespace {

using Result = TokenReader::Result;

constexpr std::int64_t kUnchanged = 12345;  // What a failed integer read leaves.

// One read and what it must give: the result, the integer or the text, and
// how many bytes of input all reads so far have consumed.
struct Read {
  bool integer;
  Result result;
  std::int64_t value;
  std::string text;
  std::uint64_t consumed;
};

Read Int(Result r, std::int64_t value, std::uint64_t consumed) { return {true, r, value, "", consumed}; }
Read Int(std::int64_t value, std::uint64_t consumed) { return Int(Result::kToken, value, consumed); }
Read BadInt(std::uint64_t consumed) { return Int(Result::kInvalid, kUnchanged, consumed); }
Read Text(Result r, std::string text, std::uint64_t consumed) { return {false, r, 0, std::move(text), consumed}; }
Read Text(std::string text, std::uint64_t consumed) { return Text(Result::kToken, std::move(text), consumed); }

struct Case {
  std::string input;
  std::vector<Read> reads;
  std::uint64_t cap = TokenReader::kDefaultCap;
};

// A table of test cases: an exception while building it ends the test run,
// which is what should happen.
const Case kCases[] = {  // NOLINT(cert-err58-cpp)
    // Integer forms; the character after a token is consumed with it.
    {"42", {Int(42, 2)}},
    {"  \t\r\n7\n8", {Int(7, 7), Int(8, 8)}},
    {"+2 -2 02 0x2 ", {Int(2, 3), Int(-2, 6), Int(2, 9), Int(2, 13)}},
    {"0X1f 0b101 0B1 0o17 0O7 017 0 ", {Int(31, 5), Int(5, 11), Int(1, 15), Int(15, 20), Int(7, 24), Int(15, 28), Int(0, 30)}},
    {"08 ", {Int(0, 2), Int(Result::kEndOfInput, kUnchanged, 3)}},
    {"0b12 5", {Int(1, 4), Int(5, 6)}},
    {"2x3", {Int(2, 2), Int(3, 3)}},
    {"000000000000000000000000000000001 ", {Int(1, 34)}},
    // Underscores: between digits or after a base mark only.
    {"1_000 0x_ff 0_17 0b_1 ", {Int(1000, 6), Int(255, 12), Int(15, 17), Int(1, 22)}},
    {"_1 1", {BadInt(3), Int(1, 4)}},
    {"1__0 ", {BadInt(5)}},
    {"1_ ", {BadInt(3)}},
    {"0_ ", {BadInt(3)}},
    {"0x_ ", {BadInt(4)}},
    // No digits: the character that stopped the token is lost too.
    {"0x 1", {BadInt(3), Int(1, 4)}},
    {"0xg1", {BadInt(3), Int(1, 4)}},
    {"0b2", {BadInt(3)}},
    {"+ 1", {BadInt(2), Int(1, 3)}},
    {"--1", {BadInt(2), Int(1, 3)}},
    {"abc", {BadInt(1)}},
    // The 64-bit range.
    {"9223372036854775807 -9223372036854775808 ",
     {Int(std::numeric_limits<std::int64_t>::max(), 20), Int(std::numeric_limits<std::int64_t>::min(), 41)}},
    {"9223372036854775808 1", {BadInt(20), Int(1, 21)}},
    {"-9223372036854775809 ", {BadInt(21)}},
    {"0x7fffffffffffffff 0x8000000000000000 ", {Int(std::numeric_limits<std::int64_t>::max(), 19), BadInt(38)}},
    // Unicode whitespace (U+00A0, U+3000, U+2028, U+0085) separates tokens;
    // U+200B does not, and non-UTF-8 bytes are characters of their own.
    {"\u00a0\u3000 5\u2028" "6\u0085", {Int(5, 10), Int(6, 13)}},
    {"7\u00e9" "8", {Int(7, 3), Int(8, 4)}},
    {"\u200b5", {BadInt(3)}},
    {"\xff" "5", {BadInt(1), Int(5, 2)}},
    {"\xc0\xaf" "5", {BadInt(1), BadInt(2), Int(5, 3)}},
    {"\xe2\x80", {BadInt(1), BadInt(2)}},
    // End of input.
    {"", {Int(Result::kEndOfInput, kUnchanged, 0), Text(Result::kEndOfInput, "", 0)}},
    {"   ", {Text(Result::kEndOfInput, "", 3)}},
    // Text tokens: the whole run of non-whitespace characters.
    {"  ab\u00a0cd", {Text("ab", 6), Text("cd", 8)}},
    {"ab\r\ncd\r\n", {Text("ab", 3), Text("cd", 7), Text(Result::kEndOfInput, "", 8)}},
    {"a\u00e9\u200b\xff" "b c", {Text("a\u00e9\u200b\xff" "b", 9), Text("c", 10)}},
    {"2 0011", {Int(2, 2), Text("0011", 6)}},
    // The cap counts skipped whitespace; a token that reaches it is cut there
    // and nothing after it is consumed.
    {"12345 ", {Int(1234, 4), Int(5, 6)}, 4},
    {"  12 3", {Int(1, 3), Int(2, 5), Int(3, 6)}, 3},
    {"    5", {Int(Result::kCapReached, kUnchanged, 4), Int(5, 5)}, 4},
    {"abcdef", {Text("abcd", 4), Text("ef", 6)}, 4},
    {"ab cdef", {Text("ab", 3), Text("cdef", 7)}, 4},
    {" \u3000\u3000\u3000x", {Text(Result::kCapReached, "", 10), Text("x", 11)}, 4},
    {"0x", {BadInt(2)}, 2},
    {"1_", {BadInt(2)}, 2},
};

// Every case runs with the input arriving whole and in pieces of 1, 2 and 3
// bytes, so that characters and tokens straddle reads.
TEST(TokenReaderTest, Table) {
  for (const Case& c : kCases) {
    for (const std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" cap " << c.cap << " piece " << piece);
      MemoryInput input(c.input, piece);
      TokenReader reader(input, c.cap);
      for (std::size_t i = 0; i < c.reads.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "read " << i);
        const Read& want = c.reads[i];
        if (want.integer) {
          std::int64_t value = kUnchanged;
          EXPECT_EQ(reader.ReadInteger(value), want.result);
          EXPECT_EQ(value, want.value);
        } else {
          ByteCollector text;
          EXPECT_EQ(reader.ReadText(text), want.result);
          EXPECT_EQ(std::string(text.Bytes().begin(), text.Bytes().end()), want.text);
        }
        EXPECT_EQ(reader.BytesConsumed(), want.consumed);
      }
    }
  }
}

// Long runs go through the reader's wide scan, a block of bytes at a time.
// Whatever ends a run, at whatever offset, the token must end exactly there;
// and a cap must cut a long run at exactly its count.
TEST(TokenReaderTest, LongRunsEndAtTheirFirstSpaceOrTheCap) {
  // Every one-byte non-space character, so that each lands in every lane.
  std::string plain;
  for (int b = 0; b < 0x80; ++b) {
    if (b != 0x20 && (b < 0x09 || b > 0x0d)) plain += static_cast<char>(b);
  }
  while (plain.size() < 1200) plain += plain;
  plain.resize(1200);
  const std::string enders[] = {" ", "\t", "\n", "\r", "\v", "\f", "\u00a0", "\u0085", "\u3000"};
  const std::string inner[] = {"\u00e9", "\u200b", "\xff", "\x80", "\xc0\xaf"};  // Not spaces.
  for (const std::size_t piece : {SIZE_MAX, std::size_t{300}}) {
    for (std::size_t at = 1; at < 600; ++at) {
      const std::string head = plain.substr(0, at);
      for (const std::string& ender : enders) {
        SCOPED_TRACE(testing::Message() << "at " << at << " piece " << piece);
        const std::string input = head + ender + "x";
        MemoryInput source(input, piece);
        TokenReader reader(source);
        ByteCollector text;
        ASSERT_EQ(reader.ReadText(text), Result::kToken);
        EXPECT_EQ(std::string(text.Bytes().begin(), text.Bytes().end()), head);
        EXPECT_EQ(reader.BytesConsumed(), at + ender.size());
      }
      for (const std::string& character : inner) {
        SCOPED_TRACE(testing::Message() << "at " << at << " piece " << piece);
        const std::string token = head + character + plain.substr(at, 300);
        const std::string input = token + " ";
        MemoryInput source(input, piece);
        TokenReader reader(source);
        ByteCollector text;
        ASSERT_EQ(reader.ReadText(text), Result::kToken);
        EXPECT_EQ(std::string(text.Bytes().begin(), text.Bytes().end()), token);
      }
      MemoryInput source(plain, piece);
      TokenReader reader(source, at);
      ByteCollector text;
      ASSERT_EQ(reader.ReadText(text), Result::kToken);
      EXPECT_EQ(std::string(text.Bytes().begin(), text.Bytes().end()), head);
      EXPECT_EQ(reader.BytesConsumed(), at);
    }
  }
}

// ScriptedInput hands out fixed pieces and records a read past them, which a
// live player would see as the service hanging.
class ScriptedInput : public InputSource {
 public:
  explicit ScriptedInput(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::ptrdiff_t Read(std::uint8_t* buffer, std::size_t capacity) override {
    if (next_ == pieces_.size()) {
      overread_ = true;
      return 0;
    }
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), capacity);
    std::copy(piece.begin(), piece.end(), buffer);
    return static_cast<std::ptrdiff_t>(piece.size());
  }
  bool Overread() const { return overread_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool overread_ = false;
};

TEST(TokenReaderTest, NeverWaitsForMoreThanTheTokenAndOneCharacter) {
  ScriptedInput input({"2", "\n", "00", "11 ", "3\u3000"});
  TokenReader reader(input);
  std::int64_t value = 0;
  ASSERT_EQ(reader.ReadInteger(value), Result::kToken);
  EXPECT_EQ(value, 2);
  ByteCollector text;
  ASSERT_EQ(reader.ReadText(text), Result::kToken);
  EXPECT_EQ(text.Bytes().size(), 4u);
  ASSERT_EQ(reader.ReadInteger(value), Result::kToken);
  EXPECT_EQ(value, 3);
  EXPECT_FALSE(input.Overread());
}

class FailingInput : public InputSource {
 public:
  std::ptrdiff_t Read(std::uint8_t*, std::size_t) override { return -1; }
};

TEST(TokenReaderTest, AFailingSourceIsAnError) {
  FailingInput input;
  TokenReader reader(input);
  std::int64_t value = 0;
  EXPECT_EQ(reader.ReadInteger(value), Result::kError);
  ByteCollector text;
  EXPECT_EQ(reader.ReadText(text), Result::kError);
}

}  // namespace
}  // namespace rcbc
