# Reference fit for bound_start_test.cpp: y = a * exp(-b * x) + c on
# decay12.csv under the bound c <= 0.1 (the fit without it has c near 0.2,
# so the bound binds at the answer).
#
# R's nls (algorithm "port", upper bound 0.1 on c) is run from starts on the
# bound and inside it (it refuses a start beyond the bound); every start
# must reach the same answer.
# The answer is the fit with c held at 0.1, solved to full precision: for
# each b, a by linear least squares; b the root of dS/db (uniroot). The
# bounded nls fits must agree with it, since the bound binds. Writes
# "sse a b c" of the bounded fit.
# Run: Rscript bound_start.R > bound_start_expected.txt
options(digits = 17)
d <- read.csv("decay12.csv")
starts <- list(c(a = 3, b = 0.4, c = 0.1), c(a = 3, b = 0.4, c = 0.05), c(a = 2.5, b = 0.5, c = 0.09))
fits <- lapply(starts, function(s)
  nls(y ~ a * exp(-b * x) + c, data = d, start = as.list(s), algorithm = "port",
      upper = c(a = Inf, b = Inf, c = 0.1), control = nls.control(tol = 1e-12, maxiter = 500)))
x <- d$x
z <- d$y - 0.1
a_of <- function(b) sum(z * exp(-b * x)) / sum(exp(-2 * b * x))
slope <- function(b) { a <- a_of(b); sum((z - a * exp(-b * x)) * a * x * exp(-b * x)) }
b <- uniroot(slope, c(0.1, 1), tol = 1e-15)$root
a <- a_of(b)
ref <- c(sse = sum((z - a * exp(-b * x))^2), a = a, b = b, c = 0.1)
for (f in fits) {
  got <- c(sse = sum(resid(f)^2), coef(f))
  # To the accuracy of nls's convergence test: 1e-8 on the estimates, the
  # square of it on the sum of squares.
  stopifnot(abs(got[["c"]] - 0.1) < 1e-12,
            abs(got[["sse"]] - ref[["sse"]]) <= 1e-12 * ref[["sse"]],
            all(abs(got[c("a", "b")] - ref[c("a", "b")]) <= 1e-8 * abs(ref[c("a", "b")])))
}
cat("# sse a b c: nls(algorithm = \"port\", upper c = 0.1), checked against the fit with c held at 0.1\n")
cat(sprintf("%.15g", ref[c("sse", "a", "b", "c")]), "\n")
