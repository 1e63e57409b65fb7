# Reference fit for a model that carries a running total from one
# observation to the next (module/e2e/units_step_test.cpp): 16 doses, the
# total decaying by r per observation before the dose a*dose is added, and a
# shift b past a dose of 5:
#   total_i = r*total_{i-1} + a*dose_i,  y_i = total_i + b*(dose_i > 5.5).
# R's nls() fits r, a, b from r = 0.5, a = 1, b = 1; then the profile of r
# at -2, 0 and 2 standard errors: with r held the model is linear in a and
# b, refitted there by lm().
# Run: Rscript make_retain.R   (writes retain.csv and retain_r.json here)
source("../../../tests/r/fixture_helpers.R")
set.seed(20261218)
dose <- 1 + (0:15 * 7) %% 9
model <- function(r, a, b, dose) {
  total <- 0
  f <- numeric(length(dose))
  for (i in seq_along(dose)) {
    total <- total * r + a * dose[i]
    f[i] <- total + if (dose[i] > 5.5) b else 0
  }
  f
}
y <- signif(model(0.7, 2, 1.5, dose) + 0.2 * rnorm(length(dose)), 6)
d <- data.frame(dose = dose, y = y)
ctl <- nls.control(maxiter = 200, tol = 1e-8)
fit <- nls(y ~ model(r, a, b, dose), data = d, start = list(r = 0.5, a = 1, b = 1), control = ctl)
s <- summary(fit)$coefficients
sse <- deviance(fit)
prof <- list()
for (gs in c(-2, 0, 2)) {
  held <- s[1, 1] + gs * s[1, 2]
  pf <- lm(y ~ 0 + model(held, 1, 0, dose) + as.numeric(dose > 5.5), data = d)
  prof[[length(prof) + 1]] <- list(g = gs, r = held, a = unname(coef(pf)[1]), b = unname(coef(pf)[2]),
                                   sse = sum(residuals(pf)^2))
}
con <- file("retain.csv", "w")
writeLines("dose,y", con)
for (i in seq_along(dose)) writeLines(paste(fmt(dose[i]), fmt(y[i]), sep = ","), con)
close(con)
writeLines(json(list(source = paste0("R ", getRversion(), " nls(), stats package; script module/e2e/floor/make_retain.R"),
                     estimate = unname(s[, 1]), std_error = unname(s[, 2]), sse = sse, profile = prof)),
           "retain_r.json")
