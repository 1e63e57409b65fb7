# Reference fits of a polynomial of degree 7 whose columns are nearly
# dependent: y = b0 + b1 x + ... + b7 x^7 at x = 10, 10.5, ..., 25, the
# values from fixed coefficients plus normal noise of sd 1000 (seed below),
# rounded to 3 decimals. Fitted with R's lm() (stats package).
# Run: Rscript make_poly7.R   (writes poly7.csv and poly7.json)
# The pivoted sweep of X'X with the tolerance 1.11e-12 (pivot on the largest
# share of its diagonal left, while above the tolerance) leaves x^5 out: its
# share after the other seven is 3.6e-13 (check_poly7.py sweeps in 60-digit
# arithmetic and checks this and the values below). "reduced" is then the fit
# without x^5 (b5 kept at its start, 0); "full" the fit of all eight, which a
# tolerance below 3.6e-13 keeps.
source("../../../tests/r/fixture_helpers.R")
set.seed(20240655)
x <- seq(10, 25, by = 0.5)
beta <- c(5000, -300, 40, -2, 0.05, -0.0006, 3e-6, -5e-9)
X <- outer(x, 0:7, `^`)
y <- round(drop(X %*% beta) + rnorm(length(x), sd = 1000), 3)
d <- data.frame(x = x, y = y)
write.csv(d, "poly7.csv", row.names = FALSE, quote = FALSE)
d <- read.csv("poly7.csv")
summarise <- function(f, left_out) {
  co <- summary(f)$coefficients
  est <- rep(0, 8); se <- rep(NA, 8)
  keep <- setdiff(1:8, left_out)
  est[keep] <- unname(co[, 1]); se[keep] <- unname(co[, 2])
  list(estimate = est, std_error = se, ss_error = deviance(f), df_error = df.residual(f))
}
full <- lm(y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5) + I(x^6) + I(x^7), d)
reduced <- lm(y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^6) + I(x^7), d)
stopifnot(full$rank == 8, reduced$rank == 7)
res <- list(
  source = paste("R", getRversion(), "lm(), stats package; script module/e2e/rnls/make_poly7.R"),
  program = paste0("parms b0=0 b1=0 b2=0 b3=0 b4=0 b5=0 b6=0 b7=0;\n",
                   "  model y = b0 + b1*x + b2*x**2 + b3*x**3 + b4*x**4 + b5*x**5 + b6*x**6 + b7*x**7;"),
  left_out = 6,
  reduced = summarise(reduced, 6), full = summarise(full, integer(0)))
writeLines(json(res), "poly7.json")
