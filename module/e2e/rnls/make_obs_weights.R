# Reference refits of a program whose weight depends on _OBS_, the number of
# the observation within the pass: R's Puromycin data (both states, 23
# observations, obs_weights.csv), rate = vmax conc / (k + conc), weighted
#   _weight_ = 1 - 0.5*(_obs_ = 3) - 0.25*(_obs_ = 15);
# that is weight 0.5 on observation 3, 0.75 on observation 15 and 1 elsewhere.
# The weight belongs to the observation: a jackknife refit that leaves
# observation 3 out still weights observation 15 by 0.75. For the fit:
#   its estimates, standard errors and SSE (nls, weights w);
#   the profile of each parameter, held at estimate + g se for g = -2, -1, 0,
#   1, 2 (PROFILE's RANGE=-2 TO 2 BY 1) while the other is refitted by nls,
#   with the profile t, sign(g) sqrt((S(theta) - S) / s2), s2 = S / (n - 2);
#   the jackknife: nls without each observation in turn, the others keeping
#   their weights.
# Run: Rscript make_obs_weights.R   (writes obs_weights.csv and obs_weights.json)
source("../../../tests/r/fixture_helpers.R")
d <- Puromycin[, c("conc", "rate")]
n <- nrow(d)
w <- 1 - 0.5 * (seq_len(n) == 3) - 0.25 * (seq_len(n) == 15)
write.csv(d, "obs_weights.csv", row.names = FALSE, quote = FALSE)

# nls (analytic derivatives, criterion 1e-8, where its relative offset
# stalls in double precision) gives each refit; Gauss-Newton steps on the QR
# factor of the weighted Jacobian then take it to a relative step of 1e-15
# (or until the steps, below 1e-12, stop shrinking), and the two must agree
# to 1e-7 before anything is written.
ctl <- nls.control(tol = 1e-8, maxiter = 200, minFactor = 1e-12)
mm <- deriv(~ vmax * conc / (k + conc), c("vmax", "k"), function(vmax, k, conc) NULL)
polish <- function(theta, rows, free) {
  conc <- d$conc[rows]; y <- d$rate[rows]; sw <- sqrt(w[rows])
  last <- Inf
  for (it in 1:100) {
    v <- mm(theta[1], theta[2], conc)
    J <- attr(v, "gradient")[, free, drop = FALSE]
    step <- qr.coef(qr(sw * J), sw * (y - as.vector(v)))
    theta[free] <- theta[free] + step
    size <- max(abs(step) / abs(theta[free]))
    if (size < 1e-15 || (size < 1e-12 && size >= last)) break
    last <- size
  }
  stopifnot(it < 100)
  v <- mm(theta[1], theta[2], conc)
  list(estimate = unname(theta), sse = sum(w[rows] * (y - as.vector(v))^2))
}
fit_rows <- function(rows, start, held = NULL) {
  dd <- data.frame(conc = d$conc[rows], rate = d$rate[rows], w = w[rows])
  est <- start
  if (is.null(held)) {
    f <- nls(rate ~ mm(vmax, k, conc), dd, start = as.list(start), weights = w, control = ctl)
    free <- 1:2
  } else if (held$parameter == 1) {
    vmax <- held$value
    f <- nls(rate ~ vmax * conc / (k + conc), dd, start = list(k = start[["k"]]), weights = w, control = ctl)
    est[["vmax"]] <- held$value
    free <- 2
  } else {
    k <- held$value
    f <- nls(rate ~ vmax * conc / (k + conc), dd, start = list(vmax = start[["vmax"]]), weights = w, control = ctl)
    est[["k"]] <- held$value
    free <- 1
  }
  est[names(coef(f))] <- coef(f)
  r <- polish(est, rows, free)
  stopifnot(max(abs(r$estimate / unname(est) - 1)) < 1e-7)
  r$fit <- f
  r
}

fit <- fit_rows(seq_len(n), c(vmax = 200, k = 0.05))
theta <- setNames(fit$estimate, c("vmax", "k"))
se <- unname(summary(fit$fit)$coefficients[, "Std. Error"])
s2 <- fit$sse / (n - 2)

profile <- list()
for (k in 1:2) for (g in -2:2) {
  value <- theta[k] + g * se[k]
  r <- fit_rows(seq_len(n), theta, held = list(parameter = k, value = unname(value)))
  tau <- if (g == 0) 0 else sign(g) * sqrt(max(r$sse - fit$sse, 0) / s2)
  profile[[length(profile) + 1]] <- list(parameter = k, g = g, estimate = r$estimate, sse = r$sse, lstat = tau)
}
jackknife <- lapply(seq_len(n), function(i) {
  r <- fit_rows(seq_len(n)[-i], theta)
  list(left_out = i, estimate = r$estimate, sse = r$sse)
})
res <- list(source = paste("R", getRversion(), "nls; script module/e2e/rnls/make_obs_weights.R"),
            program = "parms vmax=200 k=0.05;\n  _weight_ = 1 - 0.5*(_obs_ = 3) - 0.25*(_obs_ = 15);\n  model rate = vmax*conc/(k + conc);",
            weights = w, estimate = unname(theta), std_error = se, sse = fit$sse,
            profile = profile, jackknife = jackknife)
writeLines(json(res), "obs_weights.json")
