/*
 * Decides whether a peer's address lies in a configured list of ranges, and takes a PROXY protocol
 * header, v1 text or v2 binary, off the front of a byte stream. Addresses are compared in one
 * 16-byte form, so a single prefix test serves IPv4 and IPv6. Header bytes gather in header_ while
 * the state is kNeedMore; once complete, Offer passes them to the v1 or v2 parser, which ends in
 * kDone or, through Bad, in kBad. Offer takes nothing more after either.
 */
#include "serve/mechanism/proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace rcbc::serve {
namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// With kMaxProxySignature bytes in hand MatchProxySignature can no longer answer kPartial, as
// neither signature is longer.
static_assert(kV2Signature.size() == kMaxProxySignature && kV1Signature.size() < kMaxProxySignature);

// Mapped gives an address as 16 bytes, IPv4 as ::ffff:a.b.c.d.
std::optional<std::array<std::uint8_t, 16>> Mapped(const sockaddr_storage& address) {
  std::array<std::uint8_t, 16> bytes{};
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(&bytes[12], &v4.sin_addr, 4);
    return bytes;
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return bytes;
  }
  return std::nullopt;
}

// Compares the leading |bits| bits, at most 128: whole bytes first, then the rest under a mask.
// For 108 bits that is 13 bytes and the top 4 bits of the next, mask 0xf0.
bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                   unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  // Also keeps 128 bits from reading a 17th byte.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Accepts plain decimal digits only: no sign, no blank, no leading zero ("0" passes, "08" does
// not), nothing after the number. |value| may have been changed even when the answer is false.
bool ParseNumber(std::string_view text, unsigned max, unsigned& value) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// Endpoint makes the address of |family| (AF_INET or AF_INET6) from its
// bytes and a port in network order.
sockaddr_storage Endpoint(int family, const std::uint8_t* address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, address, 4);
    v4.sin_port = port;
    std::memcpy(&storage, &v4, sizeof v4);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, address, 16);
    v6.sin6_port = port;
    std::memcpy(&storage, &v6, sizeof v6);
  }
  return storage;
}

// InV1Alphabet tells whether |c| may stand after a v1 header's "PROXY ":
// what its protocol names, addresses and ports are written with, the space
// between fields, and the CR LF that ends it.
bool InV1Alphabet(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ':' || c == ' ' || c == '\r' || c == '\n';
}

// ByteText names a byte for the log: itself if printable, else its code.
std::string ByteText(std::uint8_t c) {
  char text[8];
  // Starts above 0x20, so a space is shown by its code instead of as a blank between quotes.
  if (c >= 0x21 && c < 0x7f) {
    (void)std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    (void)std::snprintf(text, sizeof text, "0x%02x", c);
  }
  return text;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::Parse(std::string_view list, std::string& problem) {
  TrustedProxies proxies;
  // The <= lets an empty list, or the end of one after a trailing comma, yield an empty entry,
  // which is then refused as no address.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view entry = list.substr(start, comma - start);
    start = comma + 1;
    const std::size_t slash = entry.find('/');
    const std::string host(entry.substr(0, slash));
    Range range;
    unsigned prefix = 0;
    std::array<std::uint8_t, 4> v4{};
    bool ok = true;
    if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
      range.bytes[10] = range.bytes[11] = 0xff;
      std::memcpy(&range.bytes[12], v4.data(), 4);
      ok = slash == std::string_view::npos || ParseNumber(entry.substr(slash + 1), 32, prefix);
      // An IPv4 address fills the last 4 of the 16 bytes, so its prefix counts from bit 96: /8
      // becomes 104, and /0 becomes 96, which still covers IPv4 alone. Without a slash all 128
      // bits must match.
      range.prefix = slash == std::string_view::npos ? 128 : 96 + prefix;
    } else if (inet_pton(AF_INET6, host.c_str(), range.bytes.data()) == 1) {
      ok = slash == std::string_view::npos || ParseNumber(entry.substr(slash + 1), 128, prefix);
      range.prefix = slash == std::string_view::npos ? 128 : prefix;
    } else {
      ok = false;
    }
    if (!ok) {
      problem = "--proxy-from: \"" + std::string(entry) +
                "\" is not an IPv4 or IPv6 address or CIDR range (such as 10.0.0.0/8)";
      return std::nullopt;
    }
    // Host bits are kept as given; they do no harm, since PrefixMatches ignores what lies beyond
    // the prefix on both sides.
    proxies.ranges_.push_back(range);
  }
  return proxies;
}

// An IPv4 peer seen through an IPv6 socket as ::ffff:a.b.c.d matches IPv4 ranges too. A peer of
// another address family matches none.
bool TrustedProxies::Contains(const sockaddr_storage& peer) const {
  const std::optional<std::array<std::uint8_t, 16>> address = Mapped(peer);
  if (!address) return false;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
    return PrefixMatches(*address, range.bytes, range.prefix);
  });
}

// Bytes beyond a signature are ignored: "PRO" is kPartial, "PROXY T" is kWhole, and no bytes at
// all are kNone.
ProxySignature MatchProxySignature(std::span<const std::uint8_t> first) {
  const auto match = [&](std::span<const std::uint8_t> signature) {
    const std::size_t common = std::min(first.size(), signature.size());
    if (common == 0 || !std::ranges::equal(first.first(common), signature.first(common))) {
      return ProxySignature::kNone;
    }
    return common == signature.size() ? ProxySignature::kWhole : ProxySignature::kPartial;
  };
  const std::span<const std::uint8_t> v1(reinterpret_cast<const std::uint8_t*>(kV1Signature.data()),
                                         kV1Signature.size());
  // The two signatures differ in their first byte: at most one can match.
  const ProxySignature asV1 = match(v1);
  return asV1 != ProxySignature::kNone ? asV1 : match(kV2Signature);
}

void ProxyHeader::Bad(std::string problem) {
  state_ = State::kBad;
  problem_ = std::move(problem);
}

// Goes one byte at a time so as to stop exactly at the header's last byte: the count returned
// tells the caller where the data after it begins. A header may arrive split over any number of
// calls, as all progress is kept in members.
std::size_t ProxyHeader::Offer(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (state_ == State::kNeedMore && taken < data.size()) {
    header_.push_back(data[taken++]);
    const std::size_t n = header_.size();
    const std::uint8_t last = header_.back();
    // Which version, as soon as the first bytes tell.
    if (n <= kV1Signature.size())
      maybeV1_ = maybeV1_ && last == static_cast<std::uint8_t>(kV1Signature[n - 1]);
    if (n <= kV2Signature.size()) maybeV2_ = maybeV2_ && last == kV2Signature[n - 1];
    const bool v1 = maybeV1_;
    const bool v2 = maybeV2_;
    // Past the signatures one flag is still true, or the header would have been refused here
    // already.
    if (n <= kV2Signature.size() && !v1 && !v2) {
      Bad("no PROXY protocol header");
    } else if (v1 && n > kV1Signature.size()) {
      // The checks look only at the newest byte and the one before, so each byte is judged as it
      // arrives. At the first of them, n is 7 and the one before is the signature's space.
      if (header_[n - 2] == '\r' && last != '\n') {
        Bad("a v1 header with CR not followed by LF");
      } else if (!InV1Alphabet(last)) {
        Bad("a v1 header with a byte outside its grammar (" + ByteText(last) + ")");
      } else if (last == '\n') {
        if (header_[n - 2] != '\r') {
          Bad("a v1 header must end with CR LF");
        } else {
          ParseV1();
        }
      } else if (n >= kMaxV1) {
        // LF is tested earlier in the chain, so a header whose LF lands exactly on the limit is
        // still parsed.
        Bad("a v1 header longer than 107 bytes");
      }
    } else if (v2 && n >= 16) {
      // The length is big-endian and counts what follows the 16 fixed bytes: 0x00 0x0c means 12,
      // so 28 in all. One too large is refused before its body is gathered.
      const std::size_t length = static_cast<std::size_t>(header_[14]) << 8 | header_[15];
      if (16 + length > kMaxV2) {
        Bad("a v2 header of " + std::to_string(16 + length) + " bytes, beyond " +
            std::to_string(kMaxV2));
      } else if (n == 16 + length) {
        ParseV2();
      }
    }
  }
  return state_ == State::kBad ? 0 : taken;
}

// Relies on Offer having seen the signature and the closing CR LF, which is cut off here. Two
// spaces in a row make an empty field, which upsets the count of six.
void ProxyHeader::ParseV1() {
  // "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n"
  const std::string_view line(reinterpret_cast<const char*>(header_.data()), header_.size() - 2);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t space = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  // Whatever follows UNKNOWN is ignored, and client_ is not set.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") {
    state_ = State::kDone;  // the balancer's own connection
    return;
  }
  const bool tcp4 = fields.size() == 6 && fields[1] == "TCP4";
  const bool tcp6 = fields.size() == 6 && fields[1] == "TCP6";
  if (!tcp4 && !tcp6) {
    Bad("a v1 header that is not PROXY TCP4, TCP6 or UNKNOWN with its four fields");
    return;
  }
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  unsigned sourcePort = 0;
  unsigned destinationPort = 0;
  const int family = tcp4 ? AF_INET : AF_INET6;
  // The destination must be well formed too, though only the source is kept. inet_pton needs a
  // terminated string, hence the copies.
  if (inet_pton(family, std::string(fields[2]).c_str(), source.data()) != 1 ||
      inet_pton(family, std::string(fields[3]).c_str(), destination.data()) != 1 ||
      !ParseNumber(fields[4], 65535, sourcePort) ||
      !ParseNumber(fields[5], 65535, destinationPort)) {
    Bad("a v1 header with a malformed address or port");
    return;
  }
  const auto port = htons(static_cast<std::uint16_t>(sourcePort));
  client_ = Endpoint(family, source.data(), port);
  state_ = State::kDone;
}

// Runs once header_ holds the 16 fixed bytes and the full announced length, so |length| bounds
// what may be read from |addresses|.
void ProxyHeader::ParseV2() {
  const std::uint8_t versionCommand = header_[12];
  const std::uint8_t familyProtocol = header_[13];
  const std::size_t length = header_.size() - 16;
  const std::uint8_t* addresses = header_.data() + 16;
  // The high four bits are the version, the low four the command: 0x21 is version 2, command 1.
  if (versionCommand >> 4 != 2) {
    Bad("a v2 header of version " + std::to_string(versionCommand >> 4));
    return;
  }
  const unsigned command = versionCommand & 0x0f;
  // Decided before family and length are looked at, so any are accepted with it.
  if (command == 0) {
    state_ = State::kDone;  // LOCAL: the balancer's own connection
    return;
  }
  if (command != 1) {
    Bad("a v2 header with the unknown command " + std::to_string(command));
    return;
  }
  std::uint16_t port = 0;
  // Source and destination address, 4 bytes each, come before the two ports: 12 bytes, source port
  // at 8. For IPv6 it is 36 and 32. Further bytes are allowed and ignored. The port is already in
  // network order, so it is copied unconverted.
  if (familyProtocol == 0x11 && length >= 12) {  // TCP over IPv4
    std::memcpy(&port, addresses + 8, 2);
    client_ = Endpoint(AF_INET, addresses, port);
  } else if (familyProtocol == 0x21 && length >= 36) {  // TCP over IPv6
    std::memcpy(&port, addresses + 32, 2);
    client_ = Endpoint(AF_INET6, addresses, port);
  } else {
    char code[3];
    (void)std::snprintf(code, sizeof code, "%02x", familyProtocol);
    Bad("a v2 header for family and protocol 0x" + std::string(code) +
        " (only TCP over IPv4 or IPv6 is served), or too short for its addresses");
    return;
  }
  state_ = State::kDone;
}

}  // namespace rcbc::serve
