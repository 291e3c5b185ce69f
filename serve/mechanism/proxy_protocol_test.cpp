/*
 * Checks the PROXY protocol reader, the signature matcher and the balancer list against tables of
 * literal inputs. Small builders turn text, literals with embedded NULs and v2 fields into byte
 * vectors, and ClientText turns a parsed address back into text, so that a row can state its
 * expectation as a string. Well-formed headers are offered whole and byte by byte, with other
 * bytes behind them, and the count taken must equal the header's length. Malformed ones must take
 * nothing, end in kBad and leave a problem text.
 */
#include "serve/mechanism/proxy_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace rcbc::serve {
namespace {

// A plain literal converts to a string_view that ends at its first NUL, so input holding one must
// come through Literal or carry an explicit length.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Bytes of a literal that holds a NUL, all of them but its terminating one.
template <std::size_t N>
std::vector<std::uint8_t> Literal(const char (&text)[N]) {
  // N counts the terminating NUL too: "PROXY UNKNOWN\0\r\n" has N = 17 and gives 16 bytes.
  return Bytes(std::string_view(text, N - 1));
}

// The length is spelled out because the fifth byte is a NUL; without it the view would stop after
// four bytes.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Puts 16 fixed bytes before |addresses|: the signature, command, family and a two-byte length.
// The length always matches what follows, so an address block that is too short is declared as
// such and does not look like a header still arriving.
std::vector<std::uint8_t> V2(std::uint8_t command, std::uint8_t family,
                             const std::string& addresses) {
  std::string header(kV2Signature);
  header += static_cast<char>(command);
  header += static_cast<char>(family);
  // High byte first, as the protocol sends it: 2000 bytes become 0x07 0xd0.
  header += static_cast<char>(addresses.size() >> 8);
  header += static_cast<char>(addresses.size() & 0xff);
  return Bytes(header + addresses);
}

// Gives "none" whenever no client is set, which is also so before a header is done; callers check
// the state for that. Any family other than AF_INET is read as IPv6.
std::string ClientText(const ProxyHeader& header) {
  if (!header.client()) return "none";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr_storage& client = *header.client();
  if (client.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &client, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  sockaddr_in6 v6{};
  std::memcpy(&v6, &client, sizeof v6);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  // The brackets keep the port apart from the address's own colons.
  return std::string("[").append(text).append("]:") + std::to_string(ntohs(v6.sin6_port));
}

TEST(ProxyHeaderTest, WellFormedHeadersGiveTheClientAndLeaveTheGamesBytes) {
  const std::string v4Addresses("\xc0\x00\x02\x07\x0a\x00\x00\x01\x30\x39\x05\x39", 12);
  // Two 16-byte addresses and two ports. Bytes 0 to 3 and 15 make the source 2001:db8::5, bytes 32
  // and 33 its port 0x01bb = 443; the destination stays zero.
  std::string v6Addresses(36, '\0');
  v6Addresses[0] = '\x20';
  v6Addresses[1] = '\x01';
  v6Addresses[2] = '\x0d';
  v6Addresses[3] = '\xb8';
  v6Addresses[15] = '\x05';
  v6Addresses[32] = '\x01';
  v6Addresses[33] = '\xbb';
  // The TLV row adds type 0x04, length 3 and "abc" to the 12 address bytes, so the declared length
  // is 18 and all of it must be taken, though the client comes from the first 12.
  const struct {
    std::vector<std::uint8_t> header;
    std::string client;
  } cases[] = {
      {Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 12345 1337\r\n"), "192.0.2.7:12345"},
      {Bytes("PROXY TCP6 2001:db8::5 fd00::1 443 1337\r\n"), "[2001:db8::5]:443"},
      {Bytes("PROXY UNKNOWN\r\n"), "none"},
      // The boundaries: the largest v1 header (107 bytes), the extreme ports
      // and addresses, hex digits of either case.
      {Bytes("PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"), "none"},
      {Bytes("PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n"), "255.255.255.255:65535"},
      {Bytes("PROXY TCP4 0.0.0.0 1.2.3.4 0 1\r\n"), "0.0.0.0:0"},
      {Bytes("PROXY TCP6 FFFF:ffff:FFFF:ffff:FFFF:ffff:FFFF:fffe ::1 1 2\r\n"),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]:1"},
      {Bytes("PROXY TCP6 ::ffff:198.51.100.9 ::1 9 9\r\n"), "[::ffff:198.51.100.9]:9"},
      {V2(0x21, 0x11, v4Addresses), "192.0.2.7:12345"},
      {V2(0x21, 0x21, v6Addresses), "[2001:db8::5]:443"},
      {V2(0x21, 0x11, v4Addresses + std::string("\x04\x00\x03" "abc", 6)), "192.0.2.7:12345"},  // a TLV
      {V2(0x20, 0x00, ""), "none"},  // LOCAL: the balancer's own check
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> stream = c.header;
    const std::string game = "2 546f767269\n";
    stream.insert(stream.end(), game.begin(), game.end());
    // Whole, and a byte at a time: it takes the header and not a byte more.
    ProxyHeader whole;
    EXPECT_EQ(whole.Offer(stream), c.header.size());
    // Fatal, unlike the other checks here: without a finished header the client comparison would
    // say nothing.
    ASSERT_EQ(whole.state(), ProxyHeader::State::kDone) << whole.problem();
    EXPECT_EQ(ClientText(whole), c.client);
    ProxyHeader bytewise;
    std::size_t taken = 0;
    // Stops once the state leaves kNeedMore, so the game's bytes are not offered after a finished
    // header. Stopping too early or too late shows in the sum of bytes taken.
    for (std::size_t i = 0; i < stream.size() && bytewise.state() == ProxyHeader::State::kNeedMore; ++i) {
      taken += bytewise.Offer(std::span(stream).subspan(i, 1));
    }
    EXPECT_EQ(taken, c.header.size());
    EXPECT_EQ(ClientText(bytewise), c.client);
  }
}

TEST(ProxyHeaderTest, HostileOrBrokenHeadersAreRefused) {
  const std::string v4Addresses(12, '\x01');
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"no header at all", Bytes("2 546f767269\n")},
      {"a near miss of v1's signature", Bytes("PROXX TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"a near miss of v2's signature", Bytes(std::string("\r\n\r\n\0\r\nQUIT!", 12) + "xxxx")},
      {"v1 without CR", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n")},
      {"v1 oversized", Bytes("PROXY TCP4 " + std::string(200, '1') + "\r\n")},
      {"v1 unknown protocol", Bytes("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"v1 bad address", Bytes("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n")},
      {"v1 v6 address as TCP4", Bytes("PROXY TCP4 ::1 ::1 1 2\r\n")},
      {"v1 bad port", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n")},
      {"v1 double space", Bytes("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n")},
      {"v1 missing field", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n")},
      {"v1 one byte too long", Bytes("PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 655350\r\n")},
      {"v1 NUL inside an address", Literal("PROXY TCP4 198.51.100.9\0zz 10.0.0.1 1 2\r\n")},
      {"v1 NUL after an address", Literal("PROXY TCP4 198.51.100.9\0 10.0.0.1 1 2\r\n")},
      {"v1 NUL after UNKNOWN", Literal("PROXY UNKNOWN\0\r\n")},
      {"v1 tab for a space", Bytes("PROXY TCP4\t1.2.3.4 5.6.7.8 1 2\r\n")},
      {"v1 CR inside", Bytes("PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n")},
      {"v1 CR CR LF", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\r\n")},
      {"v1 IPv6 zone", Bytes("PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n")},
      {"v1 sign on a port", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n")},
      {"v1 leading zero on a port", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n")},
      {"v1 leading zero in an address", Bytes("PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n")},
      {"v1 byte above ASCII", Bytes("PROXY TCP4 1.2.3.4\xc2\xa0 5.6.7.8 1 2\r\n")},
      {"v1 lower-case protocol", Bytes("PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"v1 trailing space", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n")},
      {"v2 version 1", V2(0x11, 0x11, v4Addresses)},
      {"v2 unknown command", V2(0x22, 0x11, v4Addresses)},
      {"v2 unknown family", V2(0x21, 0x41, v4Addresses)},
      {"v2 unix sockets", V2(0x21, 0x31, std::string(216, 'x'))},
      {"v2 datagrams", V2(0x21, 0x12, v4Addresses)},
      {"v2 addresses cut short", V2(0x21, 0x11, std::string(8, 'x'))},
      {"v2 oversized", V2(0x21, 0x11, std::string(2000, 'x'))},
  };
  for (const auto& c : cases) {
    ProxyHeader header;
    // The whole input comes in one call, so even a row that starts with a valid signature must
    // report zero bytes taken.
    EXPECT_EQ(header.Offer(c.bytes), 0u) << c.what;
    EXPECT_EQ(header.state(), ProxyHeader::State::kBad) << c.what;
    EXPECT_FALSE(header.problem().empty()) << c.what;
  }
  // A byte outside the grammar ends the header as soon as it comes, without
  // waiting for the end of the line.
  ProxyHeader early;
  // Literal drops only the implicit terminator, so the written \0 is the last byte offered; no
  // CRLF follows it.
  EXPECT_EQ(early.Offer(Literal("PROXY TCP4 198.51.100.9\0")), 0u);
  EXPECT_EQ(early.state(), ProxyHeader::State::kBad);
  EXPECT_NE(early.problem().find("0x00"), std::string::npos) << early.problem();
  // Truncated: a header that never ends is not done, and takes what came.
  ProxyHeader truncated;
  const std::vector<std::uint8_t> part = Bytes("PROXY TCP4 1.2.3.4 ");
  EXPECT_EQ(truncated.Offer(part), part.size());
  EXPECT_EQ(truncated.state(), ProxyHeader::State::kNeedMore);
}

TEST(ProxySignatureTest, PrefixesWaitWholeSignaturesAreHeaders) {
  const struct {
    std::string first;
    ProxySignature match;
  } cases[] = {
      {"", ProxySignature::kNone},
      {"P", ProxySignature::kPartial},
      {"PROXY", ProxySignature::kPartial},
      {"PROXY ", ProxySignature::kWhole},
      {"PROXY TCP4 1.2.3.4", ProxySignature::kWhole},
      {"PROXX", ProxySignature::kNone},
      {"PROXYX", ProxySignature::kNone},
      {"proxy ", ProxySignature::kNone},
      {"1\n", ProxySignature::kNone},
      {"\r", ProxySignature::kPartial},
      {"\r\n", ProxySignature::kPartial},  // also a player's empty line
      {std::string("\r\n\r\n\0\r\nQUIT", 11), ProxySignature::kPartial},
      {std::string(kV2Signature), ProxySignature::kWhole},
      {std::string(kV2Signature) + "\x21", ProxySignature::kWhole},
      {std::string("\r\n\r\n\0\r\nQUIT!", 12), ProxySignature::kNone},
      {"\r\n\r\n1", ProxySignature::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchProxySignature(Bytes(c.first)), c.match) << testing::PrintToString(c.first);
  }
}

TEST(TrustedProxiesTest, AddressesAndRangesOfBothFamilies) {
  std::string problem;
  const std::optional<TrustedProxies> trusted =
      TrustedProxies::Parse("10.0.0.0/8,192.0.2.7,fd00::/8,2001:db8::1", problem);
  ASSERT_TRUE(trusted) << problem;
  const auto peer = [](const char* text) {
    sockaddr_storage storage{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      std::memcpy(&storage, &v4, sizeof v4);
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
      v6.sin6_family = AF_INET6;
      std::memcpy(&storage, &v6, sizeof v6);
    }
    return storage;
  };
  for (const char* in : {"10.1.2.3", "192.0.2.7", "::ffff:10.9.9.9", "fd12::1", "2001:db8::1"}) {
    EXPECT_TRUE(trusted->Contains(peer(in))) << in;
  }
  for (const char* out : {"11.0.0.1", "192.0.2.8", "fe00::1", "2001:db8::2", "::a00:1"}) {
    EXPECT_FALSE(trusted->Contains(peer(out))) << out;
  }
  // Prefixes may not exceed 32 or 128 bits by family or start with a zero, and neither an empty
  // list nor the empty entry after a trailing comma is accepted.
  for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "example.org", "10.0.0.0/8,", "1.2.3.4/08"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad, problem)) << bad;
  }
}

}  // namespace
}  // namespace rcbc::serve
