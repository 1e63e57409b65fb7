# Reference values for the curvature tests, computed with R outside kovdorv.
# Run: Rscript curvature_oracle.R   (writes curvature_<model>.txt here)
#
# Each model is fitted with nls() on a data set of R's datasets package, with
# first and second derivatives from deriv3(). The file of a model holds:
#   p, n, sigma2 (SSE / (n - p), weighted SSE for a weighted fit), alpha and the
#   critical curvature 1/sqrt(qf(1 - alpha, p, n - p));
#   theta: the estimates;
#   rms_pe, rms_in: MASS::rms.curv(fit)$ct and $ci, the RMS parameter-effects and intrinsic
#     curvatures scaled by s sqrt(p) (its $pe and $ic are these times sqrt(F(0.95; p, n - p)));
#     for a weighted fit those of the same fit written unweighted, sqrt(w) y on sqrt(w) f
#     (curvatures of the weighted residuals), given as `unweighted_fit`;
#   bias: Box's bias -(sigma2/2) A sum_i w_i tr(A H_i) g_i, A = (sum_i w_i g_i g_i')^-1,
#     and percent_bias = 100 bias / theta;
#   obs lines: w, g (p values), H packed by rows of its lower triangle (p(p+1)/2 values),
#     for each observation at the estimates.
suppressMessages(library(MASS))
options(digits = 17)
fmt <- function(x) trimws(formatC(x, digits = 17, format = "g"))
line <- function(con, key, x) writeLines(paste(c(key, fmt(x)), collapse = " "), con)

write_model <- function(name, fit, w, data_note, unweighted_fit = fit) {
  fv <- fit$m$fitted()
  V <- attr(fv, "gradient")
  H <- attr(fv, "hessian")
  n <- nrow(V); p <- ncol(V)
  theta <- coef(fit)
  sigma2 <- sum(w * residuals(fit)^2) / (n - p)
  A <- solve(crossprod(sqrt(w) * V))
  acc <- numeric(p)
  for (i in 1:n) acc <- acc + w[i] * sum(diag(A %*% H[i, , ])) * V[i, ]
  bias <- as.vector(-(sigma2 / 2) * A %*% acc)
  alpha <- 0.05
  con <- file(paste0("curvature_", name, ".txt"), "w")
  writeLines(c(paste0("# ", name, ": ", data_note),
               paste0("# Source: curvature_oracle.R, ", R.version.string, ", MASS ", packageVersion("MASS"))), con)
  line(con, "p", p)
  line(con, "n", n)
  line(con, "sigma2", sigma2)
  line(con, "alpha", alpha)
  line(con, "critical", 1 / sqrt(qf(1 - alpha, p, n - p)))
  line(con, "theta", theta)
  if (all(w == 1) || !identical(unweighted_fit, fit)) {
    rc <- rms.curv(unweighted_fit)
    line(con, "rms_pe", rc$ct)
    line(con, "rms_in", rc$ci)
  }
  line(con, "bias", bias)
  line(con, "percent_bias", 100 * bias / theta)
  for (i in 1:n) {
    packed <- c()
    for (r in 1:p) for (c in 1:r) packed <- c(packed, H[i, r, c])
    line(con, "obs", c(w[i], V[i, ], packed))
  }
  close(con)
}

# Michaelis-Menten, treated cells of Puromycin (Bates and Watts).
mm <- deriv3(~ Vm * conc / (K + conc), c("Vm", "K"), function(conc, Vm, K) NULL)
pur <- subset(Puromycin, state == "treated")
fit <- nls(rate ~ mm(conc, Vm, K), pur, start = list(Vm = 200, K = 0.1), control = nls.control(tol = 1e-10))
write_model("puromycin", fit, rep(1, nrow(pur)), "rate ~ Vm*conc/(K+conc), Puromycin, state == treated")

# Exponential rise to an asymptote, BOD.
ex <- deriv3(~ th1 * (1 - exp(-th2 * Time)), c("th1", "th2"), function(Time, th1, th2) NULL)
fit <- nls(demand ~ ex(Time, th1, th2), BOD, start = list(th1 = 20, th2 = 0.5), control = nls.control(tol = 1e-10))
write_model("bod", fit, rep(1, nrow(BOD)), "demand ~ th1*(1-exp(-th2*Time)), BOD")

# Logistic in log concentration, first run of DNase (three parameters).
lg <- deriv3(~ Asym / (1 + exp((xmid - log(conc)) / scal)), c("Asym", "xmid", "scal"),
             function(conc, Asym, xmid, scal) NULL)
dn <- subset(DNase, Run == 1)
fit <- nls(density ~ lg(conc, Asym, xmid, scal), dn, start = list(Asym = 2, xmid = 1.5, scal = 1),
           control = nls.control(tol = 1e-10))
write_model("dnase1", fit, rep(1, nrow(dn)), "density ~ Asym/(1+exp((xmid-log(conc))/scal)), DNase, Run == 1")

# Weighted: untreated cells of Puromycin with weights 1/conc.
unt <- subset(Puromycin, state == "untreated")
wts <- 1 / unt$conc
fit <- nls(rate ~ mm(conc, Vm, K), unt, start = list(Vm = 160, K = 0.05), weights = wts,
           control = nls.control(tol = 1e-10))
# The same fit unweighted: sqrt(w) rate on sqrt(w) Vm conc/(K + conc).
smm <- deriv3(~ sw * Vm * conc / (K + conc), c("Vm", "K"), function(sw, conc, Vm, K) NULL)
unt$sw <- sqrt(wts)
unt$swrate <- unt$sw * unt$rate
ufit <- nls(swrate ~ smm(sw, conc, Vm, K), unt, start = as.list(coef(fit)), control = nls.control(tol = 1e-10))
write_model("puromycin_weighted", fit, wts, "rate ~ Vm*conc/(K+conc), Puromycin, state == untreated, weights 1/conc",
            ufit)
