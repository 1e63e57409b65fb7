// A height-balanced binary search tree threaded through records of the
// caller's own layout: the left child at byte 0, the right child at byte 8
// (pointers), the balance at byte 16 (signed 16-bit: -1 left side higher,
// 0 even, 1 right side higher), and the key at an offset the caller gives.
// A key is a 32-bit integer (key length 0, compared unsigned) or a byte
// string of the key length (compared bytewise, unsigned).
#pragma once

#include <cstdint>

namespace kovdorv {

// Inserts `node` under `*root`. Returns the node already holding an equal
// key (nothing inserted), else `node` after inserting it (children cleared,
// balance 0; `*root` changes when a rotation reaches the top). A tree whose
// keys are out of order is reported as an internal error ("ztrebld: invalid
// compare") and gives null.
void* ztrebld(void** root, void* node, int32_t key_length, int32_t key_offset);

// The node whose key equals the key of `probe` (a record of the same
// layout), or null.
void* find_tree_node(void* const* root, const void* probe, int32_t key_length, int32_t key_offset);

}  // namespace kovdorv
