#include "challenge/events_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace rcbc {

void EventsChannel::QuerySpent() { Send("query"); }
void EventsChannel::MacIssued() { Send("mac"); }

void EventsChannel::Verified(Verdict verdict) {
  switch (verdict) {
    case Verdict::kForged: Send("verdict forged"); break;
    case Verdict::kFailed: Send("verdict failed"); break;
    case Verdict::kReplay: Send("verdict replay"); break;
  }
}

void EventsChannel::Send(std::string_view event) const {
  // MSG_NOSIGNAL: a host that has gone away must not end the game by SIGPIPE.
  (void)send(fd_, event.data(), event.size(), MSG_NOSIGNAL);  // Dropped on failure.
}

std::optional<int> EventsFdFromEnvironment(std::string& problem) {
  const char* value = std::getenv(kEventsFdVariable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  struct stat status {};
  if (error != std::errc() || end != text.data() + text.size() || fd <= 2 ||
      fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
    problem = std::string(kEventsFdVariable) + " must name an open socket descriptor above 2";
    return -1;
  }
  return fd;
}

}  // namespace rcbc
