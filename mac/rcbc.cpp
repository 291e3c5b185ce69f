#include "mac/rcbc.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mac/random.h"
#include "mac/rcbc_internal.h"

namespace rcbc {
namespace {

constexpr std::size_t kChunkSize = 8192;  // Bytes handed to libcrypto per call.

}  // namespace

namespace internal {

std::optional<RCBC> MakeRCBC(const Block& key) {
  // The service reads no files, libcrypto's configuration file included. It
  // holds one key for its whole life, and the kernel reclaims everything at
  // exit, so libcrypto's own clean-up at exit would only slow every run down.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    return std::nullopt;
  }
  RCBC rcbc;
  rcbc.key = key;
  rcbc.cipher.reset(EVP_CIPHER_CTX_new());
  if (rcbc.cipher == nullptr) return std::nullopt;
  const Block zeroIv{};
  if (EVP_EncryptInit_ex(rcbc.cipher.get(), EVP_camellia_128_cbc(), nullptr,
                         rcbc.key.data(), zeroIv.data()) != 1 ||
      // CBC encryption pads by default, which would add a block of its own.
      EVP_CIPHER_CTX_set_padding(rcbc.cipher.get(), 0) != 1) {
    return std::nullopt;
  }
  return rcbc;
}

}  // namespace internal

RCBC::~RCBC() { OPENSSL_cleanse(key.data(), key.size()); }

std::optional<RCBC> NewRCBC() {
  Block key{};
  if (!FillRandom(key)) return std::nullopt;
  std::optional<RCBC> rcbc = internal::MakeRCBC(key);
  OPENSSL_cleanse(key.data(), key.size());
  return rcbc;
}

MacStream RCBC::StartMAC() const {
  CipherCtxPtr copy(EVP_CIPHER_CTX_new());
  if (copy != nullptr && (cipher == nullptr || EVP_CIPHER_CTX_copy(copy.get(), cipher.get()) != 1)) {
    copy.reset();
  }
  return MacStream(std::move(copy));
}

std::optional<MacValue> RCBC::GenerateMAC(std::span<const std::uint8_t> message,
                                          std::size_t blockSize) const {
  if (blockSize != kBlockSize) return std::nullopt;
  MacStream stream = StartMAC();
  stream.Update(message);
  return stream.Finish();
}

void MacStream::ChainBlocks(const std::uint8_t* data, std::size_t length) {
  std::uint8_t out[kChunkSize];
  while (ok_ && length > 0) {
    const std::size_t n = std::min(length, kChunkSize);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out, &written, data, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      ok_ = false;
      return;
    }
    std::memcpy(last_.data(), out + n - kBlockSize, kBlockSize);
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
  if (!ok_) return std::nullopt;
  return Convert(last_, fullFinalBlock);
}

}  // namespace rcbc
