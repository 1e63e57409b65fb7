# Reference values for the PROFILE tests, made with R (stats::nls and lm) and
# committed beside the data: Rscript make_profile_fixture.R
#
# Model y = a * exp(-b * x) + c on 20 observations (a deterministic wiggle
# stands in for noise). Profile rows: the parameter held at
# estimate + g * standard error for g = -2, -1.5, ..., 2, the others refitted;
# tau = sign(g) * sqrt((S(g) - S) / s2), s2 = S / (n - 3). With b held the
# model is linear in a and c, so those refits are exact least squares (lm);
# with a held, c is linear and b a root of dS/db (uniroot).
# Jackknife rows: the fit without observation i, i = 1..n.
options(digits = 17)
x <- 0:19 * 0.5
y <- 3 * exp(-0.7 * x) + 0.5 + 0.05 * sin(1:20 * 2.3)
d <- data.frame(x = x, y = y)
write.csv(format(d, digits = 17), "decay.csv", row.names = FALSE, quote = FALSE)
d <- read.csv("decay.csv")

# The least-squares fit: for each b, a and c are linear (lm); b is the root
# of dS/db = 2 sum r a x exp(-b x) (r the lm residuals), found by uniroot to
# full precision. nls(y ~ a * exp(-b * x) + c) gives the same fit; its
# relative-offset test stops it short of the last digits.
fit_decay <- function(dd) {
  inner <- function(b) lm(y ~ exp(-b * x), data = dd)
  slope <- function(b) { m <- inner(b); sum(residuals(m) * coef(m)[[2]] * dd$x * exp(-b * dd$x)) }
  b <- uniroot(slope, c(0.2, 2), tol = 1e-15)$root
  m <- inner(b)
  list(coef = c(a = coef(m)[[2]], b = b, c = coef(m)[[1]]), sse = sum(residuals(m)^2))
}
fit <- fit_decay(d)
check <- nls(y ~ a * exp(-b * x) + c, data = d, start = list(a = 2.5, b = 0.5, c = 0.3))
stopifnot(max(abs(coef(check) - fit$coef) / abs(fit$coef)) < 1e-6)
est <- fit$coef
S <- fit$sse
s2 <- S / (nrow(d) - 3)
J <- cbind(exp(-est[["b"]] * d$x), -est[["a"]] * d$x * exp(-est[["b"]] * d$x), 1)
se <- setNames(sqrt(diag(s2 * solve(crossprod(J)))), c("a", "b", "c"))


rows <- list()
grid <- seq(-2, 2, by = 0.5)
for (g in grid) {
  bval <- est[["b"]] + g * se[["b"]]
  m <- lm(y ~ exp(-bval * x), data = d)
  Sg <- sum(residuals(m)^2)
  tau <- if (abs(g) < 1e-4) 0 else sign(g) * sqrt(max(Sg - S, 0) / s2)
  rows[[length(rows) + 1]] <- data.frame(type = "PROF", parameter = "b", point = g, lstat = tau,
                                         a = coef(m)[[2]], b = bval, c = coef(m)[[1]], sse = Sg)
}
for (g in grid) {
  aval <- est[["a"]] + g * se[["a"]]
  # With a held, c is the mean of y - a exp(-b x) for each b; b solves
  # dS/db = 0, found to full precision by uniroot.
  resid <- function(b) { r <- d$y - aval * exp(-b * d$x); r - mean(r) }
  slope <- function(b) sum(resid(b) * aval * d$x * exp(-b * d$x))
  bg <- uniroot(slope, c(0.2, 2), tol = 1e-15)$root
  Sg <- sum(resid(bg)^2)
  tau <- if (abs(g) < 1e-4) 0 else sign(g) * sqrt(max(Sg - S, 0) / s2)
  rows[[length(rows) + 1]] <- data.frame(type = "PROF", parameter = "a", point = g, lstat = tau,
                                         a = aval, b = bg, c = mean(d$y - aval * exp(-bg * d$x)), sse = Sg)
}
for (i in seq_len(nrow(d))) {
  m <- fit_decay(d[-i, ])
  rows[[length(rows) + 1]] <- data.frame(type = "JACK", parameter = "", point = i, lstat = NA,
                                         a = m$coef[["a"]], b = m$coef[["b"]], c = m$coef[["c"]],
                                         sse = m$sse)
}
out <- do.call(rbind, rows)
out <- rbind(data.frame(type = "FIT", parameter = "", point = NA, lstat = NA, a = est[["a"]], b = est[["b"]],
                        c = est[["c"]], sse = S),
             data.frame(type = "SE", parameter = "", point = NA, lstat = NA, a = se[["a"]], b = se[["b"]],
                        c = se[["c"]], sse = NA), out)
write.csv(format(out, digits = 17), "decay_profile.csv", row.names = FALSE, quote = FALSE, na = ".")
cat(R.version.string, "\n", file = "decay_profile.R-version")

# The same profile of b under BOUNDS a <= 3 (the bound is active at the
# fit): grid -1 to 1 by 0.5. With a held at 3, c is the mean of
# y - 3 exp(-b x) and b the root of dS/db (uniroot); the standard error of b
# is that of the fit in (b, c) with s2 = S / (n - 2). At each grid point the
# model is linear in a and c: their least-squares values (lm), or a = 3 and
# c the mean when lm puts a above 3.
bres <- function(b) { r <- d$y - 3 * exp(-b * d$x); r - mean(r) }
bslope <- function(b) sum(bres(b) * 3 * d$x * exp(-b * d$x))
bb <- uniroot(bslope, c(0.2, 2), tol = 1e-15)$root
bS <- sum(bres(bb)^2)
bJ <- cbind(-3 * d$x * exp(-bb * d$x), 1)
bse <- sqrt(diag(bS / (nrow(d) - 2) * solve(crossprod(bJ))))[[1]]
bounded <- list()
for (g in seq(-1, 1, by = 0.5)) {
  bval <- bb + g * bse
  m <- lm(y ~ exp(-bval * x), data = d)
  a <- coef(m)[[2]]
  cc <- coef(m)[[1]]
  if (a > 3) {
    a <- 3
    cc <- mean(d$y - 3 * exp(-bval * d$x))
  }
  bounded[[length(bounded) + 1]] <- data.frame(point = g, a = a, b = bval, c = cc,
                                               sse = sum((d$y - a * exp(-bval * d$x) - cc)^2))
}
write.csv(format(do.call(rbind, bounded), digits = 17), "decay_profile_bounded.csv", row.names = FALSE, quote = FALSE)
