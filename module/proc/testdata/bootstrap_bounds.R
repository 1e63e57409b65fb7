# Reference refits for bootstrap_bounds_test.cpp: the residual bootstrap
# (DGP=RES(RAW), SEED=29) of y = a * exp(-b * x) + c on profile/decay.csv
# under the bound a <= 3, which is active at the fit.
#
# Reads the uniforms of the step's random-number stream, dumped by the test
# into bootstrap_bounds_uniforms.txt (one line per sample, n uniforms each),
# and writes bootstrap_bounds_expected.txt:
#   - the fit under the bound: a = 3, c the mean of y - 3 exp(-b x) for each
#     b, and b the root of dS/db (uniroot to full precision);
#   - for each sample t and observation i: j = floor(U[t, i] n) and
#     y*_i = f_i + r_j (f the fitted values, r the residuals of the fit);
#   - the least-squares refit of y* under the bound, exact: the unbounded fit
#     when its a is at most 3 (for each b, a and c by least squares; b the
#     root of dS/db), else the fit with a held at 3 as above. SSE, a, b, c.
# Each refit is checked against nls (algorithm "port", upper bound 3 on a,
# from the fit's estimates): the same bound binds, and the estimates agree to
# the accuracy of its default convergence test.
# Run: Rscript bootstrap_bounds.R > bootstrap_bounds_expected.txt
options(digits = 17)
d <- read.csv("profile/decay.csv")
n <- nrow(d)

held_fit <- function(x, y) {
  resid <- function(b) { r <- y - 3 * exp(-b * x); r - mean(r) }
  slope <- function(b) sum(resid(b) * 3 * x * exp(-b * x))
  b <- uniroot(slope, c(0.2, 2), tol = 1e-15)$root
  c(a = 3, b = b, c = mean(y - 3 * exp(-b * x)), sse = sum(resid(b)^2))
}
free_fit <- function(x, y) {
  inner <- function(b) lm.fit(cbind(1, exp(-b * x)), y)
  slope <- function(b) { m <- inner(b); sum(m$residuals * m$coefficients[[2]] * x * exp(-b * x)) }
  b <- uniroot(slope, c(0.2, 2), tol = 1e-15)$root
  m <- inner(b)
  c(a = m$coefficients[[2]], b = b, c = m$coefficients[[1]], sse = sum(m$residuals^2))
}
exact_fit <- function(x, y) {
  f <- free_fit(x, y)
  if (f[["a"]] <= 3) f else held_fit(x, y)
}

fit <- held_fit(d$x, d$y)
stopifnot(free_fit(d$x, d$y)[["a"]] > 3)
fitted <- fit[["a"]] * exp(-fit[["b"]] * d$x) + fit[["c"]]
r <- d$y - fitted

u <- as.matrix(read.table("bootstrap_bounds_uniforms.txt", comment.char = "#"))
stopifnot(ncol(u) == n)
cat("# residual bootstrap under a <= 3, exact refits in", R.version.string, "by bootstrap_bounds.R\n")
cat("# sample sse a b c\n")
held <- 0
for (t in seq_len(nrow(u))) {
  j <- pmin(floor(u[t, ] * n), n - 1) + 1
  ys <- data.frame(x = d$x, y = fitted + r[j])
  e <- exact_fit(ys$x, ys$y)
  m <- nls(y ~ a * exp(-b * x) + c, data = ys, start = as.list(fit[c("a", "b", "c")]), algorithm = "port",
           upper = c(a = 3, b = Inf, c = Inf))
  stopifnot((coef(m)[["a"]] == 3) == (e[["a"]] == 3),
            max(abs(c(coef(m), sum(residuals(m)^2)) - e) / abs(e)) < 1e-5)
  held <- held + (e[["a"]] == 3)
  cat("sample", t, format(e[c("sse", "a", "b", "c")], digits = 17), "\n")
}
# The bound binds in some of the compared samples and not in others.
stopifnot(held > 0, held < nrow(u))
