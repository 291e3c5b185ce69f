#ifndef RCBC_MAC_RCBC_H_
#define RCBC_MAC_RCBC_H_

// RCBC: a CBC-MAC over Camellia-128 with a length-dependent truncation.
//
// The message is split into 16-byte blocks and chained through Camellia from
// an all-zero chaining value. A final block of exactly 16 bytes is chained as
// it is and the first 63 bits of the last chaining value are kept; a shorter
// final block is padded to 16 bytes with PKCS #7 (p bytes of value p) before
// it is chained, and the last 63 bits are kept. Either way the MAC is those 63
// bits behind a zero bit: eight bytes, top bit clear (see Convert).
//
// Security scope, stated plainly because it is the point of the service: this
// construction is deliberately weak. Plain CBC-MAC is only sound for messages
// of one fixed length, and RCBC mixes lengths; padding only short blocks makes
// the two truncations expose the two halves of one and the same cipher block,
// and 63-bit tags leave just two unknown bits of it. A player with three MACs
// can forge a fourth. Do not reuse RCBC anywhere a real MAC is needed, and do
// not "fix" it here: the challenge depends on exactly this weakness.

#include <openssl/camellia.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "mac/convert.h"

namespace rcbc {

class MacStream;

// RCBC holds the run's Camellia-128 key schedule. It never leaves the object
// (streams take a copy of it) and is wiped when the object goes away.
struct RCBC {
  RCBC() = default;
  RCBC(RCBC&&) noexcept = default;
  RCBC& operator=(RCBC&&) noexcept = default;
  RCBC(const RCBC&) = delete;
  RCBC& operator=(const RCBC&) = delete;
  ~RCBC();

  // GenerateMAC returns the MAC of |message|. |blockSize| must be kBlockSize,
  // the cipher's block size; any other value gives std::nullopt. The same
  // message always gets the same MAC from one object.
  //
  // An empty message has no final block to chain; it is treated as a short
  // final block of length zero, so its MAC is the last 63 bits of the
  // encryption of one block of sixteen bytes 0x10.
  std::optional<MacValue> GenerateMAC(std::span<const std::uint8_t> message,
                                      std::size_t blockSize) const;

  // StartMAC begins an incremental computation that gives the same MAC as
  // GenerateMAC for the concatenation of everything fed to it. Several may
  // run at once; each has its own copy of the cipher state.
  MacStream StartMAC() const;

  // libcrypto's own Camellia (its assembly where it has one), reached
  // through the low-level interface: the EVP interface would first set up
  // libcrypto's providers and look the cipher up, which costs about as much
  // time as all the rest of a run's start-up.
  CAMELLIA_KEY schedule{};
};

// NewRCBC draws a fresh 16-byte key from the kernel's random source and sets
// up the cipher with it. It returns std::nullopt if either step fails.
std::optional<RCBC> NewRCBC();

// MacStream computes an RCBC MAC over a message that arrives in pieces, in
// constant memory.
class MacStream {
 public:
  // Update feeds the next bytes of the message.
  void Update(std::span<const std::uint8_t> data);

  // Finish returns the MAC of all bytes fed so far. The stream must not be
  // used afterwards.
  std::optional<MacValue> Finish();

  MacStream(MacStream&&) noexcept = default;
  MacStream& operator=(MacStream&&) noexcept = default;
  MacStream(const MacStream&) = delete;
  MacStream& operator=(const MacStream&) = delete;
  ~MacStream();

 private:
  friend struct RCBC;
  explicit MacStream(const CAMELLIA_KEY& schedule) : schedule_(schedule) {}

  // ChainBlocks runs whole blocks through CBC and keeps the last cipher block.
  void ChainBlocks(const std::uint8_t* data, std::size_t length);

  CAMELLIA_KEY schedule_;
  Block last_{};  // The most recent chaining value.
  // A full block is held back here until more data shows it is not the last
  // one: the final block is the one treated specially.
  Block pending_{};
  std::size_t pendingLength_ = 0;
};

}  // namespace rcbc

#endif  // RCBC_MAC_RCBC_H_
