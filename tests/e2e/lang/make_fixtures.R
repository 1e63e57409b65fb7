# Reference fits for the tests of the model language written two ways
# (tests/e2e/language_two_ways_test.cpp): small data sets made here with a
# fixed seed, and R's nls() fits of the models the tests write in kov's
# language.
# Run: Rscript make_fixtures.R   (writes the .csv files and fits.json here)
source("../../r/fixture_helpers.R")
set.seed(20261218)

# Exponential decay, 30 observations.
decay <- data.frame(x = (1:30) / 4)
decay$y <- round(5 * exp(-0.3 * decay$x) + rnorm(30, sd = 0.05), 4)
write.csv(decay, "decay.csv", row.names = FALSE, quote = FALSE)

# One amplitude per group (g = 1, 2, 3) and a common rate.
groups <- data.frame(g = rep(1:3, each = 10), x = rep((1:10) / 2, 3))
amp <- c(5, 3, 2)
groups$y <- round(amp[groups$g] * exp(-0.3 * groups$x) + rnorm(30, sd = 0.03), 4)
write.csv(groups, "groups.csv", row.names = FALSE, quote = FALSE)

# Two Gaussian peaks of a common width.
peaks <- data.frame(x = seq(0, 6, by = 0.1))
peaks$y <- round(5 * exp(-((peaks$x - 2) / 0.7)^2 / 2) + 3 * exp(-((peaks$x - 4) / 0.7)^2 / 2) +
                 rnorm(nrow(peaks), sd = 0.05), 4)
write.csv(peaks, "peaks.csv", row.names = FALSE, quote = FALSE)

# Sites north1..north15 and south1..south15, half of each treated.
sites <- data.frame(site = c(paste0("north", 1:15), paste0("south", 1:15)),
                    state = rep(c("treated", "control"), 15), x = rep((1:15) / 4, 2))
north <- startsWith(sites$site, "north")
sites$y <- round(ifelse(north, 2, 0.7) * exp(-0.4 * sites$x) + 0.5 * (sites$state == "treated") +
                 rnorm(30, sd = 0.02), 4)
write.csv(sites, "sites.csv", row.names = FALSE, quote = FALSE)

# The fits read the data back as the tests do.
decay <- read.csv("decay.csv")
groups <- read.csv("groups.csv")
peaks <- read.csv("peaks.csv")
sites <- read.csv("sites.csv")

fit_of <- function(fit, w = NULL) {
  stopifnot(fit$convInfo$finTol < 5e-8)
  s <- summary(fit)
  list(estimate = unname(coef(fit)), stderr = unname(s$coefficients[, 2]), sse = sum(w * residuals(fit)^2))
}
# R's relative-offset criterion stalls near 1e-8 to 3e-8 in double precision:
# the estimates are then within about 1e-7 standard errors of the minimum.
ctl <- nls.control(tol = 1e-8, maxiter = 200, minFactor = 1e-12, warnOnly = TRUE)

f_decay <- nls(y ~ a * exp(-b * x), decay, start = list(a = 4, b = 0.2), control = ctl)
w <- ifelse(decay$x > 4, 4, 1)
f_weighted <- nls(y ~ a * exp(-b * x), decay, start = list(a = 4, b = 0.2), weights = w, control = ctl)
# The observations the special-variable tests keep: those with x > 1.5.
f_kept <- nls(y ~ a * exp(-b * x), subset(decay, x > 1.5), start = list(a = 4, b = 0.2), control = ctl)
f_groups <- nls(y ~ a[g] * exp(-k * x), groups, start = list(a = c(4, 3, 2), k = 0.25), control = ctl)
f_peaks <- nls(y ~ h1 * exp(-((x - m1) / s)^2 / 2) + h2 * exp(-((x - m2) / s)^2 / 2), peaks,
               start = list(h1 = 5, h2 = 3, m1 = 2, m2 = 4, s = 0.7), control = ctl)
f_sites <- nls(y ~ ifelse(startsWith(site, "north"), a, b) * exp(-k * x) + d * (state == "treated"), sites,
               start = list(a = 1.5, b = 1, k = 0.3, d = 0.3), control = ctl)

res <- list(
  source = paste("R", getRversion(), "nls(), stats package; script tests/e2e/lang/make_fixtures.R"),
  decay = c(list(model = "y = a*exp(-b*x)"), fit_of(f_decay, rep(1, 30))),
  weighted = c(list(model = "y = a*exp(-b*x), weight 4 where x > 4, else 1"), fit_of(f_weighted, w)),
  kept = c(list(model = "y = a*exp(-b*x) on the observations with x > 1.5"), fit_of(f_kept, rep(1, 24))),
  groups = c(list(model = "y = a[g]*exp(-k*x): a1, a2, a3, k"), fit_of(f_groups, rep(1, 30))),
  peaks = c(list(model = "two Gaussian peaks: h1, h2, m1, m2, s"), fit_of(f_peaks, rep(1, nrow(peaks)))),
  sites = c(list(model = "y = (north ? a : b)*exp(-k*x) + d*treated: a, b, k, d"), fit_of(f_sites, rep(1, 30)))
)
writeLines(json(res), "fits.json")
