#include "serve/connection/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "serve/mechanism/proxy_protocol.h"

namespace rcbc::serve {
namespace {

// The most moved by one splice call, and the calls one event may make: a
// busy session yields to the others after a few hundred kilobytes.
constexpr std::size_t kSpliceChunk = std::size_t{64} * 1024;
constexpr int kPumpRounds = 4;
// What one game can do, whatever a service says it did.
constexpr std::uint64_t kMaxQueries = 3;
// The events a game sends at most: a query and a MAC for each of the three
// queries, and one verdict. A session that sends more than twice that is not
// the game speaking, and is ended ("events-flood"): its datagrams would
// otherwise cost the front a read each, without end.
constexpr std::uint64_t kMaxEvents = 2 * (2 * kMaxQueries + 1);
// The datagrams read of an events channel at one wake-up: the event loop goes
// on to the other sessions however fast one session sends.
constexpr int kEventRounds = 8;
// What is read of a session's channels once its process has ended, at most:
// more than a pipe or a socket holds unless the service made them larger.
constexpr int kDrainRounds = 64;

std::size_t Pending(int fd) {
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

// AtUrgentMark tells whether a socket's next byte is the urgent byte a
// peer sent with MSG_OOB.
bool AtUrgentMark(int socket) {
  int atMark = 0;
  return ioctl(socket, SIOCATMARK, &atMark) == 0 && atMark != 0;
}

// HasRoom tells whether a pipe can take another write of PIPE_BUF bytes
// (or its reader has gone, which the write then reports).
bool HasRoom(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return poll(&entry, 1, 0) == 1 && entry.revents != 0;
}

}  // namespace

Session::Session(EventLoop& loop, Observer& observer, std::uint64_t id, SessionOrigin origin, int conn,
                 ServiceProcess process, const SessionSettings& settings,
                 std::function<void()> onGameOver, std::function<void()> onDone)
    : loop_(loop), observer_(observer), id_(id), origin_(std::move(origin)), conn_(conn), process_(process),
      settings_(settings), onGameOver_(std::move(onGameOver)), onDone_(std::move(onDone)) {
  if (origin_.refuseProxyHeader) screen_.emplace(loop_, conn_, [this] { PumpInput(); });
  loop_.Watch(conn_, 0, [this](std::uint32_t events) { OnConnection(events); });
  loop_.Watch(process_.input, 0, [this](std::uint32_t events) {
    inputPipeFull_ = false;
    if ((events & EPOLLERR) != 0) CloseChannel(process_.input);  // The service closed its input.
    UpdateInterest();
  });
  loop_.Watch(process_.output, 0, [this](std::uint32_t) { PumpOutput(); });
  loop_.Watch(process_.errors, EPOLLIN, [this](std::uint32_t) { ReadErrors(); });
  loop_.Watch(process_.events, EPOLLIN, [this](std::uint32_t) { ReadEvents(); });
  UpdateInterest();
  ArmLimitTimer();
}

Session::~Session() {
  if (limitTimer_) loop_.Cancel(*limitTimer_);
  for (const auto& timer : {lingerTimer_, stalledTimer_, teardownTimer_}) {
    if (timer) loop_.Cancel(*timer);
  }
  if (state_ != State::kClosing) CloseConnection();  // else |lingering_| closes it
  for (int* fd : {&process_.input, &process_.output, &process_.errors, &process_.events}) {
    CloseChannel(*fd);
  }
}

void Session::UpdateInterest() {
  if (state_ == State::kRelaying) {
    const bool wantInput = playerSending_ && process_.input >= 0 && !inputPipeFull_ && !inputStalled_;
    loop_.Change(conn_, (wantInput ? EPOLLIN : 0U) | (outputBlocked_ ? EPOLLOUT : 0U));
  }
  if (process_.input >= 0) loop_.Change(process_.input, inputPipeFull_ ? EPOLLOUT : 0U);
  if (process_.output >= 0) loop_.Change(process_.output, outputBlocked_ ? 0U : EPOLLIN);
}

void Session::OnConnection(std::uint32_t events) {
  if ((events & EPOLLOUT) != 0 && outputBlocked_) {
    outputBlocked_ = false;
    PumpOutput();
    if (conn_ < 0) return;
  }
  if ((events & EPOLLIN) != 0) {
    PumpInput();
  } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    PlayerGone();
  }
}

void Session::PumpInput() {
  if (conn_ < 0 || process_.input < 0) return;
  if (!Screened()) return;
  std::uint64_t moved = 0;
  bool drained = false;  // the last read moved nothing and the pipe has room
  for (int round = 0; round < kPumpRounds && conn_ >= 0 && process_.input >= 0; ++round) {
    const ssize_t n = ReadInput();
    if (n > 0) {
      moved += static_cast<std::uint64_t>(n);
      bytesIn_ += static_cast<std::uint64_t>(n);
      lastInput_ = Clock::now();
      continue;
    }
    if (n == 0) {
      // The player has shut their side: the service sees the end of its
      // input once it has read what is in the pipe, and the output goes on.
      playerSending_ = false;
      CloseChannel(process_.input);
      break;
    }
    if (WouldBlock(errno)) {
      drained = !inputPipeFull_;
      break;
    }
    if (errno == EPIPE) {
      // The service has closed its input: it is ending.
      CloseChannel(process_.input);
      break;
    }
    PlayerGone();  // A reset or another socket error.
    return;
  }
  // The socket said it was readable, yet nothing could be read while input
  // still seems to wait: reading again at the next report would spin.
  if (moved == 0 && drained && (Pending(conn_) > 0 || AtUrgentMark(conn_))) PauseStalledInput();
  UpdateInterest();
}

// Screened is true once the first bytes of a player not trusted to send a
// PROXY header may go to the game (at once for any other player): false
// while it waits for more of them, or when they were a header, which ends
// the session before a byte of it reaches the game.
bool Session::Screened() {
  if (!screen_) return true;
  switch (screen_->Look()) {
    case ProxyScreen::Verdict::kHeader:
      Stop("proxy-header-untrusted");
      CloseChannel(process_.input);
      UpdateInterest();
      return false;
    case ProxyScreen::Verdict::kWait: return false;
    case ProxyScreen::Verdict::kPass: break;
  }
  screen_.reset();
  return true;
}

// ReadInput moves the player's next bytes into the service's input pipe:
// how many, 0 at the end of input, or -1 with errno (EAGAIN when nothing can
// move now; inputPipeFull_ then tells whether the pipe is the reason).
ssize_t Session::ReadInput() {
  const ssize_t n = splice(conn_, nullptr, process_.input, nullptr, kSpliceChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n >= 0 || !WouldBlock(errno)) return n;
  // splice moved nothing: the player has sent nothing more, the pipe is
  // full, or the socket stands at an urgent mark, where splice stops for
  // good (and FIONREAD counts only the bytes before the mark).
  if (Pending(conn_) == 0 && !AtUrgentMark(conn_)) {
    errno = EAGAIN;
    return -1;
  }
  if (!HasRoom(process_.input)) {
    inputPipeFull_ = true;
    errno = EAGAIN;
    return -1;
  }
  return CopyInput();
}

// CopyInput moves input that splice cannot with recv(2) and write(2), through
// a buffer of one pipe write's worth. A recv at the urgent mark steps over
// the urgent byte, which is dropped. The socket is peeked first and only
// what the pipe took is then taken from it, so no byte is ever lost.
ssize_t Session::CopyInput() {
  std::array<char, PIPE_BUF> buffer{};
  ssize_t n = recv(conn_, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    const ssize_t written = write(process_.input, buffer.data(), static_cast<std::size_t>(n));
    if (written <= 0) return written;
    n = recv(conn_, buffer.data(), static_cast<std::size_t>(written), MSG_DONTWAIT);
    return n < 0 ? n : written;
  }
  if (n < 0 && !WouldBlock(errno)) return n;
  // Nothing after the mark yet: a read that takes steps over the urgent
  // byte. A byte that came since is taken with it, and goes to the pipe.
  n = recv(conn_, buffer.data(), 1, MSG_DONTWAIT);
  if (n <= 0) return n;
  return write(process_.input, buffer.data(), 1);
}

void Session::PauseStalledInput() {
  if (inputStalled_) return;
  inputStalled_ = true;
  stalledTimer_ = loop_.After(kStalledInputPause, [this] {
    stalledTimer_.reset();
    inputStalled_ = false;
    UpdateInterest();
  });
}

void Session::PumpOutput() {
  for (int round = 0; round < kPumpRounds && conn_ >= 0 && process_.output >= 0; ++round) {
    const ssize_t n = splice(process_.output, nullptr, conn_, nullptr, kSpliceChunk,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      if (!firstByteSeconds_) {
        firstByteSeconds_ = std::chrono::duration<double>(Clock::now() - origin_.connected).count();
      }
      bytesOut_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      CloseChannel(process_.output);
      StartClosing();
      return;
    }
    if (WouldBlock(errno)) {
      outputBlocked_ = Pending(process_.output) > 0;
      break;
    }
    PlayerGone();  // EPIPE or a reset: nobody is reading any more.
    return;
  }
  UpdateInterest();
}

bool Session::ReadErrors() {
  std::array<char, 4096> buffer{};
  const ssize_t n = read(process_.errors, buffer.data(), buffer.size());
  if (n < 0 && (WouldBlock(errno) || errno == EINTR)) return false;
  if (n <= 0) {
    errors_.End();
    CloseChannel(process_.errors);
    Advance();
    return false;
  }
  errors_.Add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  return true;
}

void Session::ReadEvents() {
  for (int round = 0; round < kEventRounds && process_.events >= 0; ++round) {
    std::array<char, 64> message{};
    const ssize_t n = recv(process_.events, message.data(), message.size(), MSG_DONTWAIT);
    if (n < 0 && (WouldBlock(errno) || errno == EINTR)) return;
    if (n <= 0) {
      CloseChannel(process_.events);
      Advance();
      return;
    }
    if (++events_ > kMaxEvents) {
      // Nothing more of it is read: the session ends, and its channel with it.
      CloseChannel(process_.events);
      if (!Reaped()) Stop("events-flood");
      Advance();
      return;
    }
    // The service's word, bounded by what a game allows: three queries, a
    // MAC for each at most, and one verdict, the first.
    const std::string_view event(message.data(), static_cast<std::size_t>(n));
    if (event == "query") {
      queries_ = std::min(queries_ + 1, kMaxQueries);
    } else if (event == "mac") {
      macs_ = std::min(macs_ + 1, queries_);
    } else if ((event == "verdict forged" || event == "verdict failed" || event == "verdict replay") &&
               verdict_ == "none") {
      verdict_ = event.substr(8);
    }  // Anything else is not the service speaking: ignored.
  }
}

// The slot ends with the session's process, whoever else may still hold the
// other ends of its channels (a process it passed them to): what is already
// queued on its standard error and events channels is read, and both are
// closed. Its output goes on to the player, within kFinalDelivery.
void Session::DrainChannels() {
  for (int round = 0; round < kDrainRounds && ReadErrors(); ++round) {
  }
  if (process_.errors >= 0) {
    errors_.End();
    CloseChannel(process_.errors);
  }
  if (process_.events >= 0) {
    ReadEvents();  // as much as one wake-up reads: a game's events fit
    CloseChannel(process_.events);
  }
}

void Session::ArmLimitTimer() {
  const Clock::time_point wall = started_ + settings_.timeLimit;
  const Clock::time_point idle = lastInput_ + settings_.idleTimeout;
  limitTimer_ = loop_.After(std::min(wall, idle) - Clock::now(), [this] {
    limitTimer_.reset();
    OnLimitTimer();
  });
}

void Session::OnLimitTimer() {
  if (Reaped() || state_ >= State::kOver) return;
  const Clock::time_point now = Clock::now();
  if (now >= started_ + settings_.timeLimit) {
    Stop("time-limit");
  } else if (now >= lastInput_ + settings_.idleTimeout) {
    Stop("idle-timeout");
  } else {
    ArmLimitTimer();  // The player sent something since: a later deadline.
  }
}

void Session::Stop(const char* reason) {
  if (Reaped()) {
    // Nothing runs any more: end the delivery or the closing at once.
    CloseConnection();
    CloseChannel(process_.output);
    Advance();
    return;
  }
  // A game already over ended as it did: what is killed now is its teardown.
  if (stopReason_ == nullptr && state_ < State::kOver) stopReason_ = reason;
  (void)kill(-process_.pid, SIGKILL);  // The whole group: anything it started too.
}

void Session::Preempt(std::string line) {
  if (!Reaped()) farewell_ = std::move(line);
  Stop("preempted");
}

void Session::PlayerGone() {
  CloseConnection();
  CloseChannel(process_.input);
  CloseChannel(process_.output);
  Stop("hangup");
  Advance();
}

void Session::StartClosing() {
  if (conn_ < 0) return;
  CloseChannel(process_.input);
  if (!playerSending_ && Pending(conn_) == 0) {
    CloseConnection();  // The player has shut their side and sent nothing more.
    Advance();
    return;
  }
  SetState(State::kClosing);
}

void Session::CloseConnection() {
  if (conn_ < 0) return;
  screen_.reset();
  if (state_ == State::kClosing) {
    lingering_.CloseAll();  // ConnectionClosed follows
    return;
  }
  loop_.Forget(conn_);
  close(conn_);
  conn_ = -1;
  SetState(State::kDisconnected);
}

// ConnectionClosed is the closing stage's end: the player has closed, or
// kCloseLinger has passed.
void Session::ConnectionClosed() {
  conn_ = -1;
  SetState(State::kDisconnected);
  Advance();
}

void Session::CloseChannel(int& fd) {
  if (fd < 0) return;
  loop_.Forget(fd);
  close(fd);
  fd = -1;
}

void Session::Exited(int status, double cpuSeconds) {
  waitStatus_ = status;
  cpuSeconds_ = cpuSeconds;
  if (limitTimer_) {
    loop_.Cancel(*limitTimer_);
    limitTimer_.reset();
  }
  DrainChannels();
  // The rest of the output goes to a player who reads it; one who does not
  // is not waited for without end.
  if (state_ == State::kRelaying) {
    lingerTimer_ = loop_.After(kFinalDelivery, [this] {
      lingerTimer_.reset();
      CloseConnection();
      CloseChannel(process_.output);
      Advance();
    });
  }
  Advance();
}

std::string Session::EndText() const {
  if (stopReason_ != nullptr) return stopReason_;
  if (WIFEXITED(waitStatus_)) {
    const int status = WEXITSTATUS(waitStatus_);
    if (settings_.signalsAsExitCodes && status > 128) return "signal " + SignalName(status - 128);
    return "exit " + std::to_string(status);
  }
  if (WIFSIGNALED(waitStatus_)) return "signal " + SignalName(WTERMSIG(waitStatus_));
  return "unknown";
}

// Advance moves the session on once what its next state waits for has
// happened: the game is over once the player's connection and every channel
// of the service have ended (the slot is free from there, whatever is left
// to reap), and the session is done once its process has been reaped too.
void Session::Advance() {
  if (state_ == State::kDisconnected && process_.output < 0 && process_.errors < 0 && process_.events < 0) {
    SetState(State::kOver);
  }
  if (state_ == State::kOver && Reaped()) SetState(State::kDone);
}

// SetState is the one place the session moves, and does what entering each
// state takes.
void Session::SetState(State next) {
  if (next <= state_) return;  // a session never goes back
  state_ = next;
  switch (next) {
    case State::kRelaying: return;
    case State::kClosing:
      if (lingerTimer_) {  // the final delivery's: the closing stage has its own
        loop_.Cancel(*lingerTimer_);
        lingerTimer_.reset();
      }
      (void)lingering_.Close(conn_, farewell_, false, &bytesOut_);  // counted before a close at once: kDisconnected
      UpdateInterest();
      return;
    case State::kDisconnected: return;
    case State::kOver:
      over_ = Clock::now();
      CloseChannel(process_.input);
      if (limitTimer_) {
        loop_.Cancel(*limitTimer_);
        limitTimer_.reset();
      }
      if (!Reaped()) {
        teardownTimer_ = loop_.After(kTeardownLimit, [this] {
          teardownTimer_.reset();
          (void)kill(-process_.pid, SIGKILL);  // not reaped yet: the group is still its own
        });
      }
      onGameOver_();
      return;
    case State::kDone:
      if (teardownTimer_) {
        loop_.Cancel(*teardownTimer_);
        teardownTimer_.reset();
      }
      observer_.SessionEnded(Record());
      onDone_();
      return;
  }
}

// Record is the session's line in the log.
SessionRecord Session::Record() const {
  SessionRecord record;
  record.id = id_;
  record.peer = origin_.peer;
  record.via = origin_.via;
  record.powSeconds = origin_.powSeconds;
  record.admission = "accepted";
  record.confinement = settings_.confinement;
  record.durationSeconds = std::chrono::duration<double>(over_ - started_).count();
  record.bytesIn = bytesIn_;
  record.bytesOut = bytesOut_;
  record.end = EndText();
  record.queries = queries_;
  record.macs = macs_;
  record.verdict = verdict_;
  record.stderrBytesUnlogged = errors_.Unlogged();
  record.firstByteSeconds = firstByteSeconds_;
  record.cpuSeconds = cpuSeconds_;
  record.reserved = origin_.reserved;
  record.powPass = origin_.powPass;
  return record;
}

}  // namespace rcbc::serve
