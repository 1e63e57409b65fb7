# Reference fits for the exact-fit floor (module/e2e/fit_floor_test.cpp):
# Newton's law of cooling, temp = Tinf + (T0 - Tinf)*exp(-k*time), 61
# readings a minute apart, with the readings on an offset b (0, 1e3, 1e6,
# 1e9) and normal noise whose standard deviation is `rel` times the cooling's
# span of 70 (rel 1e-3, 1e-6, 1e-9, 1e-12, and 0: readings without noise),
# plus the thermometer in kelvin (b = 273.15, noise 1e-4 K). Every data set
# uses the same seeded draws. Each noisy set is fitted by R's nls() with
# analytic derivatives from the round start Tinf = 25 + b, T0 = 85 + b,
# k = 0.1, at nls's default criterion (200 iterations allowed); where the
# data's rounding keeps nls from meeting it, the case says so (converged
# false) and the test holds the fit to the 60-digit minimum alone
# (make_minimum.py, run after this script). For the kelvin set the profile
# of each parameter at -2, -1, 1 and 2 standard errors: the other two refitted
# by nls() with the parameter held there, and the profile t
# sign(g) sqrt((SSE_g - SSE) / s^2).
# Run: Rscript make_fixtures.R   (writes cooling.csv and cooling_r.json here)
source("../../../tests/r/fixture_helpers.R")
set.seed(20261218)
time <- 0:60
z <- rnorm(length(time))
cooling <- function(time, Tinf, T0, k) Tinf + (T0 - Tinf) * exp(-k * time)
g <- deriv(~ Tinf + (T0 - Tinf) * exp(-k * time), c("Tinf", "T0", "k"),
           function.arg = c("Tinf", "T0", "k", "time"))
cases <- list()
for (b in c(0, 1e3, 1e6, 1e9)) for (rel in c(1e-3, 1e-6, 1e-9, 1e-12, 0))
  cases[[length(cases) + 1]] <- list(b = b, sd = rel * 70, rel = rel)
cases[[length(cases) + 1]] <- list(b = 273.15, sd = 1e-4, rel = NA)
columns <- data.frame(time = time)
out <- list()
for (i in seq_along(cases)) {
  cs <- cases[[i]]
  y <- cooling(time, 20 + cs$b, 90 + cs$b, 0.05) + cs$sd * z
  name <- paste0("y", i)
  columns[[name]] <- y
  d <- data.frame(time = time, y = y)
  start <- list(Tinf = 25 + cs$b, T0 = 85 + cs$b, k = 0.1)
  entry <- list(column = name, offset = cs$b, noise_sd = cs$sd, start = unlist(start))
  if (cs$sd > 0) {
    ctl <- nls.control(maxiter = 200, warnOnly = TRUE)
    fit <- suppressWarnings(nls(y ~ g(Tinf, T0, k, time), data = d, start = start, control = ctl))
    s <- summary(fit)$coefficients
    entry$converged <- fit$convInfo$isConv
    entry$estimate <- unname(s[, 1])
    entry$std_error <- unname(s[, 2])
    entry$sse <- sum(residuals(fit)^2)
    if (is.na(cs$rel)) {
      s2 <- entry$sse / (length(time) - 3)
      names3 <- c("Tinf", "T0", "k")
      prof <- list()
      for (j in 1:3) for (gs in c(-2, -1, 1, 2)) {
        held <- s[j, 1] + gs * s[j, 2]
        free <- names3[-j]
        e <- new.env()
        assign(names3[j], held, envir = e)
        f3 <- function(a, b) {
          v <- list(); v[[free[1]]] <- a; v[[free[2]]] <- b; v[[names3[j]]] <- held
          v$Tinf + (v$T0 - v$Tinf) * exp(-v$k * time)
        }
        st <- as.list(s[-j, 1]); names(st) <- c("a", "b")
        pf <- nls(y ~ f3(a, b), data = d, start = st, control = nls.control(maxiter = 200))
        prof[[length(prof) + 1]] <- list(parameter = j, g = gs, held = held,
                                          tau = sign(gs) * sqrt((deviance(pf) - entry$sse) / s2))
      }
      entry$profile <- prof
    }
  }
  out[[length(out) + 1]] <- entry
}
con <- file("cooling.csv", "w")
writeLines(paste(names(columns), collapse = ","), con)
for (r in seq_len(nrow(columns))) writeLines(paste(fmt(unlist(columns[r, ])), collapse = ","), con)
close(con)
writeLines(json(list(source = paste0("R ", getRversion(), " nls(), stats package; script module/e2e/floor/make_fixtures.R"),
                     program = "model temp = Tinf + (T0 - Tinf)*exp(-k*time);",
                     truth = c(20, 90, 0.05), cases = out)), "cooling_r.json")
