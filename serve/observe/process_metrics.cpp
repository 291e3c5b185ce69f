/*
 * Reads the process's own figures from /proc and writes them as metrics. The handles and the boot
 * time are obtained once, by OpenProcessFiles or by the first write, and kept; later calls reread
 * through the same handles, which works even when opening files is no longer allowed. What cannot
 * be read from /proc counts as 0.
 */
#include "serve/observe/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rcbc::serve {
namespace {

// What OpenProcessFiles opens, for good.
struct ProcessFiles {
  int stat = -1;           // /proc/self/stat
  DIR* fds = nullptr;      // /proc/self/fd
  double bootTime = 0;
};

double BootTime();

// Opened the first time it is asked for.
const ProcessFiles& Opened() {
  static const ProcessFiles files{open("/proc/self/stat", O_RDONLY | O_CLOEXEC), opendir("/proc/self/fd"),
                                  BootTime()};
  return files;
}

// StatFields gives /proc/self/stat's fields after the command name, which
// may hold spaces: the first is the state (field 3).
std::vector<std::string> StatFields() {
  std::array<char, 1024> buffer{};
  const int stat = Opened().stat;
  // Reading from offset 0 each time gives the current figures through the same descriptor.
  const ssize_t n = stat >= 0 ? pread(stat, buffer.data(), buffer.size() - 1, 0) : -1;
  const std::string text(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  std::vector<std::string> fields;
  // The name itself may hold a ')', so the last one ends it: "7 (a) b) S 1" leaves "S 1".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// BootTime is when the machine started, in seconds since the epoch.
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    // Drops the rest of the line, so that the next word read is again a key.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

double OpenDescriptors() {
  DIR* const dir = Opened().fds;
  if (dir == nullptr) return 0;
  // The stream stays open between calls, so it must go back to the start, or a second call would
  // find no entries.
  rewinddir(dir);
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count - 1;  // the directory being read
}

}  // namespace

void OpenProcessFiles() { (void)Opened(); }

void WriteProcessMetrics(Exposition& out) {
  const std::vector<std::string> stat = StatFields();
  // Field numbers as proc(5) gives them; fields[0] is field 3.
  const auto field = [&](std::size_t number) {
    // Field 14 is index 11; a missing field gives 0. Only numeric fields may be asked for, as
    // std::stod throws on the state letter.
    return number - 3 < stat.size() ? std::stod(stat[number - 3]) : 0.0;
  };
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
  out.Family("process_cpu_seconds_total", "counter", "User and system CPU time the front has spent, its sessions apart.");
  out.Sample("process_cpu_seconds_total", (field(14) + field(15)) / ticks);
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory of the front.");
  out.Sample("process_resident_memory_bytes", field(24) * page);
  out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory of the front.");
  out.Sample("process_virtual_memory_bytes", field(23));
  out.Family("process_start_time_seconds", "gauge", "When the front started, in seconds since the epoch.");
  // Field 22 counts ticks since boot: at 100 ticks a second, 5000 means 50 seconds after the boot
  // time.
  out.Sample("process_start_time_seconds", Opened().bootTime + field(22) / ticks);
  out.Family("process_open_fds", "gauge", "Open file descriptors of the front.");
  out.Sample("process_open_fds", OpenDescriptors());
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    out.Family("process_max_fds", "gauge", "The front's limit on open file descriptors.");
    out.Sample("process_max_fds", static_cast<double>(files.rlim_cur));
  }
}

}  // namespace rcbc::serve
