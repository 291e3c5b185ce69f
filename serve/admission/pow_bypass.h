#ifndef RCBC_SERVE_ADMISSION_POW_BYPASS_H_
#define RCBC_SERVE_ADMISSION_POW_BYPASS_H_

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rcbc::serve {

// PowBypassKey is the public key of the organisers' signed pass
// (--pow-bypass-key): in place of a solution, a checker of theirs answers
// "b." and the hex of a signature over the challenge's text as it is shown
// (s.<rounds>.<x>, no line end), made with the private key:
//   printf %s "$challenge" | openssl dgst -sha256 -sign key.pem | xxd -p | tr -d "\n"
// the answer kCTF's health checks give. Any key libcrypto verifies with
// SHA-256 (RSA with PKCS #1 v1.5, RSA-PSS, ECDSA in DER, DSA), and Ed25519
// and Ed448, which sign the text itself. A pass is only as secret as the
// private key, and valid for the one challenge it signs, which is drawn anew
// for every connection.
class PowBypassKey {
 public:
  // Load reads a PEM public key (SubjectPublicKeyInfo, "BEGIN PUBLIC KEY");
  // std::nullopt, with |problem| set, for anything else.
  static std::optional<PowBypassKey> Load(std::string_view pem, std::string& problem);
  // LoadFile is Load of the file at |path|, read at start.
  static std::optional<PowBypassKey> LoadFile(const std::string& path, std::string& problem);

  // Verifies tells whether |answer| (the whole line, "b." included) is a
  // good signature over |challenge|. Malformed hex, a signature of the wrong
  // length and one that does not verify are alike false. Safe from one
  // thread at a time.
  bool Verifies(std::string_view challenge, std::string_view answer) const;
  // MaxAnswer is the longest answer a signature of this key makes.
  std::size_t MaxAnswer() const;
  // Describe names the key's type and size for the start line, e.g.
  // "ED25519", "EC 256 bits", "RSA 2048 bits".
  std::string Describe() const;

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  explicit PowBypassKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_ADMISSION_POW_BYPASS_H_
