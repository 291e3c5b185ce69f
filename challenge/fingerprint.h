#ifndef RCBC_CHALLENGE_FINGERPRINT_H_
#define RCBC_CHALLENGE_FINGERPRINT_H_

#include <openssl/aes.h>
#include <openssl/modes.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace rcbc {

// Fingerprint identifies a message by its length and a 128-bit universal
// hash of its bytes, so that a message of any size can be recognised again in
// constant memory.
//
// The hash is GMAC (GHASH under AES-128-GCM) with a key and nonce drawn at
// random for each process. For two different messages of the same length L
// bytes, the chance that their hashes agree is at most (L / 16 + 2) / 2^128
// over the key, beyond whatever separates AES from a random function: GHASH
// evaluates a polynomial of that degree in the hash key, and two different
// messages give different polynomials, with at most that many common roots.
// At the largest message (2^29 bytes) that is below 2^-102. The bound holds
// against any player because nothing about the key ever leaves the process:
// no hash is shown, and the one bit a hash comparison decides (a replay or
// not) is shown once, at the end of the game, after which the key is gone.
struct Fingerprint {
  std::uint64_t length = 0;
  std::array<std::uint8_t, 16> digest{};

  bool operator==(const Fingerprint&) const = default;
};

// FingerprintKey is one process's hash key; all its streams share it.
class FingerprintKey {
 public:
  // Generate draws a fresh key and nonce from the kernel, or gives
  // std::nullopt if it cannot. It draws randomness, so it belongs before the
  // process confines itself.
  static std::optional<FingerprintKey> Generate();

 private:
  friend class FingerprintStream;
  struct Secret {
    AES_KEY schedule;
    std::array<std::uint8_t, 12> nonce;
  };
  struct SecretDeleter {
    void operator()(Secret* secret) const;
  };
  explicit FingerprintKey(std::unique_ptr<Secret, SecretDeleter> secret)
      : secret_(std::move(secret)) {}
  // On the heap, so that it stays where streams found it when the key moves.
  std::unique_ptr<Secret, SecretDeleter> secret_;
};

// FingerprintStream computes the Fingerprint of a message fed in pieces. It
// must not outlive the key it was made with.
class FingerprintStream {
 public:
  explicit FingerprintStream(const FingerprintKey& key);

  void Update(std::span<const std::uint8_t> data);

  // Finish returns the fingerprint, or std::nullopt if libcrypto failed at
  // any point. The stream must not be used afterwards.
  std::optional<Fingerprint> Finish();

 private:
  struct Deleter {
    void operator()(GCM128_CONTEXT* ctx) const { CRYPTO_gcm128_release(ctx); }
  };
  std::unique_ptr<GCM128_CONTEXT, Deleter> ctx_;
  bool ok_;
  std::uint64_t length_ = 0;
};

}  // namespace rcbc

#endif  // RCBC_CHALLENGE_FINGERPRINT_H_
