#ifndef RCBC_SERVE_OBSERVE_REFUSAL_SUMMARY_H_
#define RCBC_SERVE_OBSERVE_REFUSAL_SUMMARY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rcbc::serve {

// RefusalSummary turns a flood of refused connections into at most one log
// line per source and limit per interval: the first refusal of a pair in an
// interval is written at once, the rest are summed and written when the
// interval ends. A flood from many sources cannot grow it without bound:
// beyond kMaxTrackedPairs pairs, refusals are summed per limit under the
// source "other" (the limits are the front's own, a handful of names).
class RefusalSummary {
 public:
  struct Count {
    std::string source;
    std::string limit;
    std::uint64_t count = 0;
  };
  static constexpr std::size_t kMaxTrackedPairs = 1024;
  static constexpr std::string_view kOtherSource = "other";

  // Add counts one refusal; true if it is the first of its pair in this
  // interval, to be written at once with a count of 1.
  bool Add(std::string_view source, std::string_view limit);
  // EndInterval gives the refusals counted but not yet written, and starts
  // a new interval.
  std::vector<Count> EndInterval();
  // Unwritten tells whether EndInterval would give anything.
  bool Unwritten() const { return unwritten_ > 0; }
  std::size_t TrackedPairs() const { return pairs_.size(); }

 private:
  using Key = std::pair<std::string, std::string>;  // source, limit
  std::map<Key, std::uint64_t, std::less<>> pairs_;  // refusals not yet written
  std::uint64_t unwritten_ = 0;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_REFUSAL_SUMMARY_H_
