# Reference limits of the fit plot's score grid, computed with R outside kovdorv.
# Run: Rscript score_grid_oracle.R   (writes score_grid_puromycin.txt here)
#
# The Michaelis-Menten model rate ~ Vm * conc / (K + conc) is fitted with nls()
# to the treated rows of R's Puromycin data, unweighted and with weights 1/conc.
# At 201 equally spaced concentrations over the observed range, and at each
# observation, the limits follow from the delta method with the gradient of
# deriv() and vcov() of the fit:
#   mean:        yhat +- qt(1 - alpha/2, n - p) * sqrt(g' V g)
#   prediction:  yhat +- qt(1 - alpha/2, n - p) * sqrt(g' V g + sigma^2 / w)
# (w = 1 at the grid points, the observation's weight at its row).
# File layout, one case after another:
#   case NAME alpha ALPHA
#   n N, p P, s2 (sigma^2), theta (Vm K), A (vcov / sigma^2, by rows)
#   grid x yhat ucm lcm uci lci      (201 lines)
#   obs x y w yhat ucm lcm uci lci   (one per observation)
options(digits = 17)
fmt <- function(x) trimws(formatC(x, digits = 17, format = "g"))
line <- function(con, key, x) writeLines(paste(c(key, fmt(x)), collapse = " "), con)

d <- subset(Puromycin, state == "treated")
f <- deriv(~ Vm * conc / (K + conc), c("Vm", "K"), function(Vm, K, conc) NULL)

write_case <- function(con, name, alpha, w) {
  fit <- nls(rate ~ Vm * conc / (K + conc), data = d, start = list(Vm = 200, K = 0.1), weights = w)
  th <- coef(fit)
  n <- nrow(d); p <- 2
  s2 <- sum(w * residuals(fit)^2) / (n - p)
  V <- vcov(fit)
  tq <- qt(1 - alpha / 2, n - p)
  writeLines(paste("case", name, "alpha", fmt(alpha)), con)
  line(con, "n", n); line(con, "p", p); line(con, "s2", s2)
  line(con, "theta", th); line(con, "A", t(V / s2))
  limits <- function(x, wx) {
    v <- f(th[["Vm"]], th[["K"]], x)
    g <- attr(v, "gradient")
    se_m <- sqrt(rowSums((g %*% V) * g))
    se_p <- sqrt(se_m^2 + s2 / wx)
    cbind(x, as.numeric(v), v + tq * se_m, v - tq * se_m, v + tq * se_p, v - tq * se_p)
  }
  lo <- min(d$conc); hi <- max(d$conc)
  xs <- lo + (0:200) * (hi - lo) / 200
  g <- limits(xs, rep(1, length(xs)))
  for (i in seq_len(nrow(g))) line(con, "grid", g[i, ])
  o <- limits(d$conc, w)
  for (i in seq_len(nrow(o))) line(con, "obs", c(d$conc[i], d$rate[i], w[i], o[i, -1]))
}

con <- file("score_grid_puromycin.txt", "w")
writeLines(paste("# Source: score_grid_oracle.R,", R.version.string), con)
write_case(con, "unweighted", 0.05, rep(1, nrow(d)))
write_case(con, "unweighted90", 0.10, rep(1, nrow(d)))
write_case(con, "weighted", 0.05, 1 / d$conc)
close(con)
