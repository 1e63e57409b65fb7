# Bootstrap statistics recomputed with base R from a table of samples.
# Writes bootstrap_stats.txt: the samples (rows: index, seed, SSE, three
# estimates), the fit's estimates, and per ALPHA= the standard deviations,
# the percentile limits (quantile type 2), the bias-corrected limits by
# their formula, the normal limits, and the covariance and correlation.
# Run: Rscript bootstrap_stats.R > bootstrap_stats.txt
set.seed(7)
N <- 57
b <- cbind(round(rnorm(N, 2, 0.3), 2),   # many ties
           5 + rexp(N) * 0.01,            # every sample above the estimate below
           rnorm(N, -1, 2))
b[c(4, 9, 30), 1] <- 2                    # samples equal to the estimate
est <- c(2, 4.9, -1)
g <- function(x) paste(sprintf("%.17g", x), collapse = " ")
cat("# Base R", R.version$major, ".", R.version$minor, " from bootstrap_stats.R\n", sep = "")
cat("rows", N, "\n")
cat("p", ncol(b), "\n")
for (i in 1:N) cat("row", g(c(i, 1000 + i, 0.5 * i, b[i, ])), "\n")
cat("estimates", g(est), "\n")
for (alpha in c(0.05, 0.1)) {
  z <- qnorm(1 - alpha / 2)
  count <- colSums(sweep(b, 2, est, "<="))
  z0 <- qnorm(count / N)
  bc <- perc <- matrix(0, 2, ncol(b))
  for (k in 1:ncol(b)) {
    bc[, k] <- quantile(b[, k], pnorm(c(2 * z0[k] - z, 2 * z0[k] + z)), type = 2, names = FALSE)
    perc[, k] <- quantile(b[, k], c(alpha / 2, 1 - alpha / 2), type = 2, names = FALSE)
  }
  s <- apply(b, 2, sd)
  cat("alpha", g(alpha), "\n")
  cat("count", g(count), "\n")
  cat("sd", g(s), "\n")
  cat("bc_lower", g(bc[1, ]), "\n")
  cat("bc_upper", g(bc[2, ]), "\n")
  cat("perc_lower", g(perc[1, ]), "\n")
  cat("perc_upper", g(perc[2, ]), "\n")
  cat("normal_lower", g(est - z * s), "\n")
  cat("normal_upper", g(est + z * s), "\n")
}
pk <- function(m) unlist(lapply(1:nrow(m), function(i) m[i, 1:i]))
cat("cov", g(pk(cov(b))), "\n")
cat("cor", g(pk(cor(b))), "\n")
