// List blocks come from malloc; tests can make the n-th allocation fail.
#include "api/list_memory.h"

#include <cstdlib>

namespace orv {

namespace {
int successes_before_failure = -1;
}  // namespace

void *ListAllocate(size_t size) {
  if (successes_before_failure == 0) return nullptr;
  if (successes_before_failure > 0) --successes_before_failure;
  return std::malloc(size == 0 ? 1 : size);
}

void ListFree(void *block) { std::free(block); }

void SetListAllocationFailure(int successes) { successes_before_failure = successes; }

}  // namespace orv
