/*
 * Runs a Handshake over a local socket pair and checks which bytes each step takes, what its
 * callback gets and what stays unread for the game. Each case builds a fresh Wire, puts a
 * Handshake on its conn end, starts a step, then writes as the player and runs the loop until the
 * callback has left its mark in a local variable. The Wire is declared before the Handshake, which
 * refers to its loop and so has to be destroyed first.
 */
#include "serve/connection/handshake.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "serve/mechanism/run_until.h"

namespace rcbc::serve {
namespace {

using namespace std::chrono_literals;

// A connection as the front holds it, with the player at its other end.
class Wire {
 public:
  Wire() {
    std::string problem;
    EXPECT_TRUE(loop.Init(problem)) << problem;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = fds[0];
    player = fds[1];
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire() {
    close(conn);
    // A test that closes the player's end itself sets player to -1, so that the descriptor is not
    // closed twice.
    if (player >= 0) close(player);
  }

  // Send writes |pieces| one at a time, each once the front has taken what
  // came before or |over| holds: each is a report of its own.
  void Send(const std::vector<std::string>& pieces, const std::function<bool()>& over) {
    for (const std::string& piece : pieces) {
      ASSERT_EQ(send(player, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
      // Without this wait, pieces could merge in the socket buffer and arrive as one report. Bytes
      // left for the game keep Unread above zero, so |over| has to end the wait too.
      RunUntil([&] { return over() || Unread() == 0; });
    }
  }

  // RunUntil runs the loop until |over| holds, checking between reports.
  void RunUntil(const std::function<bool()>& over) {
    // The qualified name is needed: a plain RunUntil would find this member.
    ASSERT_TRUE(serve::RunUntil(loop, over)) << "not within 10 s";
  }

  int Unread() const {
    int count = 0;
    EXPECT_EQ(ioctl(conn, FIONREAD, &count), 0);
    return count;
  }

  // Drain reads what is waiting on |fd| without waiting.
  static std::string Drain(int fd) {
    std::string all;
    std::array<char, 4096> buffer{};
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
      all.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return all;
  }

  EventLoop loop;
  int conn = -1;
  int player = -1;
};

// Each piece is built with a length of 1, so the NUL bytes of a v2 header survive.
std::vector<std::string> ByteByByte(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (const char byte : bytes) pieces.emplace_back(1, byte);
  return pieces;
}

constexpr char kGame[] = "2 546f767269\n";  // the game's first line, sent right behind
constexpr char kBanner[] = "proof of work: solve this\n";

TEST(HandshakeTest, TakesTheHeaderAndTheAnswerAndNotOneByteOfWhatFollows) {
  const std::string v1 = "PROXY TCP4 192.0.2.7 10.0.0.1 12345 1337\r\n";
  // Lengths are given because the header holds NUL bytes, at which a plain literal would be cut.
  // The first part ends in 0x000c, the 12 bytes that follow: the addresses of v1, then its ports,
  // 0x3039 (12345) and 0x0539 (1337).
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                         std::string("\xc0\x00\x02\x07\x0a\x00\x00\x01\x30\x39\x05\x39", 12);
  const struct {
    const char* what;
    std::string header;  // empty: no balancer in front
    std::string answer;  // empty: no proof of work asked
  } cases[] = {
      {"a v1 header and an answer", v1, "s.AAAA.BBBB\r\n"},
      {"a v2 header and an answer", v2, "s.AAAA.BBBB\n"},
      {"an answer alone", "", "s.AAAA.BBBB\n"},
      {"a header alone", v1, ""},
  };
  for (const auto& c : cases) {
    const std::string stream = c.header + c.answer + kGame;
    // All at once, split where the steps end, and byte by byte. In the first, the game's line is
    // already waiting while the earlier steps read, which is where reading too far would show.
    const std::vector<std::string> deliveries[] = {
        {stream}, {c.header, c.answer, kGame}, ByteByByte(stream)};
    for (const auto& pieces : deliveries) {
      SCOPED_TRACE(testing::Message() << c.what << ", in " << pieces.size() << " pieces");
      Wire wire;
      Handshake handshake(wire.loop, wire.conn);
      std::optional<Handshake::HeaderResult> header;
      std::optional<std::string> answer;
      bool over = false;
      // With a balancer this runs inside the header's callback, so the second step is started
      // while the first is still calling back.
      const auto ask = [&] {
        if (c.answer.empty()) {
          over = true;
          return;
        }
        handshake.AskProofOfWork(kBanner, 60s, [&](std::optional<std::string> line, Handshake::Failure failure) {
          EXPECT_EQ(failure, Handshake::Failure::kNone) << Handshake::FailureName(failure);
          answer = std::move(line);
          over = true;
        });
      };
      if (c.header.empty()) {
        ask();
      } else {
        handshake.ReadProxyHeader(60s, [&](const Handshake::HeaderResult& result) {
          header = result;
          ask();
        });
      }
      wire.Send(pieces, [&] { return over; });
      // Send may return once the bytes are taken; the callback is what counts.
      wire.RunUntil([&] { return over; });
      if (!c.header.empty()) {
        ASSERT_TRUE(header);
        EXPECT_EQ(header->problem, "");
        EXPECT_TRUE(header->client);
      }
      if (!c.answer.empty()) {
        EXPECT_EQ(answer, "s.AAAA.BBBB");
        EXPECT_EQ(Wire::Drain(wire.player), kBanner);
      }
      // A shorter rest would mean that a step read too far, a longer one that it left some of its
      // own input.
      EXPECT_EQ(Wire::Drain(wire.conn), kGame);
    }
  }
}

// The limit counts the answer alone: with kMax at 512, 512 characters and CR LF are 514 bytes and
// pass, while 513 characters fail with either line end. A CR counts towards the answer unless LF
// comes next, even in a later report.
TEST(HandshakeTest, AnAnswerIsAtMostMaxAnswerBytesWithoutItsLineEnd) {
  constexpr std::size_t kMax = Handshake::kMaxAnswer;
  const auto chars = [](std::size_t length) { return std::string(length, 'a'); };
  const std::string game = kGame;
  const struct {
    std::vector<std::string> pieces;
    std::optional<std::size_t> accepted;  // the answer's length; none: "too-long"
  } cases[] = {
      {{chars(kMax - 1) + "\n" + game}, kMax - 1},
      {{chars(kMax) + "\n" + game}, kMax},
      {{chars(kMax + 1) + "\n" + game}, std::nullopt},
      {{chars(kMax - 1) + "\r\n" + game}, kMax - 1},
      {{chars(kMax) + "\r\n" + game}, kMax},
      {{chars(kMax + 1) + "\r\n" + game}, std::nullopt},
      // The line end in a report of its own, and CR and LF apart.
      {{chars(kMax), "\n" + game}, kMax},
      {{chars(kMax + 1), "\n" + game}, std::nullopt},
      {{chars(kMax - 1) + "\r", "\n" + game}, kMax - 1},
      {{chars(kMax) + "\r", "\n" + game}, kMax},
      {{chars(kMax + 1) + "\r", "\n" + game}, std::nullopt},
      {{chars(kMax), "\r", "\n" + game}, kMax},
      // A CR that no LF follows is the answer's own.
      {{chars(kMax) + "\r", "a\n"}, std::nullopt},
      {{"\r" + chars(kMax - 1) + "\n" + game}, kMax},
  };
  for (const auto& c : cases) {
    std::string sent;
    for (const auto& piece : c.pieces) sent += (sent.empty() ? "" : " + ") + std::to_string(piece.size());
    SCOPED_TRACE("bytes sent: " + sent);
    Wire wire;
    Handshake handshake(wire.loop, wire.conn);
    std::optional<std::string> answer;
    std::string failure;
    bool over = false;
    handshake.AskProofOfWork(kBanner, 60s, [&](std::optional<std::string> line, Handshake::Failure why) {
      answer = std::move(line);
      failure = Handshake::FailureName(why);
      over = true;
    });
    wire.Send(c.pieces, [&] { return over; });
    wire.RunUntil([&] { return over; });
    if (c.accepted) {
      EXPECT_EQ(failure, "");
      // A missing answer counts as length 0 and fails here, without an empty optional being
      // dereferenced.
      EXPECT_EQ(answer.value_or("").size(), *c.accepted);
      EXPECT_EQ(Wire::Drain(wire.conn), kGame);
    } else {
      EXPECT_FALSE(answer);
      EXPECT_EQ(failure, "too-long");
    }
  }
}

// The hangup cases get 60 s, more than the 10 s RunUntil allows, so the deadline cannot be what
// ends them. The late cases keep the player's end open, which leaves only the deadline.
TEST(HandshakeTest, AnAnswerCutShortIsAHangupAndNoneInTimeIsLate) {
  const struct {
    std::string sent;
    bool close;
    std::chrono::seconds timeout;
    const char* failure;
  } cases[] = {
      {"", true, 60s, "hangup"},
      {"s.AAAA", true, 60s, "hangup"},
      {"", false, 0s, "late"},
      {"s.AAAA", false, 0s, "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure + (" after \"" + c.sent + "\""));
    Wire wire;
    Handshake handshake(wire.loop, wire.conn);
    std::string failure;
    handshake.AskProofOfWork(kBanner, c.timeout, [&](const std::optional<std::string>& line, Handshake::Failure why) {
      EXPECT_FALSE(line);
      // The name of kNone is empty, which the wait below would take for no callback yet; "(none)"
      // ends the wait and fails the comparison.
      failure = why == Handshake::Failure::kNone ? "(none)" : Handshake::FailureName(why);
    });
    ASSERT_EQ(send(wire.player, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    if (c.close) {
      close(wire.player);
      wire.player = -1;
    }
    wire.RunUntil([&] { return !failure.empty(); });
    EXPECT_EQ(failure, c.failure);
  }
}

}  // namespace
}  // namespace rcbc::serve
