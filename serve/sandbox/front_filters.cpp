#include "serve/sandbox/front_filters.h"

#include <linux/seccomp.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <iterator>
#include <vector>

#include "serve/sandbox/filter_arch.h"
#include "serve/sandbox/filter_program.h"
#include "serve/sandbox/front_allowlists.h"
#include "serve/sandbox/session_denylist.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

bool Install(std::span<const FilterRow> own, bool allThreads, std::string& problem) {
  if (!kFrontFiltersBuiltIn) return true;
  std::vector<FilterRow> rows(std::begin(allowlists::kEveryProcess), std::end(allowlists::kEveryProcess));
  rows.insert(rows.end(), own.begin(), own.end());
  return InstallFilter({rows, kKill, kKill}, allThreads, problem);
}

// The session's denylist less |needed|, with clone3 (whose flags a filter
// cannot read) answered as missing, so that libc falls back to clone,
// unless |clone3| is needed too.
std::vector<FilterRow> DenylistWithout(std::span<const long> needed, bool clone3 = false) {
  std::vector<FilterRow> rows;
  if (!clone3) {
    rows.push_back({__NR_clone3, FilterRow::kAny, 0, 0, kNoSuchCall, "clone3: libc falls back to clone"});
  }
  for (const DeniedCall& call : kDeniedCalls) {
    if (std::find(needed.begin(), needed.end(), call.number) != needed.end()) continue;
    rows.push_back({call.number, FilterRow::kAny, 0, 0, kRefuse, call.why});
  }
  for (const GuardedCall& call : kGuardedCalls) {
    for (std::size_t i = 0; i < call.count; ++i) {
      const ArgumentRule& rule = call.rules[i];
      rows.push_back({call.number, rule.test == ArgumentRule::kEquals ? FilterRow::kEquals : FilterRow::kAnyBitOf,
                      rule.index, rule.value, rule.allow ? kAllow : kRefuse, call.why});
    }
    rows.push_back({call.number, FilterRow::kAny, 0, 0, call.otherwise ? kAllow : kRefuse, call.why});
  }
  return rows;
}

}  // namespace

bool InstallSupervisorFilter(std::string& problem) {
  return Install(allowlists::kSupervisor, false, problem);
}

bool InstallServerFilter(std::string& problem) { return Install(allowlists::kServer, true, problem); }

// Without a key, an init makes its cgroup namespace once it is in its
// cgroup, which the spawner clones it into with clone3, and the init's own
// filter then refuses both. With one, the session's whole list, but for
// the spawner's own clones (front_filters.h).
// The rows are sized at once, so that no buffer holding the key is left
// behind by growing.
std::vector<FilterRow> SpawnerRows(const SpawnerFilterKey& key) {
  if (!key.keyed) return DenylistWithout(kInitSetupCalls, true);
  const std::vector<FilterRow> denied = DenylistWithout({});
  std::vector<FilterRow> rows;
  rows.reserve(2 + denied.size());
  rows.push_back({__NR_clone, FilterRow::kEqualsWide, kCloneKeyArgument, static_cast<std::uint32_t>(key.key),
                  kAllow, "the spawner's clone of an init", static_cast<std::uint32_t>(key.key >> 32)});
  rows.push_back({__NR_clone, FilterRow::kAnyBitOf, 0, kNamespaceFlags, kRefuse, "new namespaces", 0});
  rows.insert(rows.end(), denied.begin(), denied.end());
  return rows;
}

bool InstallSpawnerFilter(const SpawnerFilterKey& key, std::string& problem) {
  if (!kFrontFiltersBuiltIn) return true;
  std::vector<FilterRow> rows = SpawnerRows(key);
  const bool installed = InstallFilter({rows, kAllow, kNoSuchCall}, false, problem);
  explicit_bzero(rows.data(), rows.size() * sizeof(FilterRow));  // the key
  return installed;
}

std::vector<sock_filter> SpawnerFilterProgram(const SpawnerFilterKey& key) {
  const std::vector<FilterRow> rows = SpawnerRows(key);
  return BuildFilter({rows, kAllow, kNoSuchCall});
}

std::vector<FilterRow> SpawningServerRows() {
  std::vector<FilterRow> rows = DenylistWithout(kServerSessionCalls);
  rows.push_back({__NR_clone, FilterRow::kAnyBitOf, 0, kNamespaceFlags, kRefuse, "new namespaces"});
  return rows;
}

bool InstallSpawningServerFilter(std::string& problem) {
  if (!kFrontFiltersBuiltIn) return true;
  const std::vector<FilterRow> rows = SpawningServerRows();
  return InstallFilter({rows, kAllow, kNoSuchCall}, true, problem);
}

std::vector<sock_filter> SpawningServerFilterProgram() {
  const std::vector<FilterRow> rows = SpawningServerRows();
  return BuildFilter({rows, kAllow, kNoSuchCall});
}

}  // namespace rcbc::serve::sandbox
