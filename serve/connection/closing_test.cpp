#include "serve/connection/closing.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "serve/mechanism/run_until.h"

namespace rcbc::serve {
namespace {

using namespace std::chrono_literals;

// TcpPair is a loopback connection: |conn| the front's end (non-blocking),
// |player| the other. TCP, because a close that turns into a reset, losing
// the line on its way, is TCP's.
struct TcpPair {
  TcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    player = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(player, reinterpret_cast<sockaddr*>(&address), length), 0);
    conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    close(listener);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  ~TcpPair() {
    if (player >= 0) close(player);
  }

  // ReadAll reads what the player gets until the end of the stream: the
  // bytes, then "<eof>" or "<reset>".
  std::string ReadAll() const {
    std::string all;
    std::array<char, 4096> buffer{};
    for (;;) {
      pollfd entry{player, POLLIN, 0};
      if (poll(&entry, 1, 5000) != 1) return all + "<no end>";
      const ssize_t n = recv(player, buffer.data(), buffer.size(), 0);
      if (n == 0) return all + "<eof>";
      if (n < 0) return all + (errno == ECONNRESET ? "<reset>" : "<error>");
      all.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  int conn = -1;  // Closing's once given to it
  int player = -1;
};

// What a player sees of the closing stage: its last line whole (a refusal's,
// or none after a game, whose output came before), then the end of the
// stream, never a reset, whatever it sent ahead; and when the front lets go.
TEST(ClosingTest, ThePlayerReadsTheLastLineThenTheEndHoweverItSentAhead) {
  const std::string game = "Verdict: forged\n";  // what a game wrote before it ended
  const struct {
    const char* what;
    std::string before;  // written by the game, before the close
    std::string line;    // the front's last line
    std::string ahead;   // the player's input, never read
    bool playerShut;     // the player shut its side before the close
    bool lingers;        // the front keeps the connection until the player closes
  } cases[] = {
      {"a refusal", "", "refused: --max-sessions; retry in 10 s\n", "", false, true},
      {"a refusal, input sent ahead", "", "refused: --max-pending; retry in 10 s\n", std::string(100000, 'x'),
       false, true},
      {"after a game, input sent ahead", game, "", "s.AAAA\n", false, true},
      {"after a game, the player shut", game, "", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventLoop loop;
    std::string problem;
    ASSERT_TRUE(loop.Init(problem)) << problem;
    std::vector<int> closed;
    Closing closing(loop, 8, [&](int fd) { closed.push_back(fd); });
    TcpPair pair;
    ASSERT_EQ(send(pair.conn, c.before.data(), c.before.size(), 0), static_cast<ssize_t>(c.before.size()));
    for (std::size_t sent = 0; sent < c.ahead.size();) {
      const ssize_t n = send(pair.player, c.ahead.data() + sent, c.ahead.size() - sent, MSG_DONTWAIT);
      if (n <= 0) break;  // the buffers are full: the rest is never sent
      sent += static_cast<std::size_t>(n);
    }
    if (c.playerShut) {
      ASSERT_EQ(shutdown(pair.player, SHUT_WR), 0);
    }
    RunUntil(loop, [] { return true; });  // let the bytes land
    const int fd = pair.conn;
    EXPECT_EQ(closing.Close(fd, c.line), c.line.size());
    EXPECT_EQ(closing.Lingering(), c.lingers ? 1U : 0U);
    EXPECT_EQ(pair.ReadAll(), c.before + c.line + "<eof>");
    close(pair.player);
    pair.player = -1;
    RunUntil(loop, [&] { return !closed.empty(); });
    EXPECT_EQ(closed, std::vector<int>{fd});
    EXPECT_EQ(closing.Lingering(), 0U);
  }
}

// A player who never closes is let go after kCloseLinger; beyond the cap a
// connection is closed as soon as its line is sent, and so with |atOnce|.
TEST(ClosingTest, LingeringIsBoundedInTimeAndInNumber) {
  EventLoop loop;
  std::string problem;
  ASSERT_TRUE(loop.Init(problem)) << problem;
  std::vector<int> closed;
  Closing closing(loop, 1, [&](int fd) { closed.push_back(fd); });
  TcpPair first;
  TcpPair second;
  TcpPair third;
  closing.Close(first.conn, "one\n");
  closing.Close(second.conn, "two\n");  // beyond the cap of one
  closing.Close(third.conn, "three\n", true);
  EXPECT_EQ(closed, (std::vector<int>{second.conn, third.conn}));
  EXPECT_EQ(second.ReadAll(), "two\n<eof>");
  EXPECT_EQ(third.ReadAll(), "three\n<eof>");
  RunUntil(loop, [&] { return closed.size() == 3; });  // kCloseLinger later
  EXPECT_EQ(closed.back(), first.conn);
  EXPECT_EQ(first.ReadAll(), "one\n<eof>");
}

}  // namespace
}  // namespace rcbc::serve
