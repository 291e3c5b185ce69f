#include "fuzz/serve_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "serve/admission/proof_of_work.h"
#include "serve/mechanism/proxy_protocol.h"

namespace rcbc::fuzz {
namespace {

using serve::ProxyHeader;
using State = ProxyHeader::State;

// What feeding a ProxyHeader came to.
struct Outcome {
  State state = State::kNeedMore;
  std::size_t length = 0;  // bytes taken; the header's length once done
  std::string client = "none";
  std::string problem;
};

const char* Name(State state) {
  switch (state) {
    case State::kNeedMore: return "needs more";
    case State::kDone: return "done";
    case State::kBad: return "bad";
  }
  return "?";
}

std::string Describe(const Outcome& o) {
  return std::string(Name(o.state)) + ", " + std::to_string(o.length) + " bytes, client " + o.client +
         (o.problem.empty() ? "" : ", \"" + o.problem + "\"");
}

// An address and port, both in network order, as the parser gives them.
struct Address {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
};

Address Unpack(const sockaddr_storage& storage) {
  Address address;
  address.family = storage.ss_family;
  if (storage.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &storage, sizeof v4);
    std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
    address.port = v4.sin_port;
  } else if (storage.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &storage, sizeof v6);
    std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
    address.port = v6.sin6_port;
  }
  return address;
}

std::string Text(const Address& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(address.family, address.bytes.data(), host, sizeof host) == nullptr) return "";
  return host;
}

std::string ClientText(const ProxyHeader& header) {
  if (!header.client()) return "none";
  const Address address = Unpack(*header.client());
  const std::string host = Text(address);
  const std::string port = std::to_string(ntohs(address.port));
  if (address.family == AF_INET) return host + ":" + port;
  if (address.family == AF_INET6) return "[" + host + "]:" + port;
  return "family " + std::to_string(address.family);
}

// Offer gives |header| a copy of |piece| of its own, exactly sized, so
// that AddressSanitizer sees any read past it.
std::size_t Offer(ProxyHeader& header, std::span<const std::uint8_t> piece) {
  const std::vector<std::uint8_t> copy(piece.begin(), piece.end());
  return header.Offer(copy);
}

Outcome Finish(const ProxyHeader& header, std::size_t taken) {
  return {header.state(), header.state() == State::kBad ? 0 : taken, ClientText(header),
          header.problem()};
}

Outcome FeedSplit(std::span<const std::uint8_t> data, std::size_t at) {
  ProxyHeader header;
  std::size_t taken = Offer(header, data.first(at));
  if (header.state() == State::kNeedMore) taken += Offer(header, data.subspan(at));
  return Finish(header, taken);
}

// FeedBytewise also tells how many bytes it offered before the header
// ended, in |offered|.
Outcome FeedBytewise(std::span<const std::uint8_t> data, std::size_t& offered) {
  ProxyHeader header;
  std::size_t taken = 0;
  for (offered = 0; offered < data.size() && header.state() == State::kNeedMore; ++offered) {
    taken += Offer(header, data.subspan(offered, 1));
  }
  return Finish(header, taken);
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.state == b.state && a.length == b.length && a.client == b.client && a.problem == b.problem;
}

bool InV1Alphabet(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ':' ||
         c == ' ';
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t space = std::min(line.find(' ', at), line.size());
    fields.emplace_back(line.substr(at, space - at));
    at = space + 1;
  }
  return fields;
}

// CheckV1 reads a v1 header the parser took on its own terms: its alphabet,
// its end, and the client its fields name.
std::string CheckV1(std::span<const std::uint8_t> header, const ProxyHeader& parsed) {
  if (header.size() > ProxyHeader::kMaxV1) return "a v1 header longer than its limit";
  if (header.size() < 8 || header[header.size() - 2] != '\r' || header.back() != '\n') {
    return "a v1 header that does not end with CR LF";
  }
  const std::string_view line(reinterpret_cast<const char*>(header.data()), header.size() - 2);
  if (!std::all_of(line.begin() + 6, line.end(),
                   [](char c) { return InV1Alphabet(static_cast<std::uint8_t>(c)); })) {
    return "a v1 header with a byte outside its alphabet";
  }
  const std::vector<std::string> fields = Fields(line);
  if (fields[1] == "UNKNOWN") return parsed.client() ? "a client from a v1 UNKNOWN header" : "";
  if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6")) return "a v1 header out of its grammar";
  if (!parsed.client()) return "no client from a v1 TCP header";
  Address named;
  named.family = fields[1] == "TCP4" ? AF_INET : AF_INET6;
  if (inet_pton(named.family, fields[2].c_str(), named.bytes.data()) != 1) return "a v1 source that is no address";
  const Address client = Unpack(*parsed.client());
  if (client.family != named.family || client.bytes != named.bytes ||
      std::to_string(ntohs(client.port)) != fields[4]) {
    return "a v1 client other than its fields name";
  }
  return "";
}

std::string CheckV2(std::span<const std::uint8_t> header, const ProxyHeader& parsed) {
  if (header.size() < 16) return "a v2 header shorter than its fixed part";
  const std::size_t length = std::size_t{header[14]} << 8 | header[15];
  if (header.size() != 16 + length || header.size() > ProxyHeader::kMaxV2) {
    return "a v2 header of another length than it says";
  }
  if (header[12] >> 4 != 2) return "a v2 header of another version";
  const bool local = (header[12] & 0x0f) == 0;
  if (local != !parsed.client()) return "a v2 client that does not follow its command";
  if (local) return "";
  const Address client = Unpack(*parsed.client());
  const std::size_t addressBytes = client.family == AF_INET ? 4 : 16;
  const std::size_t portAt = 16 + 2 * addressBytes;
  if ((header[13] == 0x11) != (client.family == AF_INET) || (header[13] == 0x21) != (client.family == AF_INET6) ||
      !std::equal(client.bytes.begin(), client.bytes.begin() + static_cast<std::ptrdiff_t>(addressBytes),
                  header.begin() + 16) ||
      std::memcmp(&client.port, &header[portAt], 2) != 0) {
    return "a v2 client other than its address block names";
  }
  return "";
}

// CheckRoundTrip writes the client back as a v1 and a v2 header and reads
// both: the same address and port must come back.
std::string CheckRoundTrip(const ProxyHeader& parsed) {
  const Address client = Unpack(*parsed.client());
  if (client.family != AF_INET && client.family != AF_INET6) return "a client of neither family";
  const std::string host = Text(client);
  if (host.empty()) return "a client address inet_ntop cannot write";
  const bool v4 = client.family == AF_INET;
  const std::string port = std::to_string(ntohs(client.port));
  const std::string v1 = std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + host + " " + host + " " + port +
                         " " + port + "\r\n";
  std::vector<std::uint8_t> v2 = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,
                                  0x21, static_cast<std::uint8_t>(v4 ? 0x11 : 0x21), 0,
                                  static_cast<std::uint8_t>(v4 ? 12 : 36)};
  const std::size_t addressBytes = v4 ? 4 : 16;
  for (int twice = 0; twice < 2; ++twice) {
    v2.insert(v2.end(), client.bytes.begin(), client.bytes.begin() + static_cast<std::ptrdiff_t>(addressBytes));
  }
  for (int twice = 0; twice < 2; ++twice) {
    const auto* portBytes = reinterpret_cast<const std::uint8_t*>(&client.port);
    v2.insert(v2.end(), portBytes, portBytes + 2);
  }
  const std::string expected = ClientText(parsed);
  for (const std::vector<std::uint8_t>& again : {std::vector<std::uint8_t>(v1.begin(), v1.end()), v2}) {
    ProxyHeader reread;
    const std::size_t taken = reread.Offer(again);
    if (reread.state() != State::kDone || taken != again.size() || ClientText(reread) != expected) {
      return "client " + expected + " written back as a header reads as " + Describe(Finish(reread, taken));
    }
  }
  return "";
}

// Base64 decoded here, by the book: four characters to three bytes, up to
// two '=' at the end standing for bytes that are not part of the number.
std::optional<std::vector<std::uint8_t>> Base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      value = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      value = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '+' || c == '/') {
      value = c == '+' ? 62 : 63;
    } else if (c != '=' || i < text.size() - padding) {
      return std::nullopt;
    }
    bits = bits << 6 | value;
    if (i % 4 == 3) {
      for (int shift = 16; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
      bits = 0;
    }
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Solves tells, with its own arithmetic, whether |answer| ("s." and y)
// solves the challenge of |difficulty| rounds from x: d times y <- (y with
// its low bit flipped)^2 mod p must end at x or p - x, p = 2^1279 - 1.
bool Solves(std::string_view answer, std::uint32_t difficulty, const BIGNUM& x) {
  constexpr std::size_t kMaxAnswerBytes = (1280 / 24) * 3 + 3;  // a number below 2^1280, encoded
  if (!answer.starts_with("s.")) return false;
  const std::optional<std::vector<std::uint8_t>> bytes = Base64(answer.substr(2));
  if (!bytes || bytes->size() > kMaxAnswerBytes) return false;
  const serve::BnPtr y(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
  const serve::BnPtr p(BN_new());
  const serve::BnPtr one(BN_new());
  const serve::BnPtr other(BN_new());
  const std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (!y || !p || !one || !other || !ctx || BN_one(one.get()) != 1 || BN_lshift(p.get(), one.get(), 1279) != 1 ||
      BN_sub(p.get(), p.get(), one.get()) != 1 || BN_sub(other.get(), p.get(), &x) != 1) {
    return false;
  }
  for (std::uint32_t round = 0; round < difficulty; ++round) {
    const bool odd = BN_is_odd(y.get()) != 0;
    if ((odd ? BN_sub(y.get(), y.get(), one.get()) : BN_add(y.get(), y.get(), one.get())) != 1 ||
        BN_mod_mul(y.get(), y.get(), y.get(), p.get(), ctx.get()) != 1) {
      return false;
    }
  }
  return BN_cmp(y.get(), &x) == 0 || BN_cmp(y.get(), other.get()) == 0;
}

}  // namespace

std::string CheckProxyHeader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  ProxyHeader whole;
  const Outcome once = Finish(whole, Offer(whole, input));
  if (once.state == State::kNeedMore && once.length != size) return "took part of a header that needs more";
  if (once.state == State::kBad && once.problem.empty()) return "bad without a reason";
  if (once.state != State::kBad && !once.problem.empty()) return "a reason without being bad";
  // Past the largest header and one byte more, every header has ended.
  if (once.state == State::kNeedMore && size > ProxyHeader::kMaxV2) return "still needs more past the largest header";
  std::size_t offered = 0;
  if (const Outcome bytewise = FeedBytewise(input, offered); !Same(bytewise, once)) {
    return "a byte at a time: " + Describe(bytewise) + ", whole: " + Describe(once);
  }
  // Split at every position up to one past the byte that ended the header
  // (a split further on puts the same whole header in the first piece), and
  // after the last byte.
  std::vector<std::size_t> splits;
  for (std::size_t at = 0; at <= std::min(offered + 1, size); ++at) splits.push_back(at);
  if (splits.back() != size) splits.push_back(size);
  for (const std::size_t at : splits) {
    if (const Outcome split = FeedSplit(input, at); !Same(split, once)) {
      return "split at " + std::to_string(at) + ": " + Describe(split) + ", whole: " + Describe(once);
    }
  }
  const auto signature = serve::MatchProxySignature(input.first(std::min(size, serve::kMaxProxySignature)));
  if (size > 0 && signature == serve::ProxySignature::kNone && once.state != State::kBad) {
    return "no signature, yet not bad: " + Describe(once);
  }
  if (once.state != State::kDone) return "";
  if (signature != serve::ProxySignature::kWhole) return "a header without a whole signature";
  const std::span<const std::uint8_t> header = input.first(once.length);
  std::string problem = header[0] == 'P' ? CheckV1(header, whole) : CheckV2(header, whole);
  if (problem.empty() && whole.client()) problem = CheckRoundTrip(whole);
  return problem.empty() ? "" : problem + ": " + Describe(once);
}

std::string CheckPowAnswer(const std::uint8_t* data, std::size_t size) {
  const std::size_t maxBytes = size > 0 ? data[0] : 0;
  const std::uint32_t difficulty = 1 + (size > 1 ? data[1] % 4U : 0U);
  const std::string_view text =
      size > 2 ? std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string_view();

  const serve::BnPtr decoded = serve::DecodePowNumber(text, maxBytes);
  const std::optional<std::vector<std::uint8_t>> expected = Base64(text);
  const bool fits = expected && expected->size() <= maxBytes;
  if ((decoded != nullptr) != fits) {
    return decoded ? "decoded what is no number of at most " + std::to_string(maxBytes) + " bytes"
                   : "refused a number of " + std::to_string(expected ? expected->size() : 0) + " bytes";
  }
  if (decoded) {
    const serve::BnPtr reference(BN_bin2bn(expected->data(), static_cast<int>(expected->size()), nullptr));
    if (!reference || BN_cmp(decoded.get(), reference.get()) != 0) return "decoded another number";
    if (static_cast<std::size_t>(BN_num_bytes(decoded.get())) > maxBytes) return "a number past its limit";
    const std::string encoded = serve::EncodePowNumber(*decoded);
    if (encoded.empty() || encoded.find('=') != std::string::npos) return "an encoding that is not canonical";
    const serve::BnPtr again = serve::DecodePowNumber(encoded, encoded.size() / 4 * 3);
    if (!again || BN_cmp(again.get(), decoded.get()) != 0) return "re-encoded as " + encoded + ", read back otherwise";
  }

  BIGNUM* x = nullptr;
  if (BN_hex2bn(&x, std::string(kPowX).c_str()) == 0) return "";
  const serve::BnPtr owned(x);
  const std::optional<serve::PowChallenge> challenge = serve::PowChallenge::FromParts(difficulty, *owned);
  if (!challenge) return "no challenge made";
  for (const std::string& answer : {std::string(text), "s." + std::string(text)}) {
    if (challenge->Accepts(answer) != Solves(answer, difficulty, *owned)) {
      return "Accepts says " + std::string(challenge->Accepts(answer) ? "yes" : "no") + " to \"" + answer +
             "\" at difficulty " + std::to_string(difficulty);
    }
  }
  return "";
}

}  // namespace rcbc::fuzz
