# Helpers shared by the R scripts that write the test fixtures (sourced by
# the make_fixtures.R of module/e2e/rnls, module/e2e/scale and
# module/proc/testdata/estimate): numbers with 17 significant digits, a small JSON writer,
# the rows of a matrix, and nls() with analytic derivatives.
options(digits = 17)
fmt <- function(x) trimws(formatC(x, digits = 17, format = "g"))

# A named list is an object, an unnamed list an array; a vector of length
# one (without dimensions) a scalar, a longer one an array; NA and NULL are
# null.
json <- function(x) {
  if (is.list(x)) {
    nm <- names(x)
    if (is.null(nm)) return(paste0("[", paste(sapply(x, json), collapse = ", "), "]"))
    return(paste0("{\n", paste0(" \"", nm, "\": ", sapply(x, json), collapse = ",\n"), "\n}"))
  }
  if (is.null(x)) return("null")
  if (is.character(x)) {
    s <- paste0("\"", gsub("\n", "\\n", gsub("\"", "\\\"", x, fixed = TRUE), fixed = TRUE), "\"")
  } else if (is.logical(x)) {
    s <- ifelse(is.na(x), "null", ifelse(x, "true", "false"))
  } else {
    s <- ifelse(is.na(x), "null", fmt(x))
  }
  if (length(x) == 1 && is.null(dim(x))) s else paste0("[", paste(s, collapse = ", "), "]")
}
matrows <- function(m) lapply(seq_len(nrow(m)), function(i) unname(m[i, ]))

# nls with analytic derivatives (deriv()), so that convergence is not limited by
# finite-difference gradients.
anls <- function(rhs, resp, pars, data, start, weights = NULL) {
  g <- deriv(rhs, pars, function.arg = c(pars, setdiff(all.vars(rhs), pars)))
  args <- paste(c(pars, setdiff(all.vars(rhs), pars)), collapse = ", ")
  fml <- as.formula(paste(resp, "~ g(", args, ")"))
  environment(fml) <- environment()
  # R's relative-offset criterion stalls near 1e-8 in double precision; at that
  # point the estimates are within about 1e-8 standard errors of the minimum.
  ctl <- nls.control(tol = 1e-8, maxiter = 200, minFactor = 1e-12, warnOnly = TRUE)
  fit <- if (is.null(weights)) nls(fml, data = data, start = start, control = ctl)
         else nls(fml, data = data, start = start, weights = weights, control = ctl)
  stopifnot(fit$convInfo$finTol < 2e-8)
  fit
}
