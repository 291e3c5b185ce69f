#ifndef RCBC_SERVE_SANDBOX_SPAWNER_MEMORY_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_MEMORY_H_

#include <cstddef>

// Memory of the spawner's that no init it clones is given a copy of
// (MADV_DONTFORK): for what no init needs, and what no session may hold.
// Every page the spawner writes while an init that shares it lives is
// copied for the spawner, so what it writes before each session lives here
// too.
namespace rcbc::serve::sandbox {

// SpawnerOnlyMemory maps |bytes| of zeroed memory, never to be unmapped;
// nullptr, with errno set, if the kernel refuses.
void* SpawnerOnlyMemory(std::size_t bytes);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_MEMORY_H_
