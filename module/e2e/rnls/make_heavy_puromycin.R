# Reference statistics for one observation weighted far above the others:
# R's Puromycin data (state "treated", 12 observations), rate = vmax conc /
# (k + conc), weight 1 everywhere but observation 5, whose weight runs from 1
# to 1e15. Exact first and second derivatives from deriv3().
# Run: Rscript make_heavy_puromycin.R   (writes heavy_puromycin.csv, with w = 1 throughout, and
# heavy_puromycin.json)
#
# A weighted fit is the unweighted fit of the rows sqrt(w) g, sqrt(w) H and
# sqrt(w) r. Every statistic is computed from the QR factorisation of the
# weighted Jacobian J~ = Q R with its rows sorted by decreasing weight (so that
# Householder's reflections keep the light rows' digits), T = R^-1:
#   estimates         Gauss-Newton on that factorisation, to a step of 1e-15;
#   standard errors   s sqrt(diag(T T')), s^2 = sum w r^2 / (n - p);
#   hat values        the squared lengths of the rows of Q (w g'(J~'J~)^-1 g);
#   d_i               tr(T' H~_i T), the trace of the standardised acceleration;
#   bias (Box)        -(s^2/2) T Q'd, i.e. -(s^2/2) A sum w tr(A H) g with A = (J~'J~)^-1;
#   RESEXPEC          -(s^2/2) (I - Q Q') d on the scale of y (divided by sqrt(w));
#   Jacobian leverage q_i' (I - K)^-1 q_i, q_i the rows of Q, K = T' (sum w r H) T;
#   LMAX              the eigenvector e of K when its largest eigenvalue is above 0.5:
#                     Q e scaled to unit length, its largest entry made positive;
#   curvatures        the arrays V_ab = (T' H~_i T)_ab over i, their tangential part
#                     Q'V_ab and normal part V_ab - Q Q'V_ab: the RMS curvatures of
#                     Bates and Watts (as MASS::rms.curv computes them, with the
#                     standard radius s sqrt(p)) and the maxima of s sqrt(p) |sum_ab
#                     d_a d_b part_ab| over unit d (a dense search of the half circle,
#                     polished by optimize()).
# Where nls() converges on the weighted data (it stops on a singular gradient
# at the largest weights) its estimates and standard errors, and where
# MASS::rms.curv() can factor the sqrt(w)-scaled fit its RMS curvatures, are
# checked against these to 1e-7 before anything is written. check_heavy_puromycin.py checks the
# estimates, standard errors, hat values and bias again in 60-digit arithmetic.
source("../../../tests/r/fixture_helpers.R")
suppressMessages(library(MASS))
pur <- subset(Puromycin, state == "treated")
d <- data.frame(conc = pur$conc, rate = pur$rate)
heavy <- 5
mm <- deriv3(~ vmax * conc / (k + conc), c("vmax", "k"), function(conc, vmax, k) NULL)
p <- 2; n <- nrow(d)

at <- function(theta, w) {
  f <- mm(d$conc, theta[1], theta[2])
  list(f = as.vector(f), g = attr(f, "gradient"), H = attr(f, "hessian"), r = d$rate - as.vector(f),
       sw = sqrt(w))
}
factor_of <- function(Jw, ord) {
  q <- qr(Jw[ord, , drop = FALSE], tol = 1e-300)
  stopifnot(q$rank == p, all(q$pivot == seq_len(p)))
  Q <- matrix(0, n, p)
  Q[ord, ] <- qr.Q(q)
  list(Q = Q, R = qr.R(q))
}
gauss_newton <- function(w, theta) {
  ord <- order(-w)
  for (it in 1:200) {
    a <- at(theta, w)
    q <- qr((a$sw * a$g)[ord, ], tol = 1e-300)
    step <- qr.coef(q, (a$sw * a$r)[ord])
    theta <- theta + step
    if (max(abs(step) / abs(theta)) < 1e-15) break
  }
  stopifnot(it < 200)
  theta
}

statistics <- function(w, theta) {
  a <- at(theta, w)
  Jw <- a$sw * a$g
  fq <- factor_of(Jw, order(-w))
  Q <- fq$Q; T <- backsolve(fq$R, diag(p))
  s2 <- sum(w * a$r^2) / (n - p)
  Ht <- function(i) a$sw[i] * a$H[i, , ]                     # H~_i
  A <- lapply(1:n, function(i) t(T) %*% Ht(i) %*% T)          # T' H~_i T
  dvec <- sapply(A, function(m) sum(diag(m)))
  Qd <- drop(crossprod(Q, dvec))
  bias <- drop(-(s2 / 2) * T %*% Qd)
  resexpec <- -(s2 / 2) * (dvec - drop(Q %*% Qd)) / a$sw
  K <- Reduce(`+`, lapply(1:n, function(i) w[i] * a$r[i] * t(T) %*% a$H[i, , ] %*% T))
  S <- solve(diag(p) - K)
  jacobian <- sapply(1:n, function(i) drop(Q[i, ] %*% S %*% Q[i, ]))
  e <- eigen(K, symmetric = TRUE)
  lmax <- if (e$values[1] > 0.5) drop(Q %*% e$vectors[, 1]) else a$sw * a$r
  lmax <- lmax / sqrt(sum(lmax^2))
  lmax <- lmax * sign(lmax[which.max(abs(lmax))])
  # Tangential (p x n) and normal (n) parts of each array V_ab.
  pairs <- expand.grid(a = 1:p, b = 1:p)
  V <- sapply(seq_len(nrow(pairs)), function(j) sapply(A, function(m) m[pairs$a[j], pairs$b[j]]))
  tang <- crossprod(Q, V)                                     # p x p^2
  norm <- V - Q %*% tang                                      # n x p^2
  diag_cols <- which(pairs$a == pairs$b)
  rho <- sqrt(p * s2)
  rms <- function(part) {
    s <- 2 * sum(part^2) + sum(rowSums(part[, diag_cols, drop = FALSE])^2)
    rho * sqrt(s / (p * (p + 2)))
  }
  curve <- function(part, phi) {
    u <- c(cos(phi), sin(phi))
    rho * sqrt(sum((part %*% as.vector(outer(u, u)))^2))
  }
  maximum <- function(part) {
    grid <- seq(0, pi, length.out = 200001)
    v <- sapply(grid, function(phi) curve(part, phi))
    best <- max(v)
    for (i in order(-v)[1:10]) {
      o <- optimize(function(phi) -curve(part, phi), c(grid[i] - pi / 2e5, grid[i] + pi / 2e5), tol = 1e-14)
      best <- max(best, -o$objective)
    }
    best
  }
  list(weight = w[heavy], estimate = unname(theta), std_error = unname(sqrt(s2 * rowSums(T^2))),
       sse = sum(w * a$r^2), s2 = s2, hat = rowSums(Q^2), bias = bias, percent_bias = unname(100 * bias / theta),
       rms_parameter_effects = rms(tang), rms_intrinsic = rms(norm),
       max_parameter_effects = maximum(tang), max_intrinsic = maximum(norm),
       resexpec = resexpec, jacobian_leverage = jacobian, lmax = lmax, lmax_eigenvalue = e$values[1])
}

# The peers: nls() on the weighted data, MASS::rms.curv() on the fit written
# unweighted (sqrt(w) rate on sqrt(w) vmax conc / (k + conc)).
smm <- deriv3(~ sw * vmax * conc / (k + conc), c("vmax", "k"), function(sw, conc, vmax, k) NULL)
check_peers <- function(s, w) {
  dw <- cbind(d, w = w, sw = sqrt(w))
  dw$swrate <- dw$sw * dw$rate
  fit <- tryCatch(nls(rate ~ mm(conc, vmax, k), dw, start = list(vmax = s$estimate[1], k = s$estimate[2]),
                      weights = w, control = nls.control(tol = 1e-8, scaleOffset = 1)), error = function(e) NULL)
  checked <- character(0)
  if (!is.null(fit)) {
    co <- summary(fit)$coefficients
    stopifnot(max(abs(co[, 1] / s$estimate - 1)) < 1e-7, max(abs(co[, 2] / s$std_error - 1)) < 1e-7)
    checked <- c(checked, "nls")
  }
  ufit <- tryCatch(nls(swrate ~ smm(sw, conc, vmax, k), dw, start = list(vmax = s$estimate[1], k = s$estimate[2]),
                       control = nls.control(tol = 1e-8, scaleOffset = 1)), error = function(e) NULL)
  if (!is.null(ufit)) {
    rc <- tryCatch(rms.curv(ufit), warning = function(e) NULL, error = function(e) NULL)
    if (!is.null(rc) && abs(rc$ct / s$rms_parameter_effects - 1) < 1e-7 && abs(rc$ci / s$rms_intrinsic - 1) < 1e-7)
      checked <- c(checked, "MASS::rms.curv")
  }
  checked
}

weights <- c(1, 1e3, 1e6, 1e9, 10^9.5, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15)
theta <- c(vmax = 200, k = 0.05)
cases <- list()
for (wh in weights) {
  w <- rep(1, n); w[heavy] <- wh
  theta <- gauss_newton(w, theta)
  s <- statistics(w, theta)
  peers <- check_peers(s, w)
  s$checked_against <- if (length(peers) > 0) paste(peers, collapse = ", ") else "none"
  cases[[length(cases) + 1]] <- s
}
stopifnot(cases[[1]]$checked_against == "nls, MASS::rms.curv")
write.csv(cbind(d, w = 1), "heavy_puromycin.csv", row.names = FALSE, quote = FALSE)
res <- list(source = paste("R", getRversion(), "with MASS", packageVersion("MASS"),
                           "; script module/e2e/rnls/make_heavy_puromycin.R"),
            program = "parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n  _weight_ = w;",
            heavy_observation = heavy, cases = cases)
writeLines(json(res), "heavy_puromycin.json")
