/*
 * Loads a PEM public key and checks answers that claim to be a signature over a challenge made
 * with the matching private key. LoadFile reads a bounded amount of a file and hands the text to
 * Load, which parses it into a shared key handle; both report failure through the problem string
 * and an empty optional. Verifies then decodes the hex after the "b." prefix and asks OpenSSL
 * whether it signs the challenge, using the key's type to choose the digest and its size to bound
 * the answer.
 */
#include "serve/admission/pow_bypass.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace rcbc::serve {
namespace {

constexpr std::size_t kMaxPemBytes = 16384;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SignsTextItself: Ed25519 and Ed448 hash inside the signature scheme and
// take no digest of their own.
bool SignsTextItself(const EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::optional<PowBypassKey> PowBypassKey::Load(std::string_view pem, std::string& problem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                     &BIO_free);
  EVP_PKEY* key = in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr) {
    problem = "not a PEM public key (BEGIN PUBLIC KEY); make one from the private key with "
              "openssl pkey -in key.pem -pubout -out key.pub";
    return std::nullopt;
  }
  // From here the shared pointer owns the key, so the early return below frees it through
  // KeyDeleter.
  PowBypassKey loaded(std::shared_ptr<EVP_PKEY>(key, KeyDeleter{}));
  if (EVP_PKEY_get_size(key) <= 0) {
    problem = "a key that cannot sign";
    return std::nullopt;
  }
  return loaded;
}

std::optional<PowBypassKey> PowBypassKey::LoadFile(const std::string& path, std::string& problem) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    problem = std::string("cannot read it: ") + std::strerror(errno);
    return std::nullopt;
  }
  // One byte more than the limit is asked for, so that a file of exactly 16384 bytes passes and a
  // longer one shows itself without being read whole.
  std::string pem(kMaxPemBytes + 1, '\0');
  pem.resize(std::fread(pem.data(), 1, pem.size(), file));
  (void)std::fclose(file);
  if (pem.size() > kMaxPemBytes) {
    problem = "longer than any public key, " + std::to_string(kMaxPemBytes) + " bytes";
    return std::nullopt;
  }
  return Load(pem, problem);
}

std::size_t PowBypassKey::MaxAnswer() const {
  // Two characters for "b." and two hex digits per signature byte: an Ed25519 key, with 64-byte
  // signatures, gives 130.
  return 2 + 2 * static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
}

std::string PowBypassKey::Describe() const {
  const char* name = EVP_PKEY_get0_type_name(key_.get());
  std::string text = name != nullptr ? name : "unknown";
  // Appended piece by piece: GCC 12 misreads the + chain (-Wrestrict).
  if (!SignsTextItself(key_.get())) text.append(" ").append(std::to_string(EVP_PKEY_get_bits(key_.get()))).append(" bits");
  return text;
}

bool PowBypassKey::Verifies(std::string_view challenge, std::string_view answer) const {
  if (!answer.starts_with("b.")) return false;
  const std::string_view hex = answer.substr(2);
  // The size is an upper bound, not an exact length, because DER-encoded ECDSA signatures vary in
  // length. Checking it first also bounds the allocation below.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > MaxAnswer() - 2) return false;
  std::vector<unsigned char> signature(hex.size() / 2);
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    signature[i] = static_cast<unsigned char>(high << 4 | low);
  }
  const std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  // A null digest is required for the Ed25519 and Ed448 keys, which also work only with the
  // one-shot EVP_DigestVerify.
  const EVP_MD* digest = SignsTextItself(key_.get()) ? nullptr : EVP_sha256();
  const bool valid =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()) == 1;
  ERR_clear_error();  // a bad signature leaves its reason on this thread's queue
  return valid;
}

}  // namespace rcbc::serve
