#ifndef RCBC_SERVE_OBSERVE_METRICS_SERVER_H_
#define RCBC_SERVE_OBSERVE_METRICS_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "serve/mechanism/event_loop.h"

namespace rcbc::serve {

// HttpRequestLine is what a scraper asked for: the method and the path.
struct HttpRequestLine {
  std::string method;
  std::string path;
};

// ParseHttpRequest reads the head of an HTTP/1.x request, ended by an empty
// line. std::nullopt while it is incomplete; |bad| is set if it can never be
// a request this server answers.
std::optional<HttpRequestLine> ParseHttpRequest(std::string_view head, bool& bad);

// MetricsServer answers the monitoring on a listener of its own, on the
// front's event loop, never on the players' port: GET /metrics with the
// metrics, GET /livez with "ok" (the loop is turning). One request per
// connection, HTTP/1.0 style: the answer, then the close.
//
// A probe must not be starved by connections that ask nothing: the kubelet
// restarts a pod whose /livez goes unanswered, ending every game. So a
// scraper has kRequestDeadline to send its whole request (at most
// kMaxRequestBytes), then kAnswerDeadline to take the answer; and when
// kMaxScrapers are connected, a newcomer takes the place of the one that
// has waited longest without a whole request. Only when every slot is
// being answered, which takes no longer than a socket buffer's worth of
// sending, is the newcomer closed at once.
//
// Out of descriptors, accepting pauses for kAcceptPause, as the players'
// listener does (serve/mechanism/listener.h).
class MetricsServer {
 public:
  using Metrics = std::function<std::string()>;
  static constexpr std::size_t kMaxScrapers = 8;
  static constexpr std::size_t kMaxRequestBytes = 4096;
  // Prometheus and the kubelet send their request as soon as they connect.
  static constexpr std::chrono::seconds kRequestDeadline{2};
  static constexpr std::chrono::seconds kAnswerDeadline{5};
  static constexpr int kBacklog = 16;  // its listener's queue

  MetricsServer(EventLoop& loop, Metrics metrics) : loop_(loop), metrics_(std::move(metrics)) {}
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();

  // Start serves on |listener|, which it takes over: made with Listen
  // (serve/mechanism/listener.h) and kBacklog before the front leaves the
  // host's network (serve/sandbox/session_network.h).
  void Start(int listener);

 private:
  struct Scraper {
    std::uint64_t arrival = 0;  // order of acceptance: the smaller, the older
    std::string request;
    std::string response;  // empty until the whole request has come
    std::size_t sent = 0;
    EventLoop::TimerId deadline = 0;
  };
  void OnListener();
  void PauseAccepting();
  // Admit gives |fd| a slot, evicting the scraper that has waited longest
  // for its request if none is free; false if every slot is being answered.
  bool Admit(int fd);
  // OldestAwaitingRequest is the scraper a newcomer evicts: the one that has
  // waited longest without a whole request; -1 if every one is being answered.
  int OldestAwaitingRequest() const;
  void SetDeadline(int fd, Scraper& scraper, std::chrono::seconds after);
  void OnReadable(int fd);
  void OnWritable(int fd);
  void Answer(int fd, Scraper& scraper, std::string_view status, std::string_view type, const std::string& body);
  void End(int fd);

  EventLoop& loop_;
  Metrics metrics_;
  int listener_ = -1;
  std::uint64_t arrivals_ = 0;
  std::unordered_map<int, Scraper> scrapers_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_METRICS_SERVER_H_
