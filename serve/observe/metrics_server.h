#ifndef RCBC_SERVE_OBSERVE_METRICS_SERVER_H_
#define RCBC_SERVE_OBSERVE_METRICS_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "serve/event_loop.h"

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
// connection, HTTP/1.0 style: the answer, then the close. A scraper has
// kDeadline for the whole exchange and kMaxRequestBytes for its request; at
// most kMaxScrapers are served at once, the rest are closed at once.
class MetricsServer {
 public:
  using Metrics = std::function<std::string()>;
  static constexpr std::size_t kMaxScrapers = 8;
  static constexpr std::size_t kMaxRequestBytes = 4096;
  static constexpr std::chrono::seconds kDeadline{5};

  MetricsServer(EventLoop& loop, Metrics metrics) : loop_(loop), metrics_(std::move(metrics)) {}
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();

  // Listen makes the listening socket on |address| (numeric, IPv4 or IPv6)
  // and |port|: -1, with |problem| naming --metrics, if it cannot. The front
  // makes it before it leaves the host's network (serve/sandbox/session_network.h).
  static int Listen(const std::string& address, std::uint16_t port, std::string& problem);
  // Start serves on |listener|, which it takes over.
  void Start(int listener);

 private:
  struct Scraper {
    std::string request;
    std::string response;
    std::size_t sent = 0;
    EventLoop::TimerId deadline = 0;
  };
  void OnListener();
  void OnReadable(int fd);
  void OnWritable(int fd);
  void Answer(int fd, Scraper& scraper, std::string_view status, std::string_view type, const std::string& body);
  void End(int fd);

  EventLoop& loop_;
  Metrics metrics_;
  int listener_ = -1;
  std::unordered_map<int, Scraper> scrapers_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_METRICS_SERVER_H_
