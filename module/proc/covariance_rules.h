// Two rules for the covariance of the estimates that sit beside the sweep of
// inference.h: the Moore-Penrose inverse of the information matrix that the
// G4 option asks for, and the rows of the covariance matrix as OUTEST=
// writes them.
#pragma once

#include <cstdint>
#include <vector>

#include "module/proc/proc_block.h"

namespace kovdorv {

// The Moore-Penrose inverse of a symmetric p x p matrix (full storage, in
// place), from its singular value decomposition: singular values at most
// p * 1.11e-14 times the largest count as 0. Every parameter takes part in
// such an inverse, so each pivot letter is '1'; returns the number of
// singular values kept (the numerical rank), or -1 when the decomposition
// failed (then `a` and `pivot` are left as they were).
std::int32_t moore_penrose_inverse(std::vector<double>& a, std::int32_t p, std::vector<char>& pivot);

// The covariance rows of OUTEST=: row j, column k is s^2 A(j, k); missing
// when pivot letter j or k is '0' or s^2 is not finite. A negative variance
// s^2 A(j, j) makes row j missing and parameter j aliased from there on:
// its letter in `pivot` becomes '0', so column j of the rows after j is
// missing too (the rows before keep their values). p x p, row major.
std::vector<double> covariance_rows(const FitResults& results, std::vector<char>& pivot);

}  // namespace kovdorv
