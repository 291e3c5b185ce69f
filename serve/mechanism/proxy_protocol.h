#ifndef RCBC_SERVE_MECHANISM_PROXY_PROTOCOL_H_
#define RCBC_SERVE_MECHANISM_PROXY_PROTOCOL_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rcbc::serve {

// TrustedProxies are the balancers whose PROXY protocol headers the front
// believes: addresses and CIDR ranges, IPv4 or IPv6.
class TrustedProxies {
 public:
  // Parse reads a comma-separated list such as "10.0.0.0/8,fd00::/8,192.0.2.7";
  // std::nullopt, with |problem| naming the bad entry, on any error.
  static std::optional<TrustedProxies> Parse(std::string_view list, std::string& problem);

  bool Contains(const sockaddr_storage& peer) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
    unsigned prefix = 128;                 // of the 128 bits
  };
  std::vector<Range> ranges_;
};

// ProxyHeader reads a PROXY protocol header, version 1 (text) or 2
// (binary), from the first bytes of a connection. It is fed what has
// arrived and takes only the header's own bytes, so that what follows stays
// for the game.
//
// A v1 header is one line of at most 107 bytes:
//   "PROXY" SP ("TCP4" | "TCP6") SP source SP destination SP sport SP dport CRLF
//   "PROXY" SP "UNKNOWN" [anything in the same alphabet] CRLF
// The addresses are written as inet_pton(3) reads them (dotted quad; IPv6
// without a zone), the ports as decimal numbers of at most 65535 with no
// leading zero, fields apart by one space. After "PROXY " only letters,
// digits, '.', ':' and single spaces may come, and CR only right before the
// LF: a NUL or any other byte makes the header bad as soon as it arrives.
class ProxyHeader {
 public:
  enum class State { kNeedMore, kDone, kBad };

  // Offer gives it the bytes that have arrived and not been taken yet; it
  // returns how many of them belong to the header (all of them while it needs
  // more, those up to the header's end once done, none once bad).
  std::size_t Offer(std::span<const std::uint8_t> data);

  State state() const { return state_; }
  // Why the header is bad, for the log.
  const std::string& problem() const { return problem_; }
  // The client's address once done; std::nullopt for a header that carries
  // none (v1 UNKNOWN, v2 LOCAL: the balancer's own connection, such as its
  // health check), which counts as coming from the balancer itself.
  const std::optional<sockaddr_storage>& client() const { return client_; }

  // The largest header accepted: v1's limit, and for v2 room for the
  // addresses and the usual TLVs of cloud balancers.
  static constexpr std::size_t kMaxV1 = 107;
  static constexpr std::size_t kMaxV2 = 16 + 1024;

 private:
  void Bad(std::string problem);
  void ParseV1();
  void ParseV2();

  State state_ = State::kNeedMore;
  bool maybeV1_ = true;  // the bytes so far agree with the v1 signature
  bool maybeV2_ = true;  // ... with the v2 signature
  std::vector<std::uint8_t> header_;
  std::string problem_;
  std::optional<sockaddr_storage> client_;
};

// How a connection's first bytes stand to the PROXY protocol's signatures.
enum class ProxySignature {
  kNone,     // they begin with neither signature, nor could they
  kPartial,  // too few yet: they are a proper prefix of one signature
  kWhole,    // they begin with a whole signature of either version
};
// The longest signature (v2's); v1's, "PROXY ", is 6 bytes.
inline constexpr std::size_t kMaxProxySignature = 12;

// MatchProxySignature tells how |first|, a connection's first bytes, stand
// to the signatures of both versions.
ProxySignature MatchProxySignature(std::span<const std::uint8_t> first);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_MECHANISM_PROXY_PROTOCOL_H_
