/*
 * Inserts into and searches a height-balanced tree whose links and balances sit inside the
 * caller's records, so nothing is allocated here. Insert and lookup steer by one three-way key
 * comparison, whose result -1 or 1 also names the child side to follow. An insert walks down to
 * hang the record, walks part of that path again to set balances, then rotates at one place if
 * needed.
 */
#include "module/host/balanced_tree.h"

#include <cstring>

#include "module/abi/host_services.h"

namespace kovdorv {
namespace {

using Byte = unsigned char;

// The side must be -1 or 1; a 0 would pick the right child.
void*& link(void* node, int side) { return *reinterpret_cast<void**>(static_cast<Byte*>(node) + (side < 0 ? 0 : 8)); }
int16_t& balance(void* node) { return *reinterpret_cast<int16_t*>(static_cast<Byte*>(node) + 16); }

// -1, 0 or 1 as the key of a is below, equal to or above the key of b.
int compare_keys(const void* a, const void* b, int32_t key_length, int32_t key_offset) {
  const Byte* ka = static_cast<const Byte*>(a) + key_offset;
  const Byte* kb = static_cast<const Byte*>(b) + key_offset;
  if (key_length == 0) {
    uint32_t x, y;
    // memcpy reads the integer at any key offset, aligned or not.
    std::memcpy(&x, ka, 4);
    std::memcpy(&y, kb, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int c = std::memcmp(ka, kb, static_cast<std::size_t>(key_length));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

void* ztrebld(void** root, void* node, int32_t key_length, int32_t key_offset) {
  link(node, -1) = nullptr;
  link(node, 1) = nullptr;
  balance(node) = 0;
  if (*root == nullptr) {
    *root = node;
    return node;
  }
  // Walk down; remember the last node whose balance is not 0 (the balance
  // point, the root when there is none) and its parent.
  void* parent_of_point = nullptr;
  void* point = *root;
  for (void* p = *root;;) {
    const int c = compare_keys(node, p, key_length, key_offset);
    if (c == 0) return p;
    void* next = link(p, c);
    if (next == nullptr) {
      link(p, c) = node;
      break;
    }
    if (balance(next) != 0) {
      parent_of_point = p;
      point = next;
    }
    p = next;
  }
  // Below the balance point every node on the path leans to the side taken.
  const int side = compare_keys(node, point, key_length, key_offset);
  void* child = link(point, side);
  // When the record hangs directly under the balance point, child is already node and the loop
  // does nothing.
  for (void* p = child; p != node;) {
    const int c = compare_keys(node, p, key_length, key_offset);
    if (c == 0) {
      host_internal_error("ztrebld: invalid compare");
      return nullptr;
    }
    balance(p) = static_cast<int16_t>(c);
    p = link(p, c);
  }
  // Every node on the path was even, so point is the root and the whole tree grows one level.
  if (balance(point) == 0) {
    balance(point) = static_cast<int16_t>(side);
    return node;
  }
  // The lower side grew, so this subtree keeps its height and nothing above it changes.
  if (balance(point) == -side) {
    balance(point) = 0;
    return node;
  }
  void* top;
  // Inserting 1, 2, 3 gets here with point 1 and child 2; 2 becomes the top.
  if (balance(child) == side) {  // single rotation
    top = child;
    link(point, side) = link(child, -side);
    link(child, -side) = point;
    balance(point) = balance(child) = 0;
  } else {  // double rotation
    // Inserting 1, 3, 2 gets here with point 1 and child 3; the grandchild 2 becomes the top.
    top = link(child, -side);
    link(child, -side) = link(top, side);
    link(top, side) = child;
    link(point, side) = link(top, -side);
    link(top, -side) = point;
    const int b = balance(top);
    // The top's two subtrees go to point and child, and the one given the lower subtree leans away
    // from it. With b 0 the top is the new record and both end even.
    balance(point) = static_cast<int16_t>(b == side ? -side : 0);
    balance(child) = static_cast<int16_t>(b == -side ? side : 0);
    balance(top) = 0;
  }
  if (parent_of_point == nullptr) *root = top;
  else if (link(parent_of_point, 1) == point) link(parent_of_point, 1) = top;
  else link(parent_of_point, -1) = top;
  return node;
}

void* find_tree_node(void* const* root, const void* probe, int32_t key_length, int32_t key_offset) {
  for (void* p = root != nullptr ? *root : nullptr; p != nullptr;) {
    const int c = compare_keys(probe, p, key_length, key_offset);
    if (c == 0) return p;
    p = link(p, c);
  }
  return nullptr;
}

}  // namespace kovdorv
