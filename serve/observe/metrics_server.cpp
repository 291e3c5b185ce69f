/*
 * Answers HTTP scrapes for /metrics and /livez from event loop callbacks, without blocking on a
 * client. OnListener accepts connections and Admit gives each an entry in scrapers_, keyed by
 * descriptor, with a deadline. OnReadable gathers the request until ParseHttpRequest can judge it,
 * Answer builds the response, and OnWritable sends it and calls End. An empty response marks a
 * scraper still awaiting its request. End erases the entry, so no reference to a Scraper may be
 * used after a call that can reach it.
 */
#include "serve/observe/metrics_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "serve/mechanism/listener.h"
#include "serve/observe/exposition.h"

namespace rcbc::serve {

// Has three outcomes: a request; nothing with |bad| false, when the blank line ending the head has
// not come yet; nothing with |bad| true, when the first line is malformed. "GET /metrics?x=1
// HTTP/1.1" gives the method GET and the path /metrics, while "GET /metrics" has no second space
// and is bad.
std::optional<HttpRequestLine> ParseHttpRequest(std::string_view head, bool& bad) {
  bad = false;
  std::size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) end = head.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t space = line.find(' ');
  const std::size_t second = space == std::string_view::npos ? space : line.find(' ', space + 1);
  if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
    bad = true;
    return std::nullopt;
  }
  HttpRequestLine request{std::string(line.substr(0, space)),
                          std::string(line.substr(space + 1, second - space - 1))};
  // A query string changes nothing here.
  if (const std::size_t query = request.path.find('?'); query != std::string::npos) {
    request.path.resize(query);
  }
  return request;
}

MetricsServer::~MetricsServer() {
  while (!scrapers_.empty()) End(scrapers_.begin()->first);
  if (listener_ >= 0) {
    loop_.Forget(listener_);
    close(listener_);
  }
}

// Takes over |listener|: the destructor closes it.
void MetricsServer::Start(int listener) {
  listener_ = listener;
  loop_.Watch(listener_, EPOLLIN, [this](std::uint32_t) { OnListener(); });
}

void MetricsServer::OnListener() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The client gave up before it was accepted; others may be queued behind it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The connection cannot be taken now and keeps the listener readable, so without a pause the
      // loop could be woken for it again and again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
      return;  // else EAGAIN: the queue is empty
    }
    // A refused descriptor has no entry, so End would not close it.
    if (!Admit(fd)) close(fd);
  }
}

// PauseAccepting leaves the scrape in the kernel's queue for kAcceptPause.
void MetricsServer::PauseAccepting() {
  loop_.Change(listener_, 0);
  loop_.After(kAcceptPause, [this] { loop_.Change(listener_, EPOLLIN); });
}

bool MetricsServer::Admit(int fd) {
  if (scrapers_.size() >= kMaxScrapers) {
    // Only a scraper that has not been answered yet can be evicted. If all are being answered
    // there is none, and the newcomer is turned away.
    const int evicted = OldestAwaitingRequest();
    if (evicted < 0) return false;
    End(evicted);
  }
  // The entry must exist before the watch and the timer can fire, as both look it up with at().
  Scraper& scraper = scrapers_[fd];
  scraper.arrival = arrivals_++;
  SetDeadline(fd, scraper, kRequestDeadline);
  loop_.Watch(fd, EPOLLIN, [this, fd](std::uint32_t) {
    // Once answered, an error or hang-up is the write's to find.
    if (scrapers_.at(fd).response.empty()) {
      OnReadable(fd);
    } else {
      OnWritable(fd);
    }
  });
  return true;
}

int MetricsServer::OldestAwaitingRequest() const {
  int oldest = -1;
  std::uint64_t arrival = 0;
  for (const auto& [fd, scraper] : scrapers_) {
    // Arrival numbers decide, since descriptor numbers are reused and say nothing about age.
    if (scraper.response.empty() && (oldest < 0 || scraper.arrival < arrival)) {
      oldest = fd;
      arrival = scraper.arrival;
    }
  }
  return oldest;
}

void MetricsServer::SetDeadline(int fd, Scraper& scraper, std::chrono::seconds after) {
  if (scraper.deadline != 0) loop_.Cancel(scraper.deadline);
  scraper.deadline = loop_.After(after, [this, fd] {
    // This timer is spent; 0 keeps End from cancelling it.
    scrapers_.at(fd).deadline = 0;
    End(fd);
  });
}

void MetricsServer::OnReadable(int fd) {
  Scraper& scraper = scrapers_.at(fd);
  std::array<char, 1024> buffer{};
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0 && (WouldBlock(errno) || errno == EINTR)) return;
  if (n <= 0) {
    End(fd);
    return;
  }
  scraper.request.append(buffer.data(), static_cast<std::size_t>(n));
  bool bad = false;
  const std::optional<HttpRequestLine> request = ParseHttpRequest(scraper.request, bad);
  if (!request) {
    // The size limit applies only while the head is incomplete. Below it the scraper waits for
    // more bytes, bounded by its deadline.
    if (bad || scraper.request.size() > kMaxRequestBytes) {
      Answer(fd, scraper, "400 Bad Request", "text/plain", "bad request\n");
    }
    return;
  }
  if (request->method != "GET") {
    Answer(fd, scraper, "405 Method Not Allowed", "text/plain", "only GET\n");
  } else if (request->path == "/metrics") {
    Answer(fd, scraper, "200 OK", Exposition::kContentType, metrics_());
  } else if (request->path == "/livez") {
    Answer(fd, scraper, "200 OK", "text/plain", "ok\n");
  } else {
    Answer(fd, scraper, "404 Not Found", "text/plain", "/metrics or /livez\n");
  }
}

void MetricsServer::Answer(int fd, Scraper& scraper, std::string_view status, std::string_view type,
                           const std::string& body) {
  scraper.response.append("HTTP/1.0 ").append(status).append("\r\nContent-Type: ").append(type);
  scraper.response.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  scraper.response.append("\r\nConnection: close\r\n\r\n").append(body);
  // The new deadline and event mask come before OnWritable, which may send everything at once and
  // end the scraper, leaving |scraper| dangling.
  SetDeadline(fd, scraper, kAnswerDeadline);
  loop_.Change(fd, EPOLLOUT);
  OnWritable(fd);
}

void MetricsServer::OnWritable(int fd) {
  Scraper& scraper = scrapers_.at(fd);
  while (scraper.sent < scraper.response.size()) {
    const ssize_t n = send(fd, scraper.response.data() + scraper.sent, scraper.response.size() - scraper.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    // The count in |sent| lets the next call resume where this one stopped.
    if (n < 0 && WouldBlock(errno)) return;  // the loop calls again
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    scraper.sent += static_cast<std::size_t>(n);
  }
  // Reached both when all is sent and when sending failed; either way the connection is over.
  End(fd);
}

void MetricsServer::End(int fd) {
  const auto found = scrapers_.find(fd);
  if (found == scrapers_.end()) return;
  // A timer left running would look up an erased entry, or end a later connection that was given
  // the same number.
  if (found->second.deadline != 0) loop_.Cancel(found->second.deadline);
  scrapers_.erase(found);
  // Forgotten before the close, after which the kernel may hand the same number to a new
  // connection.
  loop_.Forget(fd);
  (void)shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace rcbc::serve
