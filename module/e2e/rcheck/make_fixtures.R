# Reference fits for kov's checks of bounded fits and of observations that the
# model program cannot evaluate, computed with R's nls().
# Run: Rscript make_fixtures.R   (writes decay.csv, bounded_decay.json and misra1a_tail.json here)
source("../../../tests/r/fixture_helpers.R")

# 1. Exponential decay with an offset near 0.2; fitted with the offset bounded
# above at 0.1 and below at 0.3, both active at the answer (nls, algorithm
# "port", with analytic derivatives and a tight relative tolerance).
set.seed(33)
x <- seq(0, 10, by = 0.5)
y <- signif(3 * exp(-0.4 * x) + 0.2 + rnorm(length(x), sd = 0.03), 6)
d <- data.frame(x = x, y = y)
write.csv(data.frame(x = fmt(d$x), y = fmt(d$y)), "decay.csv", row.names = FALSE, quote = FALSE)
g <- deriv(~ a * exp(-b * x) + c, c("a", "b", "c"), function.arg = c("a", "b", "c", "x"))
port <- function(start, lower, upper) {
  f <- nls(y ~ g(a, b, c, x), data = d, start = start, algorithm = "port", lower = lower, upper = upper,
           control = list(rel.tol = 1e-12, iter.max = 500))
  list(estimate = unname(coef(f)), sse = deviance(f))
}
free <- nls(y ~ g(a, b, c, x), data = d, start = list(a = 3, b = 0.4, c = 0.1))
up <- port(list(a = 3, b = 0.4, c = 0.1), c(-Inf, -Inf, -Inf), c(Inf, Inf, 0.1))
low <- port(list(a = 3, b = 0.4, c = 0.3), c(-Inf, -Inf, 0.3), c(Inf, Inf, Inf))
res <- list(
  source = paste("R", getRversion(), "nls(), stats package, algorithm \"port\" with bounds;",
                 "script module/e2e/rcheck/make_fixtures.R"),
  model = "y = a*exp(-b*x) + c",
  free_estimate = unname(coef(free)), free_sse = deviance(free),
  upper_bound = 0.1, upper_estimate = up$estimate, upper_sse = up$sse,
  lower_bound = 0.3, lower_estimate = low$estimate, lower_sse = low$sse
)
writeLines(json(res), "bounded_decay.json")

# 2. Misra1a (NIST StRD) without its first observation, x = 77.6: the fit that
# a model with a term log(x - 100) (undefined there) must give.
m <- read.table("../../../module/optim/testdata/Misra1a.dat", skip = 60, col.names = c("y", "x"))
tail <- m[m$x > 100, ]
f <- anls(~ b1 * (1 - exp(-b2 * x)), "y", c("b1", "b2"), tail, list(b1 = 500, b2 = 1e-4))
res <- list(
  source = paste("R", getRversion(), "nls(), stats package; script module/e2e/rcheck/make_fixtures.R"),
  n = nrow(tail), estimate = unname(coef(f)), sse = deviance(f)
)
writeLines(json(res), "misra1a_tail.json")
