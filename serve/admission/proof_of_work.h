#ifndef RCBC_SERVE_ADMISSION_PROOF_OF_WORK_H_
#define RCBC_SERVE_ADMISSION_PROOF_OF_WORK_H_

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rcbc::serve {

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// The proof of work asked of a player before a session starts, in the
// sloth-style scheme of other hosting systems, so that players' existing
// solvers accept it: modulo the prime p = 2^1279 - 1, the player repeats d
// times "x <- x^((p+1)/4) mod p, then x <- x XOR 1" from the server's random
// x and sends the result y. Checking takes d rounds of "y <- (y XOR 1)^2 mod
// p", ending at x or p - x: d squarings against the player's d modular square
// roots, each about 1279 squarings.
//
// On the wire a number n is the base64 of its big-endian bytes, using
// (bit length of n / 24) * 3 + 3 bytes; the challenge is "s.", the encoded d,
// ".", the encoded x; an answer is "s." and the encoded y.
class PowChallenge {
 public:
  // Make draws a fresh x below 2^128 for |difficulty| rounds, or gives
  // std::nullopt if libcrypto fails.
  static std::optional<PowChallenge> Make(std::uint32_t difficulty);
  // FromParts is a challenge with a chosen x, for tests.
  static std::optional<PowChallenge> FromParts(std::uint32_t difficulty, const BIGNUM& x);

  const std::string& Text() const { return text_; }
  // Accepts tells whether |answer| (without its line end) solves it.
  bool Accepts(std::string_view answer) const;

 private:
  PowChallenge(std::uint32_t difficulty, BnPtr x);

  std::uint32_t difficulty_;
  BnPtr x_;
  std::string text_;
};

// EncodePowNumber and DecodePowNumber are the wire form of a number. Decoding
// takes the base64 bytes as one big-endian number, so padded and unpadded
// forms are read alike; std::nullopt for anything that is not base64 or
// longer than |maxBytes| decoded.
std::string EncodePowNumber(const BIGNUM& n);
BnPtr DecodePowNumber(std::string_view text, std::size_t maxBytes);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_ADMISSION_PROOF_OF_WORK_H_
