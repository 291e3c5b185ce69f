#include "serve/sandbox/filters/front_filters.h"

#include <sys/syscall.h>

#include <cstring>
#include <vector>

#include "serve/sandbox/filters/chain.h"
#include "serve/sandbox/filters/groups.h"
#include "serve/sandbox/filters/policies.h"

namespace rcbc::serve::sandbox {
namespace {

// Set once the spawning server's filter is on: its sessions inherit it.
bool spawningServerFilterOn = false;

bool Install(const Policy& policy, bool allThreads, std::string& problem) {
  return !kFrontFiltersBuiltIn || InstallFilter(policy, allThreads, problem);
}

// With a key, the spawner's clones of inits: the one row that holds it.
Row KeyRow(const SpawnerFilterKey& key) {
  return Gives({__NR_clone, Row::kEqualsWide, kCloneKeyArgument, static_cast<std::uint32_t>(key.key),
                Action::kByRow, Row::kLiteral, static_cast<std::uint32_t>(key.key >> 32)},
               Action::kAllow);
}

// The spawner's policy (policies.h) and, with a key, its clones
// before it, which makes it the session's whole policy; |rows| holds the key.
template <class Use>
auto WithSpawnerPolicy(const SpawnerFilterKey& key, Use&& use) {
  if (!key.keyed) return use(policies::kSpawner);
  Row rows[] = {KeyRow(key)};
  const Group clones{"spawner-clones", "the spawner's clones of inits, which carry its key", rows};
  std::vector<Decision> decisions{{&clones, Action::kAllow}};
  decisions.insert(decisions.end(), std::begin(policies::kSessionDecisions),
                   std::end(policies::kSessionDecisions));
  auto result = use(Policy{decisions, Action::kAllow, Action::kNoSuchCall});
  explicit_bzero(rows, sizeof rows);
  return result;
}

}  // namespace

bool InstallSupervisorFilter(std::string& problem) { return Install(policies::kSupervisor, false, problem); }

bool InstallServerFilter(std::string& problem) { return Install(policies::kServer, true, problem); }

bool InstallSpawnerFilter(const SpawnerFilterKey& key, std::string& problem) {
  return WithSpawnerPolicy(key, [&problem](const Policy& policy) { return Install(policy, false, problem); });
}

std::vector<sock_filter> SpawnerFilterProgram(const SpawnerFilterKey& key) {
  return WithSpawnerPolicy(key, [](const Policy& policy) { return BuildFilter(policy); });
}

bool InstallSpawningServerFilter(std::string& problem) {
  if (!Install(policies::kSpawningServer, true, problem)) return false;
  spawningServerFilterOn = kFrontFiltersBuiltIn;
  return true;
}

bool SpawningServerFilterOn() { return spawningServerFilterOn; }

std::vector<sock_filter> SpawningServerFilterProgram() { return BuildFilter(policies::kSpawningServer); }

}  // namespace rcbc::serve::sandbox
