#include "challenge/hex.h"

#include <algorithm>

#include "challenge/simd.h"

namespace rcbc {
namespace {

// NibbleOf maps a hex digit to its value and anything else to a value with
// bit 4 set. Branch-free and byte-wide so that the pair loop below vectorises
// to whole registers of bytes.
inline std::uint8_t NibbleOf(std::uint8_t c) {
  const auto digit = static_cast<std::uint8_t>(c - '0');
  const auto letter = static_cast<std::uint8_t>((c | 0x20) - 'a');
  const bool isHex = digit < 10 || letter < 6;
  // For a digit, letter + 10 wraps around to above 0xc0; for a letter, digit
  // is above 0x10: the smaller of the two is the value.
  const std::uint8_t value = std::min(digit, static_cast<std::uint8_t>(letter + 10));
  return static_cast<std::uint8_t>(value | (isHex ? 0 : 0x10));
}

// DecodePairs decodes |pairs| pairs of hex digits from |text| into |out| and
// returns a value with bit 4 set if any character was not a hex digit. A
// copy for AVX2 is chosen at load time where the processor has it.
RCBC_WITH_AVX2_COPY
std::uint8_t DecodePairs(const std::uint8_t* text, std::size_t pairs, std::uint8_t* out) {
  std::uint8_t invalid = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::uint8_t high = NibbleOf(text[2 * i]);
    const std::uint8_t low = NibbleOf(text[2 * i + 1]);
    invalid |= static_cast<std::uint8_t>(high | low);
    out[i] = static_cast<std::uint8_t>(high << 4 | (low & 0xf));
  }
  return invalid;
}

}  // namespace

void HexDecoder::Append(std::span<const std::uint8_t> text) {
  if (text.empty()) return;
  seenAny_ = true;
  if (bad_) return;
  if (halfByte_) {
    const std::uint8_t low = NibbleOf(text[0]);
    if (low > 0xf) {
      bad_ = true;
      return;
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(high_ << 4 | low);
    out_.Append({&byte, 1});
    halfByte_ = false;
    text = text.subspan(1);
  }
  while (text.size() >= 2) {
    const std::size_t pairs = std::min(text.size() / 2, decoded_.size());
    if ((DecodePairs(text.data(), pairs, decoded_.data()) & 0x10) != 0) {
      bad_ = true;
      return;
    }
    out_.Append({decoded_.data(), pairs});
    text = text.subspan(2 * pairs);
  }
  if (!text.empty()) {
    high_ = NibbleOf(text[0]);
    if (high_ > 0xf) {
      bad_ = true;
      return;
    }
    halfByte_ = true;
  }
}

std::string EncodeHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xf]);
  }
  return text;
}

}  // namespace rcbc
