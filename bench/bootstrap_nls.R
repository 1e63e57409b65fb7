# The R side of bench/bootstrap_bench.cpp: 1,000 residual-bootstrap refits of
# the Michaelis-Menten model with nls on 1,000 observations of the same
# design (x evenly spaced on [0.02, 2], y = 200 x/(0.1 + x) + N(0, 5^2)),
# ADJSSE-scaled residuals, each refit from the fit's estimates. Prints the
# seconds of the loop; bootstrap_nls_seconds.txt keeps them.
# Run: Rscript bench/bootstrap_nls.R
set.seed(1)
n <- 1000
x <- 0.02 + (2 - 0.02) * (0:(n - 1)) / (n - 1)
y <- 200 * x / (0.1 + x) + rnorm(n, 0, 5)
fit <- nls(y ~ vmax * x / (k + x), start = list(vmax = 180, k = 0.08))
f <- fitted(fit)
r <- resid(fit) * sqrt(n / (n - 2))
est <- coef(fit)
t <- system.time(for (b in 1:1000) {
  yb <- f + r[sample.int(n, n, replace = TRUE)]
  try(nls(yb ~ vmax * x / (k + x), start = est), silent = TRUE)
})
cat(t[["elapsed"]], "\n")
