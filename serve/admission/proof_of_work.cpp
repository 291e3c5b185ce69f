/*
 * Makes proof-of-work challenges, puts their numbers into base64 and checks the answers. Make
 * draws x and leaves the rest to FromParts, which copies x and has the constructor write the
 * challenge's text once. Accepts decodes the answer and undoes the player's rounds with one
 * squaring each, modulo a prime that all challenges share.
 */
#include "serve/admission/proof_of_work.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "mac/random.h"

namespace rcbc::serve {
namespace {

constexpr int kModulusBits = 1279;
// The largest answer worth reading: a number below 2^1280.
constexpr std::size_t kMaxAnswerBytes = (1280 / 24) * 3 + 3;
constexpr std::size_t kChallengeBytes = 16;  // x below 2^128

struct CtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Modulus gives p = 2^1279 - 1, made once.
const BIGNUM* Modulus() {
  // The language runs this initialiser once even when several threads arrive together. The number
  // is kept for the life of the process, and null records a failure.
  static const BIGNUM* const p = [] {
    BIGNUM* n = BN_new();
    if (n != nullptr && (BN_set_bit(n, kModulusBits) != 1 || BN_sub_word(n, 1) != 1)) {
      BN_free(n);
      n = nullptr;
    }
    return n;
  }();
  return p;
}

// XOR 1 for a BIGNUM, done by setting or clearing bit 0; false if libcrypto fails.
bool FlipLowBit(BIGNUM* n) {
  return BN_is_bit_set(n, 0) != 0 ? BN_clear_bit(n, 0) == 1 : BN_set_bit(n, 0) == 1;
}

}  // namespace

std::string EncodePowNumber(const BIGNUM& n) {
  // The size is a multiple of 3, so the base64 never ends in "=". It is also never 0: the number 1
  // takes the bytes 0, 0, 1 and gives "AAAB".
  const std::size_t size = static_cast<std::size_t>(BN_num_bits(&n) / 24) * 3 + 3;
  std::vector<unsigned char> bytes(size);
  // The extra byte holds the NUL that EVP_EncodeBlock writes after the text.
  std::vector<unsigned char> text(size / 3 * 4 + 1);
  if (BN_bn2binpad(&n, bytes.data(), static_cast<int>(size)) < 0) return "";
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(size));
  return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length)};
}

BnPtr DecodePowNumber(std::string_view text, std::size_t maxBytes) {
  // Refuses long input before any memory is taken for it. The 2 allows for padding, which is not
  // yet counted; the exact limit is tested at the end.
  if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > maxBytes + 2) return nullptr;
  // EVP_DecodeBlock reads padding as zero bytes; they are not part of the number.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock skips blanks at either end, so the characters are checked here first.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!base64) return nullptr;
  }
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return nullptr;
  // "AAE=" decodes to 0, 1, 0 with one byte of padding; dropping that leaves 0, 1, the same number
  // as "AAAB".
  const std::size_t length = bytes.size() - padding;
  if (length > maxBytes) return nullptr;
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(length), nullptr));
}

PowChallenge::PowChallenge(std::uint32_t difficulty, BnPtr x)
    : difficulty_(difficulty), x_(std::move(x)) {
  // If this number cannot be made, text_ stays empty, which FromParts takes as failure.
  const BnPtr d(BN_new());
  if (d && BN_set_word(d.get(), difficulty) == 1) {
    text_ = "s." + EncodePowNumber(*d) + "." + EncodePowNumber(*x_);
  }
}

std::optional<PowChallenge> PowChallenge::Make(std::uint32_t difficulty) {
  std::array<std::uint8_t, kChallengeBytes> random{};
  if (!FillRandom(random)) return std::nullopt;
  const BnPtr x(BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr));
  if (!x) return std::nullopt;
  return FromParts(difficulty, *x);
}

std::optional<PowChallenge> PowChallenge::FromParts(std::uint32_t difficulty, const BIGNUM& x) {
  // Tested here so that Accepts can use the modulus without a test of its own.
  if (Modulus() == nullptr) return std::nullopt;
  BnPtr copy(BN_dup(&x));
  if (!copy) return std::nullopt;
  PowChallenge challenge(difficulty, std::move(copy));
  if (challenge.text_.empty()) return std::nullopt;
  return challenge;
}

bool PowChallenge::Accepts(std::string_view answer) const {
  if (!answer.starts_with("s.")) return false;
  BnPtr y = DecodePowNumber(answer.substr(2), kMaxAnswerBytes);
  const std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  const BnPtr negated(BN_new());
  if (!y || !ctx || !negated) return false;
  const BIGNUM* p = Modulus();
  // Each round undoes one of the player's, so the flip comes before the squaring. With a small
  // prime, 7, and x = 2, the player gets 2^2 = 4, then 4 XOR 1 = 5; the check gets 5 XOR 1 = 4,
  // then 16 mod 7 = 2. With no rounds the answer must be x or p - x itself.
  for (std::uint32_t round = 0; round < difficulty_; ++round) {
    if (!FlipLowBit(y.get()) || BN_mod_sqr(y.get(), y.get(), p, ctx.get()) != 1) return false;
  }
  // Not every x has a square root modulo p; p - x has one when x has not. With 7 and x = 3 the
  // player sends 3, and the check ends at 4 = 7 - 3. The sign lasts through further rounds because
  // p is odd: flipping the low bit of p - w gives p - (w XOR 1).
  if (BN_sub(negated.get(), p, x_.get()) != 1) return false;
  return BN_cmp(y.get(), x_.get()) == 0 || BN_cmp(y.get(), negated.get()) == 0;
}

}  // namespace rcbc::serve
