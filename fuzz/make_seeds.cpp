// Writes the seed corpora into fuzz/corpus/: sessions that reach every
// command, every ending and the reward (with MACs worked out under the
// fuzzers' key), and token streams that touch every rule of the reader.
//
// Usage: make_seeds CORPUS_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/checks.h"
#include "tests/reference/reference_mac.h"

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    text.push_back("0123456789abcdef"[b >> 4]);
    text.push_back("0123456789abcdef"[b & 15]);
  }
  return text;
}

std::string MacHex(const std::vector<std::uint8_t>& message) {
  const rcbc::MacValue mac = rcbc::reference::Mac(rcbc::fuzz::kKey, message);
  return Hex({mac.begin(), mac.end()});
}

void Write(const std::filesystem::path& dir, const std::string& name, const std::string& header,
           const std::string& body) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << header << body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: make_seeds CORPUS_DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path session = root / "session";
  const std::filesystem::path tokens = root / "token_reader";
  const std::string whole("\0\x80\0", 3);  // service's cap, input in one read

  const std::vector<std::uint8_t> word = {'T', 'o', 'v', 'r', 'i'};
  const std::vector<std::uint8_t> fresh = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
  Write(session, "help-exit", whole, "1\n1\n4\n");
  Write(session, "queries", whole, "2 546f767269\n2 00\n2 00546F76726900\n2\n1\n4\n");
  Write(session, "bad-hex", whole, "2 546f767269\n2 zz\n");
  Write(session, "replay", whole, "2 546f767269\n3 546F767269\n");
  Write(session, "verify-fails", whole, "3 00 0011223344556677\n");
  Write(session, "verify-bad-mac", whole, "3 00 00112233445566zz\n");
  Write(session, "reward", whole, "3 " + Hex(fresh) + " " + MacHex(fresh) + "\n");
  Write(session, "reward-after-queries", whole,
        "2 " + Hex(word) + "\n2 00\n3 " + Hex(fresh) + "\n" + MacHex(fresh) + "\n");
  Write(session, "choices", whole, "+1 0x1 0b1 0o1 01 1_0 -1\n");
  Write(session, "unicode-crlf", std::string("\0\x02\0", 3),
        "\xe3\x80\x80" "2\r\n546F767269\r\n\xc2\xa0" "4\r\n");
  Write(session, "small-cap", std::string("\x08\x03\0", 3), "  2  546f767269 1 \xe2\x80\xa8 4\n");
  Write(session, "end-mid-token", whole, "2 546f76");

  Write(tokens, "integers", std::string("\0\x80\xff", 3),
        "42 -7 +0x1f 0b101 0o17 017 08 0b12 2x 1_000 0x_ff 0_17 _1 1__0 1_ 0x "
        "9223372036854775807 -9223372036854775808 9223372036854775808 ");
  Write(tokens, "mixed", std::string("\0\x03\x55", 3),
        "ab\u00a0cd\u3000 12\u2028ef\r\n\xff\xc0\xaf 0x1 \xe2\x80 z");
  Write(tokens, "small-cap", std::string("\x05\x01\x0f", 3), "      12345678 abcdefgh \u3000\u3000x");
  const std::filesystem::path proxy = root / "proxy_header";
  const std::string v2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
  const std::string v4Block("\xc6\x33\x64\x07\x0a\x00\x00\x01\x0f\xa1\x05\x39", 12);
  std::string v6Block(36, '\0');
  v6Block[0] = '\x20';
  v6Block[1] = '\x01';
  v6Block[2] = '\x0d';
  v6Block[3] = '\xb8';
  v6Block[15] = '\x05';
  v6Block[32] = '\x01';
  v6Block[33] = '\xbb';
  Write(proxy, "v1-tcp4", "", "PROXY TCP4 198.51.100.7 10.0.0.1 4001 1337\r\n2 546f767269\n");
  Write(proxy, "v1-tcp6", "", "PROXY TCP6 2001:db8::5 fd00::1 443 1337\r\n");
  Write(proxy, "v1-unknown-longest", "",
        "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
        "65535 65535\r\n");
  Write(proxy, "v1-nul", "", std::string("PROXY TCP4 198.51.100.9\0zz 10.0.0.1 1 2\r\n", 41));
  Write(proxy, "v1-cut", "", "PROXY TCP4 198.51.");
  Write(proxy, "v2-tcp4", "", v2Signature + std::string("\x21\x11\x00\x0c", 4) + v4Block + "4\n");
  Write(proxy, "v2-tcp6", "", v2Signature + std::string("\x21\x21\x00\x24", 4) + v6Block);
  Write(proxy, "v2-tlv", "",
        v2Signature + std::string("\x21\x11\x00\x12", 4) + v4Block + std::string("\x04\x00\x03" "abc", 6));
  Write(proxy, "v2-local", "", v2Signature + std::string("\x20\x00\x00\x00", 4));
  Write(proxy, "v2-oversized", "", v2Signature + std::string("\x21\x11\xff\xff", 4));
  Write(proxy, "none", "", "1\n");

  // Answers to the challenge of x = kPowX: the right one at difficulty 1
  // (worked out independently), and near misses. Byte 0: most bytes a
  // number may decode to; byte 1: difficulty - 1.
  const std::filesystem::path pow = root / "pow_answer";
  const std::string right =
      "s.AAB5r+ROLglYFUES2r+ZDYENUoZgnTFHTQspKB7YKWyDbeTdeYCZQiqy1p+XzHGCpKRwj3g/eyxIX97nNgdtadicBBm2b6"
      "SY7TH5EJRvs1yV8J5/7hYfnO+eMjF2U3b0IoRlJP2Pvp1kBP0ukxtJHMZXA2GoGg49d/GuPkKzj1HAUFjOSWbYsEoZuByJ"
      "vDjWKw5z9EiI0bWEhgbtztLqO6NV";
  Write(pow, "right-d1", std::string("\xa2\x00", 2), right);
  Write(pow, "right-d1-leading-zeros", std::string("\xa2\x00", 2), "s.AAAA" + right.substr(2));
  Write(pow, "right-at-d2", std::string("\xa2\x01", 2), right);
  Write(pow, "padded", std::string("\x08\x00", 2), "AQ==");
  Write(pow, "padded-once", std::string("\x08\x00", 2), "AAE=");
  Write(pow, "too-long", std::string("\x03\x00", 2), "AAAAAAAB");
  Write(pow, "not-base64", std::string("\x08\x00", 2), "AA\nB");
  Write(pow, "padding-inside", std::string("\x08\x00", 2), "A=AB");
  std::printf("seeds written to %s\n", root.c_str());
  return 0;
}
