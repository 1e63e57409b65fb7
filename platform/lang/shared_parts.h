// Parts of derivative expressions computed once into temporaries.
#pragma once

#include <vector>

#include "platform/lang/program_impl.h"

namespace kov::lang {

// Smallest part (operations, written out) worth a temporary of its own.
inline constexpr int kSharedPartSize = 24;

// The derivative of exp(u) holds exp(u) itself, that of a product both
// factors: derivative expressions are graphs whose parts recur. Written out,
// a chain of n such operations spells its parts O(n^2) or O(n^3) times. Every
// part of the expressions *roots point at that they would spell out more than
// once and that has at least kSharedPartSize operations is computed once, into
// a hidden temporary, by an assignment appended to `out` (at the place of
// `at`); the roots are rewritten to read the temporaries. Values are the same
// operations on the same operands, and a value that is not finite is caught
// in the statements that read it, as before. Branches of conditional
// expressions stay as they are: only the branch taken may run.
void share_parts(Program::Impl& P, const std::vector<int*>& roots, const Stmt& at, std::vector<Stmt>& out);

}  // namespace kov::lang
