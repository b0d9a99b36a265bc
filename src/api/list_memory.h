// list_memory.h - the heap of the lists handed to callers.
#ifndef ORV_API_LIST_MEMORY_H
#define ORV_API_LIST_MEMORY_H

#include <cstddef>

namespace orv {

// Every node, name and data block of a returned list is one block from here,
// and goes back only through ListFree. A block of 0 bytes is still a distinct
// block, so a null result always means that memory ran out.
void *ListAllocate(size_t size);
void ListFree(void *block);

// For tests: after `successes` more successful allocations every one fails;
// a negative count turns the failure off.
void SetListAllocationFailure(int successes);

}  // namespace orv

#endif  // ORV_API_LIST_MEMORY_H
