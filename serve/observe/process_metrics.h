#ifndef RCBC_SERVE_OBSERVE_PROCESS_METRICS_H_
#define RCBC_SERVE_OBSERVE_PROCESS_METRICS_H_

#include "serve/observe/exposition.h"

namespace rcbc::serve {

// WriteProcessMetrics gives the usual process_* series of the front itself
// (not of its sessions), read from /proc/self: CPU seconds, resident and
// virtual memory, open and allowed descriptors, start time.
void WriteProcessMetrics(Exposition& out);

// OpenProcessFiles opens, once, the /proc files WriteProcessMetrics reads,
// for a process that will not be allowed to open files later; the first
// WriteProcessMetrics does it otherwise.
void OpenProcessFiles();

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_PROCESS_METRICS_H_
