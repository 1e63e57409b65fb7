# The bootstrap statistics of bootstrap_run_test.cpp recomputed with base R
# from the BOOT data set the step wrote (bootstrap_puromycin_boot.csv) and
# the fit's estimates (bootstrap_puromycin_estimates.txt), ALPHA=0.05:
# sd, quantile(type = 2), the bias-corrected limits by their formula, the
# normal limits, cov and cor of the converged samples.
# Run: Rscript bootstrap_puromycin.R > bootstrap_puromycin_R.txt
boot <- read.csv("bootstrap_puromycin_boot.csv", check.names = FALSE)
est <- scan("bootstrap_puromycin_estimates.txt", comment.char = "#", quiet = TRUE)
b <- as.matrix(boot[!is.na(boot$`_SSE_`), c("vmax", "k")])
N <- nrow(b)
alpha <- 0.05
z <- qnorm(1 - alpha / 2)
g <- function(x) paste(sprintf("%.17g", x), collapse = " ")
cat("# Base R ", R.version$major, ".", R.version$minor, ", bootstrap_puromycin.R\n", sep = "")
cat("converged", N, "\n")
s <- apply(b, 2, sd)
z0 <- qnorm(colSums(sweep(b, 2, est, "<=")) / N)
bc <- sapply(1:2, function(k) quantile(b[, k], pnorm(c(2 * z0[k] - z, 2 * z0[k] + z)), type = 2, names = FALSE))
perc <- sapply(1:2, function(k) quantile(b[, k], c(alpha / 2, 1 - alpha / 2), type = 2, names = FALSE))
cat("BootStdDev", g(s), "\n")
cat("BCLowerCL", g(bc[1, ]), "\n")
cat("BCUpperCL", g(bc[2, ]), "\n")
cat("PercLowerCL", g(perc[1, ]), "\n")
cat("percUpperCL", g(perc[2, ]), "\n")
cat("NormalLowerCL", g(est - z * s), "\n")
cat("NormalUpperCL", g(est + z * s), "\n")
cat("BootstrapCov", g(t(cov(b))), "\n")
cat("BootstrapCorr", g(t(cor(b))), "\n")
