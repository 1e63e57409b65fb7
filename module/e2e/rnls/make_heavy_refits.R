# Reference refits beside one heavy weight: R's Puromycin data (state
# "treated", heavy_puromycin.csv), rate = vmax conc / (k + conc), weight 1
# everywhere but observation 5, whose weight runs from 1 to 1e15, and a case
# whose weights spread from 1e-8 to 1e12 (10^-8, ..., 10^12 in equal steps of
# the exponent, in an order that mixes heavy and light observations at every
# concentration). For each case:
#   the fit, its standard errors and SSE;
#   the jackknife: the refit without each observation in turn;
#   the profile of each parameter, held at estimate + g se for g = -2, -1, 0,
#   1, 2 while the other is refitted (PROFILE's RANGE=-2 TO 2 BY 1);
#   the wild bootstrap (each observation f + v r / sqrt(1 - h), h its tangent
#   leverage, v = (1 - sqrt 5)/2 with probability (5 + sqrt 5)/10, else
#   (1 + sqrt 5)/2): the standard deviations of the refits' estimates over
#   20,000 samples drawn by R's generator, with the standard error of each
#   standard deviation from the same samples; with weight 1 everywhere also
#   the residual bootstrap of the unweighted fit (each observation f + r_j
#   sqrt(n / (n - p)), j drawn uniformly), as a step without _WEIGHT_ makes it.
# Every refit is Gauss-Newton on the QR factorisation of the weighted
# Jacobian with its rows sorted by decreasing weight (Householder reflections
# then keep the light rows' digits), from the fit's estimates, to a relative
# step of 1e-15 or until the steps, below 1e-12, stop shrinking; where nls()
# converges on the same refit (it stops on a singular gradient at the largest
# weights) its estimates are checked against these to 1e-6 (nls stops at its
# own criterion) before anything is written.
# Run: Rscript make_heavy_refits.R   (reads heavy_puromycin.csv, writes heavy_refits.json)
source("../../../tests/r/fixture_helpers.R")
d <- read.csv("heavy_puromycin.csv")
n <- nrow(d); p <- 2

model_at <- function(theta, conc) {
  f <- theta[1] * conc / (theta[2] + conc)
  g <- cbind(conc / (theta[2] + conc), -theta[1] * conc / (theta[2] + conc)^2)
  list(f = f, g = g)
}

# Gauss-Newton on the rows `rows` with the parameters `free` (the others held
# at their values in theta) against the dependent values y.
refit <- function(theta, w, y, rows = seq_len(n), free = 1:p) {
  conc <- d$conc[rows]; w <- w[rows]; y <- y[rows]
  ord <- order(-w)
  sw <- sqrt(w)
  last <- Inf
  for (it in 1:100) {
    a <- model_at(theta, conc)
    q <- qr((sw * a$g[, free, drop = FALSE])[ord, , drop = FALSE], tol = 1e-300)
    stopifnot(q$rank == length(free))
    step <- qr.coef(q, (sw * (y - a$f))[ord])
    theta[free] <- theta[free] + step
    size <- max(abs(step) / abs(theta[free]))
    # Down to 1e-15, or where the steps stop shrinking below 1e-12 (rounding).
    if (size < 1e-15 || (size < 1e-12 && size >= last)) break
    last <- size
  }
  stopifnot(it < 100)
  a <- model_at(theta, conc)
  list(theta = theta, sse = sum(w * (y - a$f)^2))
}

# nls() on the same refit where it converges: the estimates must agree.
check_nls <- function(r, theta0, w, y, rows = seq_len(n), free = 1:p) {
  dd <- data.frame(conc = d$conc[rows], y = y[rows], w = w[rows])
  held <- theta0
  f <- if (length(free) == 2) {
    tryCatch(nls(y ~ vmax * conc / (k + conc), dd, start = list(vmax = theta0[1], k = theta0[2]), weights = w,
                 control = nls.control(tol = 1e-8, scaleOffset = 1)), error = function(e) NULL)
  } else if (free == 2) {
    tryCatch(nls(y ~ held[1] * conc / (k + conc), dd, start = list(k = theta0[2]), weights = w,
                 control = nls.control(tol = 1e-8, scaleOffset = 1)), error = function(e) NULL)
  } else {
    tryCatch(nls(y ~ vmax * conc / (held[2] + conc), dd, start = list(vmax = theta0[1]), weights = w,
                 control = nls.control(tol = 1e-8, scaleOffset = 1)), error = function(e) NULL)
  }
  if (is.null(f)) return(0L)
  stopifnot(max(abs(coef(f) / r$theta[free] - 1)) < 1e-6)
  1L
}

wild_sd <- function(fit, w, samples) {
  a <- model_at(fit$theta, d$conc)
  ord <- order(-w)
  q <- qr((sqrt(w) * a$g)[ord, ], tol = 1e-300)
  Q <- matrix(0, n, p)
  Q[ord, ] <- qr.Q(q)
  h <- rowSums(Q^2)
  r <- d$rate - a$f
  low <- (1 - sqrt(5)) / 2; high <- (1 + sqrt(5)) / 2
  sd_of(t(sapply(seq_len(samples), function(b) {
    v <- ifelse(runif(n) < (5 + sqrt(5)) / 10, low, high)
    refit(fit$theta, w, a$f + v * r / sqrt(1 - h))$theta
  })))
}

# The standard deviations of the refits' estimates, and the standard error of
# each (from the fourth central moment).
sd_of <- function(est) {
  samples <- nrow(est)
  sd <- apply(est, 2, sd)
  m4 <- apply(est, 2, function(x) mean((x - mean(x))^4))
  se <- sqrt((m4 - sd^4 * (samples - 3) / (samples - 1)) / samples) / (2 * sd)
  list(sd = unname(sd), sd_error = unname(se), samples = samples)
}

residual_sd <- function(fit, samples) {
  f <- model_at(fit$theta, d$conc)$f
  r <- d$rate - f
  w <- rep(1, n)
  sd_of(t(sapply(seq_len(samples), function(b) {
    refit(fit$theta, w, f + r[sample.int(n, n, replace = TRUE)] * sqrt(n / (n - p)))$theta
  })))
}

one_case <- function(w, label) {
  fit <- refit(c(200, 0.05), w, d$rate)
  fit <- refit(fit$theta, w, d$rate)
  a <- model_at(fit$theta, d$conc)
  ord <- order(-w)
  R <- qr.R(qr((sqrt(w) * a$g)[ord, ], tol = 1e-300))
  Tm <- backsolve(R, diag(p))
  s2 <- fit$sse / (n - p)
  se <- sqrt(s2 * rowSums(Tm^2))
  checked <- check_nls(fit, fit$theta, w, d$rate)
  jack <- lapply(seq_len(n), function(i) {
    r <- refit(fit$theta, w, d$rate, rows = seq_len(n)[-i])
    checked <<- checked + check_nls(r, fit$theta, w, d$rate, rows = seq_len(n)[-i])
    list(left_out = i, estimate = unname(r$theta), sse = r$sse)
  })
  profile <- list()
  for (k in 1:p) for (g in -2:2) {
    theta <- fit$theta
    theta[k] <- fit$theta[k] + g * se[k]
    r <- refit(theta, w, d$rate, free = (1:p)[-k])
    checked <- checked + check_nls(r, theta, w, d$rate, free = (1:p)[-k])
    profile[[length(profile) + 1]] <- list(parameter = k, g = g, estimate = unname(r$theta), sse = r$sse)
  }
  out <- list(label = label, weights = w, estimate = unname(fit$theta), std_error = unname(se), sse = fit$sse,
              jackknife = jack, profile = profile, wild = wild_sd(fit, w, 20000))
  if (all(w == 1)) out$residual <- residual_sd(fit, 20000)
  out$refits_checked_by_nls <- checked
  out
}

set.seed(20240613)
cases <- list()
for (wh in c(1, 1e3, 1e6, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15)) {
  w <- rep(1, n); w[5] <- wh
  cases[[length(cases) + 1]] <- one_case(w, paste("observation 5 weighted", fmt(wh)))
}
spread <- 10^(-8 + 20 * c(7, 6, 4, 10, 5, 9, 3, 2, 8, 1, 11, 0) / 11)
cases[[length(cases) + 1]] <- one_case(spread, "weights 1e-8 to 1e12")
res <- list(source = paste("R", getRversion(), "; script module/e2e/rnls/make_heavy_refits.R"),
            program = "parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n  _weight_ = w;",
            cases = cases)
writeLines(json(res), "heavy_refits.json")
