#include "challenge/fingerprint.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/crypto.h>

#include "mac/random.h"

namespace rcbc {
namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kNonceBytes = 12;

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};

}  // namespace

std::optional<FingerprintKey> FingerprintKey::Generate() {
  std::array<std::uint8_t, kKeyBytes> key{};
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (!FillRandom(key) || !FillRandom(nonce)) return std::nullopt;
  const std::unique_ptr<EVP_MAC, MacDeleter> gmac(EVP_MAC_fetch(nullptr, "GMAC", nullptr));
  if (!gmac) return std::nullopt;
  FingerprintKey result(EVP_MAC_CTX_new(gmac.get()));
  char cipher[] = "AES-128-GCM";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, nonce.data(), nonce.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = result.keyed_ != nullptr &&
                  EVP_MAC_init(result.keyed_.get(), key.data(), key.size(), params) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return result;
}

FingerprintStream::FingerprintStream(const FingerprintKey& key)
    : ctx_(EVP_MAC_CTX_dup(key.keyed_.get())), ok_(ctx_ != nullptr) {}

void FingerprintStream::Update(std::span<const std::uint8_t> data) {
  length_ += data.size();
  if (ok_ && !data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
    ok_ = false;
  }
}

std::optional<Fingerprint> FingerprintStream::Finish() {
  Fingerprint fingerprint;
  fingerprint.length = length_;
  std::size_t size = 0;
  if (!ok_ || EVP_MAC_final(ctx_.get(), fingerprint.digest.data(), &size,
                            fingerprint.digest.size()) != 1 ||
      size != fingerprint.digest.size()) {
    return std::nullopt;
  }
  return fingerprint;
}

}  // namespace rcbc
