#include "challenge/token_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "challenge/simd.h"

namespace rcbc {
namespace {

bool IsAsciiSpace(std::uint8_t b) { return b == 0x20 || (b >= 0x09 && b <= 0x0d); }

bool IsUnicodeSpace(std::uint32_t cp) {
  switch (cp) {
    case 0x0085: case 0x00a0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// EndsPlainRun is non-zero for a byte that is not a one-byte, non-space
// character: whitespace, or the start of anything multi-byte or malformed.
// Branch-free and byte-wide so that the scan below vectorises to whole
// registers of bytes.
inline std::uint8_t EndsPlainRun(std::uint8_t b) {
  return static_cast<std::uint8_t>((b >= 0x80) | (b == 0x20) |
                                   (static_cast<std::uint8_t>(b - 0x09) < 5));
}

// BlockEndsPlainRun tells whether any of the kBlock bytes at |p| ends a run.
template <std::size_t kBlock>
inline bool BlockEndsPlainRun(const std::uint8_t* p) {
  std::uint8_t stop = 0;
  for (std::size_t j = 0; j < kBlock; ++j) stop |= EndsPlainRun(p[j]);
  return stop != 0;
}

// PlainRunLength counts the leading bytes of [p, p + limit) that are one-byte
// non-space characters: the bulk of any hex token. A copy for AVX2 is chosen
// at load time where the processor has it.
RCBC_WITH_AVX2_COPY
std::size_t PlainRunLength(const std::uint8_t* p, std::size_t limit) {
  // Large blocks, then small ones, then single bytes: folding a block's
  // compares into one flag costs about as much as the compares themselves.
  std::size_t i = 0;
  while (i + 256 <= limit && !BlockEndsPlainRun<256>(p + i)) i += 256;
  while (i + 32 <= limit && !BlockEndsPlainRun<32>(p + i)) i += 32;
  while (i < limit && EndsPlainRun(p[i]) == 0) ++i;
  return i;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

bool TokenReader::Ensure(std::size_t n) {
  if (end_ - begin_ >= n) return true;
  if (failed_) return false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ + n > buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    const std::ptrdiff_t got = source_.Read(buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) return false;
    if (got < 0) {
      failed_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(got);
    fetched_ += static_cast<std::uint64_t>(got);
  }
  return true;
}

TokenReader::Peek TokenReader::PeekChar(Char& c) {
  if (!Ensure(1)) return failed_ ? Peek::kError : Peek::kEnd;
  const std::uint8_t lead = buffer_[begin_];
  c = Char{};
  c.length = 1;
  if (lead < 0x80) {
    c.ascii = lead;
    c.space = IsAsciiSpace(lead);
    return Peek::kChar;
  }
  // Well-formed UTF-8: the length the lead byte announces, and the range its
  // second byte must fall in to exclude overlongs, surrogates and values
  // above U+10FFFF.
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return Peek::kChar;  // A stray or invalid lead byte stands alone.
  }
  std::uint32_t cp = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!Ensure(i + 1)) {
      if (failed_) return Peek::kError;
      return Peek::kChar;  // Cut short by the end of input.
    }
    const std::uint8_t b = buffer_[begin_ + i];
    if (b < low || b > high) return Peek::kChar;
    low = 0x80;
    high = 0xbf;
    cp = (cp << 6) | (b & 0x3f);
  }
  c.length = length;
  c.space = IsUnicodeSpace(cp);
  return Peek::kChar;
}

TokenReader::Result TokenReader::SkipWhitespace() {
  count_ = 0;
  for (;;) {
    while (begin_ < end_ && count_ < cap_ && IsAsciiSpace(buffer_[begin_])) {
      ++begin_;
      ++count_;
    }
    if (count_ >= cap_) return Result::kCapReached;
    Char c;
    switch (PeekChar(c)) {
      case Peek::kEnd: return Result::kEndOfInput;
      case Peek::kError: return Result::kError;
      case Peek::kChar: break;
    }
    if (!c.space) return Result::kToken;
    begin_ += c.length;
    ++count_;
  }
}

template <typename Predicate>
bool TokenReader::Accept(Predicate allowed, char& taken) {
  if (count_ >= cap_) return false;
  Char c;
  if (PeekChar(c) != Peek::kChar || c.ascii > 0x7f) return false;
  const char ch = static_cast<char>(c.ascii);
  if (!allowed(ch)) return false;
  taken = ch;
  ++begin_;
  ++count_;
  return true;
}

void TokenReader::ConsumeTerminator() {
  if (count_ >= cap_) return;
  Char c;
  if (PeekChar(c) == Peek::kChar) begin_ += c.length;
}

TokenReader::Result TokenReader::ReadInteger(std::int64_t& value) {
  const Result start = SkipWhitespace();
  if (start != Result::kToken) return start;

  enum class Last { kNothing, kMark, kDigit, kUnderscore };
  char ch = 0;
  bool negative = false;
  if (Accept([](char x) { return x == '+' || x == '-'; }, ch)) negative = ch == '-';

  int base = 10;
  Last last = Last::kNothing;
  bool haveDigit = false;
  if (Accept([](char x) { return x == '0'; }, ch)) {
    last = Last::kMark;
    if (Accept([](char x) { return x == 'b' || x == 'B'; }, ch)) {
      base = 2;
    } else if (Accept([](char x) { return x == 'o' || x == 'O'; }, ch)) {
      base = 8;
    } else if (Accept([](char x) { return x == 'x' || x == 'X'; }, ch)) {
      base = 16;
    } else {
      base = 8;
      haveDigit = true;  // The lone 0 is a value of its own.
    }
  }

  const std::uint64_t limit = negative ? std::uint64_t{1} << 63
                                       : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool bad = false;
  const auto continues = [base](char x) { return x == '_' || DigitValue(x) < base; };
  while (Accept(continues, ch)) {
    if (ch == '_') {
      if (last == Last::kNothing || last == Last::kUnderscore) bad = true;
      last = Last::kUnderscore;
      continue;
    }
    const auto digit = static_cast<std::uint64_t>(DigitValue(ch));
    const auto radix = static_cast<std::uint64_t>(base);
    if (magnitude > (limit - digit) / radix) {
      bad = true;  // Does not fit; the token still runs to its end.
    } else {
      magnitude = magnitude * radix + digit;
    }
    last = Last::kDigit;
    haveDigit = true;
  }
  if (last == Last::kUnderscore) bad = true;
  ConsumeTerminator();
  if (failed_) return Result::kError;
  if (bad || !haveDigit) return Result::kInvalid;
  if (!negative) {
    value = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == limit) {
    value = std::numeric_limits<std::int64_t>::min();
  } else {
    value = -static_cast<std::int64_t>(magnitude);
  }
  return Result::kToken;
}

TokenReader::Result TokenReader::ReadText(ByteSink& sink) {
  const Result start = SkipWhitespace();
  if (start != Result::kToken) return start;
  for (;;) {
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>(end_ - begin_, cap_ - count_));
    const std::size_t run = PlainRunLength(buffer_.data() + begin_, room);
    if (run > 0) {
      sink.Append({buffer_.data() + begin_, run});
      begin_ += run;
      count_ += run;
    }
    if (count_ >= cap_) return Result::kToken;
    Char c;
    switch (PeekChar(c)) {
      case Peek::kEnd: return Result::kToken;
      case Peek::kError: return Result::kError;
      case Peek::kChar: break;
    }
    if (c.space) {
      begin_ += c.length;
      return Result::kToken;
    }
    sink.Append({buffer_.data() + begin_, c.length});
    begin_ += c.length;
    ++count_;
  }
}

}  // namespace rcbc
