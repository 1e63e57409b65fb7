// The optimiser's constraint matrices in the listing: the gradients of the
// active constraints and their factored rows, one line per constraint with
// the constraint's name, one column per parameter with the parameter's name.
#pragma once

#include <cstdint>

#include "module/numeric/matrix_printer.h"

namespace kovdorv {

struct OptimState;

// Row- and column-label printers of a matrix print whose user context is the
// OptimState: a constraint row is labelled by the name of the constraint in
// that active slot (its slot number from 1 when it has no name), a
// parameter column by the parameter's name. Each writes its label into a
// field of `width` and returns what the listing's field writer returns.
int32_t print_constraint_label(MatrixPrintRequest* request, int32_t row, int32_t width);
int32_t print_parameter_label(MatrixPrintRequest* request, int32_t column, int32_t width);

// Lists `rows` constraint rows of the parameters (row-major, rows p apart)
// under the title of optimiser message `title_message`, the label column
// headed by the text of the constraint-heading message. The host's hook for
// OptimHostHooks::constraint_matrix.
void list_constraint_matrix(OptimState* s, int title_message, const double* values, int rows);

// The optimiser's call with its row pointers (rows p apart in one block):
// lists the matrix when the state prints details (print level above 0 and
// details asked for) and the hooks can.
void print_constraint_matrix(OptimState* s, int title_message, double* const* rows, int count);

}  // namespace kovdorv
