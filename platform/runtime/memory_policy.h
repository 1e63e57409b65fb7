// How the host process keeps the memory its steps free, and what it reserves
// under a limit on its address space.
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
//
// Address space that is reserved but never used still counts against a
// limit on the address space (`ulimit -v`, as batch systems set it). By
// default the C library gives each thread that allocates a heap of its own
// (an arena) that reserves 64 MB, and 128 MB while it is placed, and each
// thread a stack of 8 MB: on 8 threads ten times what a small run uses.
// Under a limit the process bounds both by it (address_budget): one arena
// for each whole gigabyte of the limit, at least the main one (which grows
// in place and reserves nothing ahead), and thread stacks of a 128th of the
// limit, at least 2 MB; the step's own thread, whose stack the compiler
// needs (platform/core/large_stack.h), takes an eighth of the limit, at least
// 8 MB (twice what the deepest programs use) and at most its usual size. Without the
// bound an arena that cannot be placed leaves its thread with none, and
// every allocation there then maps memory of its own (a failed reservation
// of 128 MB first): a run far slower than its work. The helper threads (the
// pools' workers, the data-set writer's, the drawing threads) take stacks of
// their own kind's size whatever the limit (platform/core/thread_group.h),
// and a compiled program's cells a share of the limit
// (platform/lang/program.cpp), so that 64 refit workers and three programs
// fit where one run's memory does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kov {

// What the process reserves under a limit of `limit` bytes of address space
// (0: none, nothing is bounded).
struct AddressBudget {
  int arenas = 0;                // the C library's arenas at most, the main one included (0: its default)
  std::size_t thread_stack = 0;  // bytes of a thread's stack (0: the library's default)
  std::size_t step_stack = 0;    // bytes of the stack of the step's thread
};
AddressBudget address_budget(std::uint64_t limit);

// The stack of the thread a step runs on, under the limit that getrlimit
// reports now.
std::size_t step_stack_bytes();

// Sets the policy once for the process (later calls do nothing): freed
// memory kept, and under the address-space limit that getrlimit reports
// when it is first called, the arenas and the threads started afterwards
// bounded by address_budget. Called before the process starts threads.
void keep_freed_memory();

}  // namespace kov
