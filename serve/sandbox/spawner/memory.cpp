/*
 * Maps private anonymous pages and has the kernel leave them out of forked children.
 */
#include "serve/sandbox/spawner/memory.h"

#include <sys/mman.h>

namespace rcbc::serve::sandbox {

void* SpawnerOnlyMemory(std::size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Pages that cannot be marked are unmapped, not handed out.
  if (madvise(memory, bytes, MADV_DONTFORK) != 0) {
    (void)munmap(memory, bytes);
    return nullptr;
  }
  return memory;
}

}  // namespace rcbc::serve::sandbox
