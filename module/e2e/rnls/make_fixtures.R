# Reference fits for kov's end-to-end tests, computed with R's nls().
# Run: Rscript make_fixtures.R   (writes <case>.csv and <case>.json here)
# Each JSON names R's version as its source. Data are either from R's datasets
# package or generated here from a fixed seed and written with 17 significant digits.
source("../../../tests/r/fixture_helpers.R")
writeCsv <- function(d, file) {
  out <- d
  for (n in names(out)) if (is.numeric(out[[n]])) out[[n]] <- fmt(out[[n]])
  write.csv(out, file, row.names = FALSE, quote = FALSE)
}

record <- function(name, data, fit, program, w = NULL, intercept) {
  writeCsv(data, paste0(name, ".csv"))
  s <- summary(fit, correlation = TRUE)
  co <- s$coefficients
  n <- nrow(data); p <- nrow(co)
  y <- data[[as.character(formula(fit)[[2]])]]
  if (is.null(w)) w <- rep(1, n)
  sse <- sum(w * residuals(fit)^2)
  uss <- sum(w * y^2)
  ybar <- sum(w * y) / sum(w)
  css <- sum(w * (y - ybar)^2)
  df_err <- n - p
  if (intercept) {
    ss_model <- css - sse; df_model <- p - 1; total <- css; df_total <- n - 1
  } else {
    ss_model <- uss - sse; df_model <- p; total <- uss; df_total <- n
  }
  fval <- (ss_model / df_model) / (sse / df_err)
  q <- qt(0.975, df_err)
  res <- list(
    source = paste("R", getRversion(), "nls(), stats package; script module/e2e/rnls/make_fixtures.R"),
    program = program, n = n,
    parameters = rownames(co),
    estimate = unname(co[, 1]), std_error = unname(co[, 2]),
    t_value = unname(co[, 3]), p_value = unname(co[, 4]),
    wald_lower = unname(co[, 1] - q * co[, 2]), wald_upper = unname(co[, 1] + q * co[, 2]),
    corrected_anova = intercept,
    ss_model = ss_model, df_model = df_model, ss_error = sse, df_error = df_err,
    ss_total = total, df_total = df_total, uncorrected_total = uss, corrected_total = css,
    f_value = fval, f_p_value = pf(fval, df_model, df_err, lower.tail = FALSE),
    mse = sse / df_err,
    corr_b = matrows(s$correlation)
  )
  writeLines(json(res), paste0(name, ".json"))
}

# 1. Exponential decay, generated data.
set.seed(20261214)
x <- seq(0, 10, by = 0.5)
y <- 12 * exp(-0.35 * x) + 1.5 + rnorm(length(x), sd = 0.2)
d <- data.frame(x = x, y = signif(y, 8))
f <- anls(~ a * exp(-k * x) + c, "y", c("a", "k", "c"), d, list(a = 10, k = 0.3, c = 1))
record("expdecay", d, f, "parms a=10 k=0.3 c=1;\n  model y = a*exp(-k*x) + c;", intercept = TRUE)

# 2. Michaelis-Menten rate model on the treated Puromycin runs (R datasets).
d <- subset(Puromycin, state == "treated")[, c("conc", "rate")]
f <- anls(~ Vm * conc / (K + conc), "rate", c("Vm", "K"), d, list(Vm = 200, K = 0.05))
record("michaelis", d, f, "parms Vm=200 K=0.05;\n  model rate = Vm*conc/(K+conc);", intercept = FALSE)

# 3. Weighted logistic growth, generated data with known weights.
set.seed(7)
x <- 1:25
w <- round(runif(length(x), 0.5, 3), 3)
y <- 50 / (1 + exp(-(x - 12) / 3)) + rnorm(length(x), sd = 1 / sqrt(w))
d <- data.frame(x = x, y = signif(y, 8), w = w)
f <- anls(~ A / (1 + exp(-(x - m) / s)), "y", c("A", "m", "s"), d, list(A = 45, m = 10, s = 2), weights = d$w)
record("wlogistic", d, f, "parms A=45 m=10 s=2;\n  model y = A/(1+exp(-(x-m)/s));\n  _weight_ = w;", w = d$w, intercept = FALSE)

# 4. Intercept model (corrected ANOVA): asymptotic regression with a constant term.
set.seed(11)
x <- seq(1, 20)
y <- 3 + 8 * (1 - exp(-0.2 * x)) + rnorm(length(x), sd = 0.3)
d <- data.frame(x = x, y = signif(y, 8))
f <- anls(~ b0 + b1 * (1 - exp(-b2 * x)), "y", c("b0", "b1", "b2"), d, list(b0 = 2, b1 = 7, b2 = 0.1))
record("intercept", d, f, "parms b0=2 b1=7 b2=0.1;\n  model y = b0 + b1*(1-exp(-b2*x));", intercept = TRUE)

# 5. Rank-deficient model: y = a*exp(-k*x) + c*exp(-k*x) cannot separate a and c.
# R's nls stops on the singular gradient, so the reference is the reduced model
# y = s*exp(-k*x): kov must reach the same residual sum of squares and fitted values.
set.seed(3)
x <- seq(0, 6, by = 0.25)
y <- 5 * exp(-0.6 * x) + rnorm(length(x), sd = 0.05)
d <- data.frame(x = x, y = signif(y, 8))
f <- anls(~ s * exp(-k * x), "y", c("s", "k"), d, list(s = 4, k = 0.5))
record("rankdef_reduced", d, f, "parms a=2 c=2 k=0.5;\n  model y = a*exp(-k*x) + c*exp(-k*x);", intercept = FALSE)
writeLines(fmt(fitted(f)), "rankdef_reduced.fitted.txt")
