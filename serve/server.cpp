#include "serve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace rcbc::serve {
namespace {

// Refused connections kept open at once to deliver their line cleanly;
// beyond this a refusal is closed as soon as its line is sent.
constexpr std::size_t kMaxLingeringRefusals = 1024;
// How long accepting pauses when the front is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::seconds kPruneEvery{60};

std::string PeerText(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &peer, sizeof v4);
    (void)inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  sockaddr_in6 v6{};
  std::memcpy(&v6, &peer, sizeof v6);
  port = ntohs(v6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {  // an IPv4 player on a dual-stack socket
    (void)inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  (void)inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// RefusalLine is what a refused player reads: which limit, and when to try
// again.
std::string RefusalLine(const Decision& decision) {
  const std::string seconds = std::to_string(decision.retryAfter.count());
  switch (decision.refusal) {
    case Refusal::kMaxPerSource:
      return "Refused: too many games from your address at once (max-per-source); "
             "try again when one of them has ended.\n";
    case Refusal::kRatePerSource:
      return "Refused: too many new connections from your address (rate-per-source); "
             "try again in " + seconds + " s.\n";
    case Refusal::kMaxSessions:
      return "Refused: the server is full (max-sessions); try again in " + seconds + " s.\n";
    case Refusal::kNone:
      break;
  }
  return "Refused: the server cannot start a game now; try again in " + seconds + " s.\n";
}

// PowBanner is what a player reads before the game when the proof of work
// is on: the challenge, how to solve it, and the prompt.
std::string PowBanner(const std::string& challenge) {
  return "== proof of work ==\n"
         "Before the game starts, solve this challenge:\n"
         "    python3 pow.py solve " + challenge + "\n"
         "(pow.py comes with the challenge's files; any solver for this scheme works.)\n"
         "Solution? ";
}

}  // namespace

Server::Server(EventLoop& loop, Observer& observer, ServerConfig config)
    : loop_(loop), observer_(observer), config_(std::move(config)), admission_(config_.admission) {}

Server::~Server() {
  sessions_.clear();
  for (auto& [fd, pending] : pending_) {
    pending.handshake.reset();
    close(fd);
  }
  for (const auto& [fd, timer] : refused_) {
    loop_.Cancel(timer);
    loop_.Forget(fd);
    close(fd);
  }
  if (listener_ >= 0) close(listener_);
  if (signals_ >= 0) close(signals_);
}

bool Server::Start(int listener, std::string& problem) {
  listener_ = listener;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&set, sig);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) {
    problem = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  loop_.Watch(signals_, EPOLLIN, [this](std::uint32_t) { OnSignal(); });
  loop_.Watch(listener_, EPOLLIN, [this](std::uint32_t) { OnListener(); });
  PruneLater();
  return true;
}

void Server::PruneLater() {
  loop_.After(kPruneEvery, [this] {
    admission_.Prune(Clock::now());
    PruneLater();
  });
}

void Server::OnListener() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int conn = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection stays in the kernel's
        // queue. Pause rather than spin on a listener that stays readable.
        observer_.Write(JsonLine("accept-paused").Add("error", std::strerror(errno)));
        loop_.Change(listener_, 0);
        loop_.After(kAcceptPause, [this] {
          if (!draining_) loop_.Change(listener_, EPOLLIN);
        });
      }
      return;  // EAGAIN: all accepted.
    }
    Begin(conn, peer);
  }
}

void Server::Begin(int conn, const sockaddr_storage& peer) {
  Pending& pending = pending_[conn];
  pending.id = nextSession_++;
  pending.origin.peer = PeerText(peer);
  pending.origin.connected = pending.started;
  if (config_.proxies && config_.proxies->Contains(peer)) {
    pending.origin.via = pending.origin.peer;
    pending.handshake = std::make_unique<Handshake>(loop_, conn);
    pending.handshake->ReadProxyHeader(kProxyHeaderTime,
                                       [this, conn, peer](const Handshake::HeaderResult& header) {
                                         OnProxyHeader(conn, peer, header);
                                       });
    return;
  }
  pending.origin.refuseProxyHeader = config_.proxies.has_value();
  Admit(conn, peer);
}

void Server::OnProxyHeader(int conn, const sockaddr_storage& peer,
                           const Handshake::HeaderResult& header) {
  if (!header.problem.empty()) {
    // A broken or hostile balancer: nothing for a player to read.
    EndPending(conn, "proxy-header", "refused", "", header.problem);
    return;
  }
  const sockaddr_storage& client = header.client ? *header.client : peer;
  pending_.at(conn).origin.peer = PeerText(client);
  Admit(conn, client);
}

void Server::Admit(int conn, const sockaddr_storage& client) {
  Pending& pending = pending_.at(conn);
  pending.source = SourceOf(client);
  const Decision decision = admission_.Admit(pending.source, Clock::now());
  if (decision.refusal != Refusal::kNone) {
    EndPending(conn, RefusalName(decision.refusal), "refused", RefusalLine(decision));
    return;
  }
  pending.admitted = true;
  if (config_.powDifficulty == 0) {
    StartSession(conn);
    return;
  }
  pending.pow = PowChallenge::Make(config_.powDifficulty);
  if (!pending.pow) {
    EndPending(conn, "spawn-failed", "refused", RefusalLine({Refusal::kNone, std::chrono::seconds(10)}),
               "cannot make a proof-of-work challenge");
    return;
  }
  if (!pending.handshake) pending.handshake = std::make_unique<Handshake>(loop_, conn);
  pending.asked = Clock::now();
  pending.handshake->AskProofOfWork(
      PowBanner(pending.pow->Text()), config_.session.idleTimeout,
      [this, conn](const std::optional<std::string>& answer, const char* failure) {
        OnPowAnswer(conn, answer, failure);
      });
}

void Server::OnPowAnswer(int conn, const std::optional<std::string>& answer, const char* failure) {
  Pending& pending = pending_.at(conn);
  if (answer && pending.pow->Accepts(*answer)) {
    const std::chrono::duration<double> took = Clock::now() - pending.asked;
    pending.origin.powSeconds = took.count();
    StartSession(conn);
    return;
  }
  const std::string why = failure != nullptr ? failure : "wrong";
  if (why == "hangup") {
    EndPending(conn, "accepted", "hangup", "");
  } else if (why == "late") {
    EndPending(conn, "accepted", "pow-late",
               "Proof of work: no answer within " +
                   std::to_string(config_.session.idleTimeout.count()) + " s.\n");
  } else if (why == "too-long") {
    EndPending(conn, "accepted", "pow-wrong", "Proof of work: the answer is too long.\n");
  } else {
    EndPending(conn, "accepted", "pow-wrong", "Proof of work: wrong answer.\n");
  }
}

void Server::StartSession(int conn) {
  Pending& pending = pending_.at(conn);
  const std::uint64_t id = pending.id;
  const Source source = pending.source;
  std::string problem;
  std::optional<ServiceProcess> process = SpawnService(config_.launch, config_.process, problem);
  if (!process) {
    observer_.Write(JsonLine("spawn-failed").Add("session", id).Add("peer", pending.origin.peer).Add("error", problem));
    EndPending(conn, "spawn-failed", "refused",
               RefusalLine({Refusal::kNone, std::chrono::seconds(10)}));
    return;
  }
  SessionOrigin origin = std::move(pending.origin);
  DropPending(conn);  // the handshake lets go of the connection first
  running_.emplace(process->pid, id);
  sessions_.emplace(id, std::make_unique<Session>(
                            loop_, observer_, id, std::move(origin), conn, *process, config_.session,
                            [this, id, source] { SessionDone(id, source); }));
}

void Server::DropPending(int conn) {
  const auto found = pending_.find(conn);
  if (found == pending_.end()) return;
  // A handshake's callback may be what brought us here: destroy it once the
  // loop is back in control. It has let go of the connection already.
  if (found->second.handshake) {
    Handshake* handshake = found->second.handshake.release();
    loop_.After(std::chrono::seconds(0), [handshake] { delete handshake; });
  }
  pending_.erase(found);
}

void Server::EndPending(int conn, std::string_view admission, std::string_view end,
                        const std::string& line, std::string_view error) {
  Pending& pending = pending_.at(conn);
  if (pending.admitted) admission_.Release(pending.source);
  if (end == "refused") observer_.Refused(pending.origin.peer, admission);
  SessionRecord record;
  record.id = pending.id;
  record.peer = pending.origin.peer;
  record.via = pending.origin.via;
  record.admission = admission;
  record.durationSeconds = std::chrono::duration<double>(Clock::now() - pending.started).count();
  record.bytesOut = line.size();
  record.end = end;
  record.error = error;
  observer_.SessionEnded(record);
  DropPending(conn);
  CloseAfter(conn, line);
}

void Server::CloseAfter(int conn, const std::string& line) {
  // A fresh socket's buffer always has room for one line.
  if (!line.empty()) (void)send(conn, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Shut the write side and read until the player closes, so that input they
  // sent ahead does not turn the close into a reset that loses the line.
  (void)shutdown(conn, SHUT_WR);
  if (refused_.size() >= kMaxLingeringRefusals || forced_) {
    close(conn);
    return;
  }
  const EventLoop::TimerId timer = loop_.After(kCloseLinger, [this, conn] { CloseRefused(conn); });
  refused_.emplace(conn, timer);
  loop_.Watch(conn, EPOLLIN, [this, conn](std::uint32_t) {
    if (DiscardInput(conn)) CloseRefused(conn);
  });
}

void Server::CloseRefused(int conn) {
  const auto found = refused_.find(conn);
  if (found == refused_.end()) return;
  loop_.Cancel(found->second);
  refused_.erase(found);
  loop_.Forget(conn);
  close(conn);
  MaybeStop();
}

void Server::OnSignal() {
  signalfd_siginfo info{};
  while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    switch (info.ssi_signo) {
      case SIGCHLD: ReapChildren(); break;
      case SIGTERM:
        if (draining_) {
          ForceStop();
        } else {
          Drain();
        }
        break;
      case SIGINT: ForceStop(); break;
      default: break;
    }
  }
}

void Server::ReapChildren() {
  for (;;) {
    siginfo_t info{};
    // Look before reaping: while the process is a zombie its group id cannot
    // be reused, so ending the rest of its group cannot hit a stranger.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t pid = info.si_pid;
    (void)kill(-pid, SIGKILL);
    int status = 0;
    rusage usage{};
    (void)wait4(pid, &status, 0, &usage);
    const auto found = running_.find(pid);
    if (found == running_.end()) continue;
    const std::uint64_t id = found->second;
    running_.erase(found);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    sessions_.at(id)->Exited(status, seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
}

void Server::Drain() {
  draining_ = true;
  loop_.Forget(listener_);
  close(listener_);
  listener_ = -1;
  observer_.Write(JsonLine("drain").Add("live", static_cast<std::uint64_t>(sessions_.size())));
  MaybeStop();
}

void Server::ForceStop() {
  if (!draining_) Drain();
  forced_ = true;
  // Stop may finish a session, which removes it from the map: collect first.
  std::vector<Session*> live;
  live.reserve(sessions_.size());
  for (auto& [id, session] : sessions_) live.push_back(session.get());
  for (Session* session : live) session->Stop("drain");
  std::vector<int> waiting;
  for (const auto& [fd, pending] : pending_) waiting.push_back(fd);
  for (int fd : waiting) {
    // Not yet admitted: still waiting for its balancer's PROXY header.
    EndPending(fd, pending_.at(fd).admitted ? "accepted" : "proxy-header", "drain", "");
  }
  std::vector<int> lingering;
  for (const auto& [fd, timer] : refused_) lingering.push_back(fd);
  for (int fd : lingering) CloseRefused(fd);
  MaybeStop();
}

void Server::SessionDone(std::uint64_t id, const Source& source) {
  admission_.Release(source);
  // The session is mid-call: destroy it once the loop is back in control.
  loop_.After(std::chrono::seconds(0), [this, id] {
    sessions_.erase(id);
    MaybeStop();
  });
}

void Server::MaybeStop() {
  if (draining_ && sessions_.empty() && refused_.empty() && pending_.empty()) loop_.Stop();
}

}  // namespace rcbc::serve
