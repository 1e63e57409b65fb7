# Reference fit of a model linear in its parameters whose columns are nearly
# dependent: y = b0 + b1 x + b2 z with z = x + 6.48e-5 x^2 at x = 1000, ..., 1039,
# the values from fixed coefficients plus normal noise of sd 0.5 (seed below),
# rounded to 3 decimals. The sweep of X'X cancels about 10 digits (the largest
# diagonal of X'X times that of its inverse is 2.2e10). Fitted with R's lm()
# (stats package, a Householder QR of X, no cross products).
# Run: Rscript make_newton_linear.R   (writes newton_linear.csv and newton_linear.json)
source("../../../tests/r/fixture_helpers.R")
set.seed(20240701)
x <- seq(1000, 1039)
z <- x + 6.48e-5 * x^2
y <- round(3 + 0.5 * x + 0.2 * z + rnorm(length(x), sd = 0.5), 3)
# z with 17 significant digits, so that the file holds R's doubles.
writeLines(c("x,z,y", paste(x, fmt(z), y, sep = ",")), "newton_linear.csv")
d <- read.csv("newton_linear.csv")
stopifnot(identical(d$z, z), identical(d$y, y))
f <- lm(y ~ x + z, d)
co <- summary(f)$coefficients
X <- model.matrix(f)
res <- list(
  source = paste("R", getRversion(), "lm(), stats package; script module/e2e/rnls/make_newton_linear.R"),
  program = "parms b0=0 b1=0 b2=0;\n  model y = b0 + b1*x + b2*z;",
  cancelled = max(diag(crossprod(X)) * diag(solve(crossprod(X)))),
  estimate = unname(co[, 1]), std_error = unname(co[, 2]),
  ss_error = deviance(f), df_error = df.residual(f))
writeLines(json(res), "newton_linear.json")
