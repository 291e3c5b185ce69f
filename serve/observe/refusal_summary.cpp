/*
 * Keeps a map from pair to unwritten refusals, where an entry of 0 means that the pair's first was
 * already written, and a missing entry that its next is the first.
 */
#include "serve/observe/refusal_summary.h"

namespace rcbc::serve {

bool RefusalSummary::Add(std::string_view source, std::string_view limit) {
  Key key{std::string(source), std::string(limit)};
  auto found = pairs_.find(key);
  if (found == pairs_.end()) {
    if (pairs_.size() < kMaxTrackedPairs) {
      // Tracked with nothing unwritten: this one is written at once.
      pairs_.emplace(std::move(key), 0);
      return true;
    }
    // The shared entry is added even at the cap, one per limit, and is summed from its very first
    // refusal.
    key.first = kOtherSource;
    found = pairs_.try_emplace(std::move(key), 0).first;
  }
  ++found->second;
  ++unwritten_;
  return false;
}

std::vector<RefusalSummary::Count> RefusalSummary::EndInterval() {
  std::vector<Count> counts;
  for (const auto& [key, count] : pairs_) {
    if (count > 0) counts.push_back({key.first, key.second, count});
  }
  pairs_.clear();
  unwritten_ = 0;
  return counts;
}

}  // namespace rcbc::serve
