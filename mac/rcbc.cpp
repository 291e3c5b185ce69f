// The low-level Camellia interface is deprecated in OpenSSL 3 in favour of
// EVP, but it is still there, runs the same assembly, and needs none of the
// provider set-up that makes EVP slow to start (see RCBC::schedule).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "mac/rcbc.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "mac/random.h"
#include "mac/rcbc_internal.h"

namespace rcbc {
namespace {

constexpr std::size_t kChunkSize = 8192;  // Bytes handed to libcrypto per call.
constexpr int kKeyBits = 128;

}  // namespace

namespace internal {

std::optional<RCBC> MakeRCBC(const Block& key) {
  RCBC rcbc;
  if (Camellia_set_key(key.data(), kKeyBits, &rcbc.schedule) != 0) return std::nullopt;
  return rcbc;
}

}  // namespace internal

RCBC::~RCBC() { OPENSSL_cleanse(&schedule, sizeof schedule); }

std::optional<RCBC> NewRCBC() {
  Block key{};
  if (!FillRandom(key)) return std::nullopt;
  std::optional<RCBC> rcbc = internal::MakeRCBC(key);
  OPENSSL_cleanse(key.data(), key.size());
  return rcbc;
}

MacStream RCBC::StartMAC() const { return MacStream(schedule); }

std::optional<MacValue> RCBC::GenerateMAC(std::span<const std::uint8_t> message,
                                          std::size_t blockSize) const {
  if (blockSize != kBlockSize) return std::nullopt;
  MacStream stream = StartMAC();
  stream.Update(message);
  return stream.Finish();
}

MacStream::~MacStream() { OPENSSL_cleanse(&schedule_, sizeof schedule_); }

void MacStream::ChainBlocks(const std::uint8_t* data, std::size_t length) {
  // CBC-MAC keeps only the chaining value, which libcrypto leaves in last_;
  // the cipher text itself is thrown away.
  std::uint8_t out[kChunkSize];
  while (length > 0) {
    const std::size_t n = std::min(length, kChunkSize);
    Camellia_cbc_encrypt(data, out, n, &schedule_, last_.data(), CAMELLIA_ENCRYPT);
    data += n;
    length -= n;
  }
}

void MacStream::Update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (pendingLength_ == kBlockSize) {
      // More data follows, so the held block is not the final one.
      ChainBlocks(pending_.data(), kBlockSize);
      pendingLength_ = 0;
    }
    if (pendingLength_ > 0) {
      const std::size_t n = std::min(kBlockSize - pendingLength_, data.size());
      std::memcpy(pending_.data() + pendingLength_, data.data(), n);
      pendingLength_ += n;
      data = data.subspan(n);
      continue;
    }
    // Chain every whole block that is surely not the last, and hold back the
    // final 1 to 16 bytes.
    const std::size_t direct = (data.size() - 1) / kBlockSize * kBlockSize;
    ChainBlocks(data.data(), direct);
    data = data.subspan(direct);
    std::memcpy(pending_.data(), data.data(), data.size());
    pendingLength_ = data.size();
    data = {};
  }
}

std::optional<MacValue> MacStream::Finish() {
  const bool fullFinalBlock = pendingLength_ == kBlockSize;
  if (!fullFinalBlock) {
    // PKCS #7: p bytes of value p, 1 <= p <= 16; only short blocks get it.
    const auto pad = static_cast<std::uint8_t>(kBlockSize - pendingLength_);
    std::memset(pending_.data() + pendingLength_, pad, pad);
  }
  ChainBlocks(pending_.data(), kBlockSize);
  pendingLength_ = 0;
  return Convert(last_, fullFinalBlock);
}

}  // namespace rcbc
