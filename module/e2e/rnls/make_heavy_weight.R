# Reference fits for one observation weighted far above the others, computed
# with R's nls() (exact derivatives from deriv()).
# Run: Rscript make_heavy_weight.R   (reads heavy_weight.csv, writes heavy_weight.json)
# The data: y = 2 exp(-0.3 x) + 1 plus noise, generated once from a fixed seed;
# observation 9 (x = 8) carries the weight 1e13, the others weights near 1.
source("../../../tests/r/fixture_helpers.R")
d <- read.csv("heavy_weight.csv")
heavy <- 9
start <- list(a = 2, b = 0.25, c = 0.9)
model <- deriv(~ a * exp(-b * x) + c, c("a", "b", "c"), function(a, b, c, x) {})
summarise <- function(f, w, y) {
  co <- summary(f)$coefficients
  list(estimate = unname(co[, 1]), std_error = unname(co[, 2]),
       ss_error = sum(w * residuals(f)^2), df_error = df.residual(f),
       corrected_total = sum(w * (y - sum(w * y) / sum(w))^2))
}
# 1. The weight as it stands (1e13).
f13 <- nls(y ~ model(a, b, c, x), d, start = start, weights = w, control = nls.control(tol = 1e-7))
heavy13 <- summarise(f13, d$w, d$y)
# 2. The limit of an infinite weight: the fit of the other observations with
# the model passing through the heavy one, a = (y9 - c) exp(b x9); the
# standard error of a by the delta method. nls itself stops on a singular
# gradient from about 1e15 on.
o <- d[-heavy, ]; x9 <- d$x[heavy]; y9 <- d$y[heavy]
through <- deriv(~ (y9 - c) * exp(b * (x9 - x)) + c, c("b", "c"), function(b, c, x, x9, y9) {})
fl <- nls(y ~ through(b, c, x, x9, y9), o, start = list(b = 0.25, c = 0.9), weights = w, control = nls.control(tol = 1e-8))
b <- coef(fl)[["b"]]; cc <- coef(fl)[["c"]]; a <- (y9 - cc) * exp(b * x9)
g <- c(x9 * a, -exp(b * x9))
V <- vcov(fl)
limit <- list(estimate = c(a, b, cc),
              std_error = c(sqrt(drop(t(g) %*% V %*% g)), sqrt(diag(V))),
              ss_error = sum(o$w * residuals(fl)^2), df_error = df.residual(fl))
# 3. Without the heavy observation (a weight whose terms cannot be summed).
fo <- nls(y ~ model(a, b, c, x), o, start = start, weights = w, control = nls.control(tol = 1e-8))
without <- summarise(fo, o$w, o$y)
res <- list(
  source = paste("R", getRversion(), "nls(), stats package; script module/e2e/rnls/make_heavy_weight.R"),
  program = "parms a=2 b=0.25 c=0.9;\n  model y = a*exp(-b*x) + c;\n  _weight_ = w;",
  heavy_observation = heavy,
  weight_1e13 = heavy13, infinite_weight = limit, without_heavy = without)
writeLines(json(res), "heavy_weight.json")
