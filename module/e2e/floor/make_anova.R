# The analysis of variance of R's Puromycin data (state "treated", 12
# observations; module/e2e/rnls/heavy_puromycin.csv), rate = vmax conc /
# (k + conc), fitted by R's nls() with analytic derivatives: the uncorrected
# total sum rate^2, the Error SS (the deviance), the Model SS (their
# difference), F = (Model SS / 2) / (Error SS / 10) and its p-value. In the
# units rate x c every sum of squares is c^2 times these and F is the same.
# Run: Rscript make_anova.R   (writes anova_puromycin.json here)
source("../../../tests/r/fixture_helpers.R")
d <- read.csv("../rnls/heavy_puromycin.csv")
fit <- anls(~ vmax * conc / (k + conc), "rate", c("vmax", "k"), d, list(vmax = 200, k = 0.05))
uss <- sum(d$rate^2)
sse <- deviance(fit)
f <- ((uss - sse) / 2) / (sse / 10)
writeLines(json(list(source = paste0("R ", getRversion(), " nls(), stats package; script module/e2e/floor/make_anova.R"),
                     program = "model rate = vmax*conc/(k + conc);",
                     start = c(200, 0.05), estimate = unname(coef(fit)), uncorrected_total = uss,
                     error_ss = sse, model_ss = uss - sse, f = f,
                     p = pf(f, 2, 10, lower.tail = FALSE))), "anova_puromycin.json")
