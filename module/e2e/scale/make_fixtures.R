# Reference fits for the scale test of kov's end-to-end tests: the same
# exponential decay (module/e2e/rnls/expdecay.csv) with the dependent variable
# multiplied by 1e-7, 1 and 1e7, and with weights of 1e-13, each fitted by R's
# nls() with analytic derivatives.
# Run: Rscript make_fixtures.R   (writes scale.json here)
source("../../../tests/r/fixture_helpers.R")
d <- read.csv("../rnls/expdecay.csv")
g <- deriv(~ a * exp(-k * x) + c, c("a", "k", "c"), function.arg = c("a", "k", "c", "x"))
fitone <- function(label, yscale, w) {
  data <- data.frame(x = d$x, y = d$y * yscale, w = w)
  start <- list(a = 10 * yscale, k = 0.3, c = 1 * yscale)
  ctl <- nls.control(tol = 1e-8, maxiter = 200, minFactor = 1e-12)
  fit <- nls(y ~ g(a, k, c, x), data = data, start = start, weights = w, control = ctl)
  s <- summary(fit)$coefficients
  paste0("  {\"case\": \"", label, "\", \"y_scale\": ", fmt(yscale), ", \"weight\": ", fmt(w[1]),
         ", \"estimate\": [", paste(fmt(unname(s[, 1])), collapse = ", "),
         "], \"std_error\": [", paste(fmt(unname(s[, 2])), collapse = ", "),
         "], \"sse\": ", fmt(sum(w * residuals(fit)^2)), "}")
}
n <- nrow(d)
rows <- c(fitone("unscaled", 1, rep(1, n)),
          fitone("y times 1e-7", 1e-7, rep(1, n)),
          fitone("y times 1e7", 1e7, rep(1, n)),
          fitone("weights 1e-13", 1, rep(1e-13, n)))
writeLines(c("{",
             paste0(" \"source\": \"R ", getRversion(), " nls(), stats package; script module/e2e/scale/make_fixtures.R\","),
             " \"program\": \"model y = a*exp(-k*x) + c;\",",
             " \"parameters\": [\"a\", \"k\", \"c\"],",
             " \"start\": [10, 0.3, 1],",
             " \"fits\": [", paste(rows, collapse = ",\n"), " ]", "}"), "scale.json")
