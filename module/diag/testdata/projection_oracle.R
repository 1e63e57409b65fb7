# Reference projected residuals for the observation diagnostics, computed with
# R outside kovdorv. Run: Rscript projection_oracle.R  (writes projection_uspop.txt)
#
# The logistic a/(1 + exp(b - c x)) fitted to the US census populations of
# 1790 to 1950 (R's datasets::uspop, millions), once with x in years and once
# with x in years from 1880: the same fitted values, parameters related by
# b' = b - 1880 c. The projected residuals are the residuals less their
# projection on the columns of the first and second derivatives (R's qr() and
# qr.resid(), rank decided by its default tolerance 1e-7); the projected
# variance is sum e^2 / (n - rank). The file holds x, y, both estimates, the
# rank, the projected residuals and the variance.
options(digits = 17)
fmt <- function(x) trimws(formatC(x, digits = 17, format = "g"))
line <- function(con, key, x) writeLines(paste(c(key, fmt(x)), collapse = " "), con)

y <- as.numeric(window(uspop, end = 1950))
x <- seq(1790, 1950, by = 10)
d <- data.frame(x = x, y = y)
start <- coef(nls(y ~ SSlogis(x, Asym, xmid, scal), d))
fit <- nls(y ~ Asym / (1 + exp((xmid - x) / scal)), d, start = as.list(start), control = nls.control(tol = 1e-8))
k <- coef(fit)
raw <- c(k[["Asym"]], k[["xmid"]] / k[["scal"]], 1 / k[["scal"]])
centred <- c(raw[1], raw[2] - 1880 * raw[3], raw[3])
lg <- deriv3(~ a / (1 + exp(b - c * t)), c("a", "b", "c"), function(a, b, c, t) NULL)
project <- function(theta, t) {
  v <- lg(theta[1], theta[2], theta[3], t)
  G <- attr(v, "gradient"); H <- attr(v, "hessian")
  Z <- G
  for (r in 1:3) for (s in 1:r) Z <- cbind(Z, H[, r, s])
  q <- qr(Z)
  e <- qr.resid(q, y - as.vector(v))
  list(e = e, rank = q$rank, variance = sum(e^2) / (length(y) - q$rank))
}
a <- project(raw, x)
b <- project(centred, x - 1880)
stopifnot(a$rank == b$rank, max(abs(a$e - b$e)) < 1e-8)
con <- file("projection_uspop.txt", "w")
writeLines(c("# uspop 1790-1950: logistic a/(1+exp(b-c*x)), x in years (raw) and years from 1880 (centred)",
             paste0("# Source: projection_oracle.R, ", R.version.string)), con)
line(con, "x", x)
line(con, "y", y)
line(con, "raw", raw)
line(con, "centred", centred)
line(con, "rank", a$rank)
line(con, "projected", a$e)
line(con, "variance", a$variance)
close(con)
