// GMAC through libcrypto's low-level AES and GCM interfaces: the AES ones are
// deprecated in OpenSSL 3 in favour of EVP, but EVP would first set up
// libcrypto's providers and look GMAC up, which costs every run about as much
// time as all the rest of its start-up. GMAC only encrypts two blocks per
// message (the hash key and the nonce's mask); GHASH is the same code either
// way.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "challenge/fingerprint.h"

#include <openssl/crypto.h>

#include "mac/random.h"

namespace rcbc {
namespace {

constexpr std::size_t kKeyBytes = 16;

// Encrypt is AES_encrypt in the shape the GCM code calls a block cipher.
void Encrypt(const unsigned char in[16], unsigned char out[16], const void* key) {
  AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}

}  // namespace

void FingerprintKey::SecretDeleter::operator()(Secret* secret) const {
  OPENSSL_cleanse(secret, sizeof *secret);
  delete secret;
}

std::optional<FingerprintKey> FingerprintKey::Generate() {
  std::unique_ptr<Secret, SecretDeleter> secret(new Secret{});
  std::array<std::uint8_t, kKeyBytes> key{};
  if (!FillRandom(key) || !FillRandom(secret->nonce)) return std::nullopt;
  const int rc = AES_set_encrypt_key(key.data(), static_cast<int>(key.size() * 8), &secret->schedule);
  OPENSSL_cleanse(key.data(), key.size());
  if (rc != 0) return std::nullopt;
  return FingerprintKey(std::move(secret));
}

FingerprintStream::FingerprintStream(const FingerprintKey& key)
    : ctx_(CRYPTO_gcm128_new(&key.secret_->schedule, Encrypt)), ok_(ctx_ != nullptr) {
  if (ok_) CRYPTO_gcm128_setiv(ctx_.get(), key.secret_->nonce.data(), key.secret_->nonce.size());
}

void FingerprintStream::Update(std::span<const std::uint8_t> data) {
  length_ += data.size();
  // GMAC is GCM with the whole message as additional data and nothing to
  // encrypt.
  if (ok_ && !data.empty() && CRYPTO_gcm128_aad(ctx_.get(), data.data(), data.size()) != 0) {
    ok_ = false;
  }
}

std::optional<Fingerprint> FingerprintStream::Finish() {
  if (!ok_) return std::nullopt;
  Fingerprint fingerprint;
  fingerprint.length = length_;
  CRYPTO_gcm128_tag(ctx_.get(), fingerprint.digest.data(), fingerprint.digest.size());
  return fingerprint;
}

}  // namespace rcbc
