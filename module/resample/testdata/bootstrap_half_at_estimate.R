# Fixture for the bias-corrected limits when exactly half of a parameter's
# samples lie at or below its estimate (z0 = 0): 1000 samples of two
# parameters; the first has 500 samples at or below its estimate, the second
# 300. Run: Rscript bootstrap_half_at_estimate.R > bootstrap_half_at_estimate.txt
# Limits: quantile(type = 2) at Phi(2 z0 -+ z); with z0 = 0 these levels are
# alpha/2 and 1 - alpha/2 exactly, so the bias-corrected limits equal the
# percentile limits.
n <- 1000
i <- 1:n
x1 <- 1 + (i * 0.7919) %% 1
x2 <- exp((i * 0.3819) %% 1)
s1 <- sort(x1)
s2 <- sort(x2)
est <- c((s1[500] + s1[501]) / 2, s2[300])
alpha <- 0.05
z <- qnorm(1 - alpha / 2)
cat("# From bootstrap_half_at_estimate.R (base R); rows: x1 x2\n")
for (k in i) cat("row", sprintf("%.17g", c(x1[k], x2[k])), "\n")
cat("estimates", sprintf("%.17g", est), "\n")
count <- c(sum(x1 <= est[1]), sum(x2 <= est[2]))
cat("count", count, "\n")
bc <- function(x, e, cnt) {
  z0 <- qnorm(cnt / n)
  lev <- if (z0 == 0) c(alpha / 2, 1 - alpha / 2) else pnorm(2 * z0 + c(-z, z))
  unname(quantile(x, lev, type = 2))
}
b1 <- bc(x1, est[1], count[1])
b2 <- bc(x2, est[2], count[2])
cat("bc_lower", sprintf("%.17g", c(b1[1], b2[1])), "\n")
cat("bc_upper", sprintf("%.17g", c(b1[2], b2[2])), "\n")
p1 <- unname(quantile(x1, c(alpha / 2, 1 - alpha / 2), type = 2))
p2 <- unname(quantile(x2, c(alpha / 2, 1 - alpha / 2), type = 2))
cat("perc_lower", sprintf("%.17g", c(p1[1], p2[1])), "\n")
cat("perc_upper", sprintf("%.17g", c(p1[2], p2[2])), "\n")
