/*
 * Holds PowBypassKey to signatures made here with libcrypto itself. The tests generate throwaway
 * keys, give the public half to Load as PEM text, and check the loaded key against passes signed
 * with the private half. A pass must verify in either case of hex, altered passes must not, and
 * text that is no public key must fail to load with a problem that mentions openssl pkey.
 */
#include "serve/admission/pow_bypass.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

namespace rcbc::serve {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// RSA needs a size and EC a curve, so each goes through its own helper; the Edwards types take no
// parameter, and EVP_PKEY_Q_keygen needs only their name.
KeyPtr Generate(const char* type) {
  if (std::string(type) == "RSA") return KeyPtr(EVP_RSA_gen(2048));
  if (std::string(type) == "EC") return KeyPtr(EVP_EC_gen("P-256"));
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string PublicPem(EVP_PKEY* key) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(out.get(), key), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  // The string copies the bytes, since |data| points into the BIO's own memory, which is freed on
  // return.
  return {data, static_cast<std::size_t>(length)};
}

// The pass as `openssl dgst -sha256 -sign` (or, for the Edwards curves,
// `openssl pkeyutl -sign -rawin`) makes it, in hex.
std::string Pass(EVP_PKEY* key, const std::string& text) {
  const int id = EVP_PKEY_get_base_id(key);
  // Ed25519 and Ed448 do their own hashing, so libcrypto wants a null digest for them and one
  // EVP_DigestSign call over the whole text.
  const EVP_MD* md = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key), 1);
  const auto* tbs = reinterpret_cast<const unsigned char*>(text.data());
  // Without a buffer this call only gives the most bytes the signature may take.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, tbs, text.size()), 1);
  std::vector<unsigned char> signature(length);
  // Now |length| becomes the bytes really written, which for ECDSA in DER can be fewer than the
  // first call told. The hex loop therefore runs to |length|, not to the vector's size.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, tbs, text.size()), 1);
  std::string hex = "b.";
  for (std::size_t i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[signature[i] >> 4];
    hex += "0123456789abcdef"[signature[i] & 15];
  }
  return hex;
}

constexpr char kChallenge[] = "s.AAU5.AACV7mM375HM8wElUbxsknqD";

TEST(PowBypassTest, EachKeyTypeVerifiesItsOwnPassOverTheChallengeAndNothingElse) {
  for (const char* type : {"RSA", "EC", "ED25519", "ED448"}) {
    SCOPED_TRACE(type);
    const KeyPtr key = Generate(type);
    const KeyPtr other = Generate(type);
    ASSERT_TRUE(key && other);
    std::string problem;
    const std::optional<PowBypassKey> bypass = PowBypassKey::Load(PublicPem(key.get()), problem);
    ASSERT_TRUE(bypass) << problem;
    const std::string pass = Pass(key.get(), kChallenge);
    EXPECT_LE(pass.size(), bypass->MaxAnswer());
    EXPECT_TRUE(bypass->Verifies(kChallenge, pass));
    std::string upper = pass;
    // Starts at 2 to leave the "b." mark in lower case.
    for (std::size_t i = 2; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    EXPECT_TRUE(bypass->Verifies(kChallenge, upper));

    std::string flipped = pass;
    // The new digit differs from the old one whatever that was, so the length stays right and only
    // the signature's last four bits change.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // Among these, the run of 'a' comes to MaxAnswer plus two characters, because MaxAnswer
    // already counts the "b.".
    const std::vector<std::string> refused = {
        Pass(other.get(), kChallenge),              // another key
        Pass(key.get(), std::string(kChallenge) + "\n"),  // the text with a line end
        Pass(key.get(), "s.AAU5.AACV7mM375HM8wElUbxsknqE"),  // another challenge
        pass.substr(0, pass.size() - 2),           // truncated by a byte
        pass.substr(0, pass.size() - 1),           // by a digit
        flipped,
        pass + "00",
        "b.",
        "b.zz" + pass.substr(4),
        "b." + std::string(bypass->MaxAnswer(), 'a'),
        pass.substr(2),                            // without its mark
        "s." + pass.substr(2),
    };
    for (const std::string& answer : refused) EXPECT_FALSE(bypass->Verifies(kChallenge, answer)) << answer;
  }
}

TEST(PowBypassTest, OnlyAPublicKeyInPemLoads) {
  const KeyPtr key = Generate("ED25519");
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  const std::string privatePem(data, static_cast<std::size_t>(length));
  // A private key's PEM is refused although the public key could be derived from it.
  for (const std::string& text : {privatePem, std::string("junk"), std::string()}) {
    std::string problem;
    EXPECT_FALSE(PowBypassKey::Load(text, problem));
    EXPECT_NE(problem.find("openssl pkey"), std::string::npos) << problem;
  }
  std::string problem;
  EXPECT_EQ(PowBypassKey::Load(PublicPem(key.get()), problem)->Describe(), "ED25519");
  EXPECT_EQ(PowBypassKey::Load(PublicPem(Generate("EC").get()), problem)->Describe(), "EC 256 bits");
}

}  // namespace
}  // namespace rcbc::serve
