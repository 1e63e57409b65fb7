# Refits that run off along a flat valley, from R's data sets: Theoph subject
# 9 (theoph9.csv: Dose, Time, conc) with the first-order absorption model
# conc = Dose exp(lKe + lKa - lCl) (exp(-exp(lKe) Time) - exp(-exp(lKa) Time))
# / (exp(lKa) - exp(lKe)), and Indometh subject 1 (indometh1.csv: time, conc)
# with the biexponential A1 exp(-exp(lrc1) time) + A2 exp(-exp(lrc2) time).
# For Indometh 1, nls()'s estimates and standard errors. For Theoph 9, the
# jackknife by nls() from the full fit's estimates: the
# estimates and SSE without each observation, or null where nls() stops
# (without observation 2 the absorption rate has no finite optimum: nls runs
# off until the model overflows).
# Run: Rscript make_ridges.R   (writes theoph9.csv, indometh1.csv, ridges.json)
source("../../../tests/r/fixture_helpers.R")
th <- subset(Theoph, Subject == 9)[, c("Dose", "Time", "conc")]
write.csv(th, "theoph9.csv", row.names = FALSE, quote = FALSE)
ind <- subset(Indometh, Subject == 1)[, c("time", "conc")]
write.csv(ind, "indometh1.csv", row.names = FALSE, quote = FALSE)

form <- conc ~ Dose * exp(lke + lka - lcl) * (exp(-exp(lke) * Time) - exp(-exp(lka) * Time)) / (exp(lka) - exp(lke))
ctl <- nls.control(tol = 1e-7, maxiter = 200, scaleOffset = 1)
full <- nls(form, th, start = list(lke = -2.5, lka = 0.5, lcl = -3), control = ctl)
jack <- lapply(seq_len(nrow(th)), function(i) {
  f <- tryCatch(nls(form, th[-i, ], start = as.list(coef(full)), control = ctl), error = function(e) conditionMessage(e))
  if (is.character(f)) return(list(left_out = i, converged = FALSE, stopped = f))
  list(left_out = i, converged = TRUE, estimate = unname(coef(f)), sse = deviance(f))
})
bi <- nls(conc ~ a1 * exp(-exp(lrc1) * time) + a2 * exp(-exp(lrc2) * time), ind,
          start = list(a1 = 2, lrc1 = 0.5, a2 = 0.2, lrc2 = -1.8), control = ctl)
res <- list(source = paste("R", getRversion(), "; script module/e2e/ridges/make_ridges.R"),
            theoph = list(estimate = unname(coef(full)), sse = deviance(full), jackknife = jack),
            indometh = list(estimate = unname(coef(bi)), std_error = unname(summary(bi)$coefficients[, 2]),
                            sse = deviance(bi)))
writeLines(json(res), "ridges.json")
