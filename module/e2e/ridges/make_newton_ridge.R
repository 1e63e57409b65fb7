# The profile of lcl at g = -1 under METHOD=NEWTON for Theoph subject 9
# (theoph9.csv): lcl held at its estimate less one NEWTON standard error
# (s2 times the inverse of the Newton matrix J'J - sum r H, H the model's
# second derivatives by deriv3(), s2 = SSE / (n - 3)) and lke, lka refitted
# by R's nls() from the full fit's estimates; the refit's estimates, SSE and
# profile t, sign(lcl - estimate) sqrt(SSE - SSE of the fit) / s. The
# first-order absorption model has a flat ridge towards large lka, where the
# absorption term vanishes and lka's column is lcl's.
# Run: Rscript make_newton_ridge.R   (writes newton_ridge.json)
source("../../../tests/r/fixture_helpers.R")
th <- read.csv("theoph9.csv")
rhs <- ~ Dose * exp(lke + lka - lcl) * (exp(-exp(lke) * Time) - exp(-exp(lka) * Time)) / (exp(lka) - exp(lke))
form <- conc ~ Dose * exp(lke + lka - lcl) * (exp(-exp(lke) * Time) - exp(-exp(lka) * Time)) / (exp(lka) - exp(lke))
ctl <- nls.control(tol = 1e-7, maxiter = 200, scaleOffset = 1)
full <- nls(form, th, start = list(lke = -2.5, lka = 0.5, lcl = -3), control = ctl)
est <- coef(full)
n <- nrow(th)
g <- deriv3(rhs, c("lke", "lka", "lcl"), function.arg = c("lke", "lka", "lcl", "Dose", "Time"))
v <- g(est[1], est[2], est[3], th$Dose, th$Time)
J <- attr(v, "gradient")
H <- attr(v, "hessian")
r <- th$conc - as.vector(v)
newton <- t(J) %*% J
for (i in seq_len(n)) newton <- newton - r[i] * H[i, , ]
sse0 <- sum(r^2)
s <- sqrt(sse0 / (n - 3))
se <- sqrt(diag(solve(newton)) * s^2)
lcl0 <- unname(est["lcl"] - se[3])
th$lcl0 <- lcl0
pform <- conc ~ Dose * exp(lke + lka - lcl0) * (exp(-exp(lke) * Time) - exp(-exp(lka) * Time)) / (exp(lka) - exp(lke))
prof <- nls(pform, th, start = as.list(est[c("lke", "lka")]), control = ctl)
sse <- deviance(prof)
res <- list(source = paste("R", getRversion(), "; script module/e2e/ridges/make_newton_ridge.R"),
            estimate = unname(est), newton_std_error = unname(se), sse = sse0,
            lcl = lcl0, profile_estimate = unname(coef(prof)), profile_sse = sse,
            profile_t = -sqrt(sse - sse0) / s)
writeLines(json(res), "newton_ridge.json")
