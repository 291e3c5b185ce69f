#ifndef RCBC_SERVE_OBSERVE_PROCESS_METRICS_H_
#define RCBC_SERVE_OBSERVE_PROCESS_METRICS_H_

#include "serve/observe/exposition.h"

namespace rcbc::serve {

// WriteProcessMetrics gives the usual process_* series of the front itself
// (not of its sessions), read from /proc/self: CPU seconds, resident and
// virtual memory, open and allowed descriptors, start time.
void WriteProcessMetrics(Exposition& out);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_PROCESS_METRICS_H_
