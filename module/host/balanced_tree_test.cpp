#include "module/host/balanced_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace kovdorv {
namespace {

// The record layout the tree expects, with an integer key at 20 and a
// four-byte text key at 24.
struct Node {
  Node* left;
  Node* right;
  int16_t balance;
  int16_t pad;
  uint32_t key;
  char text[4];
};
static_assert(offsetof(Node, balance) == 16 && offsetof(Node, key) == 20 && offsetof(Node, text) == 24);

// Height of the subtree; checks order bounds and that each balance is the
// height difference (and within -1..1).
int check(const Node* n, const uint32_t* low, const uint32_t* high) {
  if (n == nullptr) return 0;
  if (low != nullptr) {
    EXPECT_GT(n->key, *low);
  }
  if (high != nullptr) {
    EXPECT_LT(n->key, *high);
  }
  const int l = check(n->left, low, &n->key), r = check(n->right, &n->key, high);
  EXPECT_EQ(n->balance, r - l) << n->key;
  EXPECT_LE(std::abs(r - l), 1) << n->key;
  return 1 + std::max(l, r);
}

TEST(BalancedTree, StaysOrderedAndBalancedForEveryInsertionOrder) {
  std::vector<uint32_t> ascending(200), descending(200), zigzag, shuffled(200);
  for (uint32_t i = 0; i < 200; ++i) ascending[i] = i, descending[i] = 199 - i, shuffled[i] = i * 7919u;
  for (uint32_t i = 0; i < 100; ++i) zigzag.push_back(i), zigzag.push_back(199 - i);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  shuffled.push_back(0xFFFFFFF0u);  // unsigned: above every other key
  for (const auto* keys : {&ascending, &descending, &zigzag, &shuffled}) {
    std::deque<Node> nodes;
    void* root = nullptr;
    for (uint32_t k : *keys) {
      Node& n = nodes.emplace_back(Node{nullptr, nullptr, 7, 0, k, {}});
      EXPECT_EQ(ztrebld(&root, &n, 0, 20), &n);
    }
    const int height = check(static_cast<Node*>(root), nullptr, nullptr);
    // A height-balanced tree of n nodes is below 1.45 log2(n + 2).
    EXPECT_LT(height, 1.45 * std::log2(keys->size() + 2.0));
    for (const Node& n : nodes) EXPECT_EQ(find_tree_node(&root, &n, 0, 20), &n);
    // An equal key gives the node that holds it, and the tree is unchanged.
    Node again{nullptr, nullptr, 0, 0, (*keys)[keys->size() / 2], {}};
    EXPECT_EQ(ztrebld(&root, &again, 0, 20), find_tree_node(&root, &again, 0, 20));
    EXPECT_NE(ztrebld(&root, &again, 0, 20), &again);
    Node absent{nullptr, nullptr, 0, 0, 100000, {}};
    EXPECT_EQ(find_tree_node(&root, &absent, 0, 20), nullptr);
  }
}

TEST(BalancedTree, TextKeysCompareBytewiseUnsigned) {
  std::deque<Node> nodes;
  void* root = nullptr;
  for (const char* t : {"beta", "alph", "\xe9tat", "zeta", "beta"}) {
    Node& n = nodes.emplace_back(Node{nullptr, nullptr, 0, 0, 0, {}});
    std::memcpy(n.text, t, 4);
    ztrebld(&root, &n, 4, 24);
  }
  // The second "beta" found the first; 0xE9 sorts above 'z'.
  EXPECT_EQ(find_tree_node(&root, &nodes[4], 4, 24), &nodes[0]);
  const Node* n = static_cast<Node*>(root);
  while (n->right != nullptr) n = n->right;
  EXPECT_EQ(n, &nodes[2]);
  EXPECT_EQ(find_tree_node(nullptr, &nodes[0], 4, 24), nullptr);
}

}  // namespace
}  // namespace kovdorv
