#ifndef RCBC_FUZZ_SERVE_CHECKS_H_
#define RCBC_FUZZ_SERVE_CHECKS_H_

// The properties the front's fuzzers check, as functions, so that the
// ordinary tests replay the seed corpus and every finding the same way
// (fuzz/checks.h holds the game's). Each returns an empty string when the
// property holds, else what went wrong.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rcbc::fuzz {

// CheckProxyHeader reads the whole input as a connection's first bytes with
// ProxyHeader, and checks that:
// - fed in two pieces, split at any position (up to the largest header
//   and one byte past it), or a byte at a time, it ends the same way as fed
//   whole: the same state, header length, client and problem;
// - it never reads past what it is given (each piece is a copy of its own,
//   sized exactly, for AddressSanitizer to watch);
// - a header it takes is the signature of its version and within its
//   version's size; a v1 header is in its alphabet and ends with CR LF; a
//   v2 header is as long as it says; one still needing more took all of it,
//   one bad took nothing and says why;
// - MatchProxySignature agrees: no signature prefix, no header;
// - the client it gives is an IPv4 or IPv6 address that, written back as a
//   v1 and as a v2 header, reads back as the same address and port.
std::string CheckProxyHeader(const std::uint8_t* data, std::size_t size);

// CheckPowAnswer: byte 0 is the most bytes a number may decode to, byte 1
// the challenge's difficulty (1 to 4, under a fixed x); the rest is a
// player's answer. It checks that:
// - DecodePowNumber gives a number exactly when a plain base64 decoder
//   written here does (big-endian bytes, padding not part of the number, no
//   more than the most bytes), and the same number;
// - what it gives re-encodes with EncodePowNumber to text that decodes back
//   to the same number;
// - PowChallenge::Accepts answers without failing, and says yes exactly when
//   the answer, decoded here and checked here round by round, solves the
//   challenge.
std::string CheckPowAnswer(const std::uint8_t* data, std::size_t size);

// The fixed x of CheckPowAnswer's challenges, in hex.
inline constexpr std::string_view kPowX = "0123456789abcdeffedcba9876543210";

}  // namespace rcbc::fuzz

#endif  // RCBC_FUZZ_SERVE_CHECKS_H_
