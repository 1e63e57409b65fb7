// How the host process keeps the memory its steps free.
//
// A step frees most of what it allocates by its end, and by default the C
// library hands freed memory back to the system once 128 KB lie free at the
// top of a heap (somewhat more after large blocks were freed), and maps
// large blocks afresh. The next step then touches fresh pages again, and
// each first touch is a page fault (tens of microseconds each on a virtual
// machine), every unmapping a TLB flush on each processor the process runs
// on: milliseconds of a step's serial time. The host keeps freed memory
// for reuse instead: blocks below 32 MB come from the heaps, and free
// memory at the top of a heap is returned only beyond 256 MB. The large
// columns of data sets and output tables are the exception: they are mapped
// on their own in 2 MB pages (platform/core/large_pages.h), one fault per
// 2 MB, and unmapped when given back.
#pragma once

namespace kov {

// Sets the policy once for the process (later calls do nothing).
void keep_freed_memory();

}  // namespace kov
