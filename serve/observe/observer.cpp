#include "serve/observe/observer.h"

namespace rcbc::serve {

void Observer::SessionEnded(const SessionRecord& record) {
  JsonLine line("session");
  line.Add("session", record.id).Add("peer", record.peer);
  if (!record.via.empty()) line.Add("via", record.via);
  if (record.powSeconds) line.AddSeconds("pow_seconds", *record.powSeconds);
  line.Add("admission", record.admission);
  if (!record.confinement.empty()) line.Add("confinement", record.confinement);
  line.AddSeconds("duration", record.durationSeconds)
      .Add("bytes_in", record.bytesIn)
      .Add("bytes_out", record.bytesOut)
      .Add("end", record.end)
      .Add("queries", record.queries)
      .Add("macs", record.macs)
      .Add("verdict", record.verdict);
  if (record.cpuSeconds) {
    line.Add("cpu_ms", static_cast<std::uint64_t>(*record.cpuSeconds * 1000 + 0.5));
  }
  if (record.reserved) line.Add("reserved", true);
  if (!record.error.empty()) line.Add("error", record.error);
  log_.Write(line);
}

void Observer::Refused(std::string_view /*source*/, std::string_view /*limit*/) {}

void Observer::PowChecked(std::string_view /*result*/) {}

void Observer::Occupancy(std::size_t /*live*/, std::size_t /*pending*/) {}

}  // namespace rcbc::serve
