# R's nls fit of bootstrap sample 598 of Indometh subject 1
# (indometh1_sample598.csv, written by make_indometh_sample.py) from the
# procedure's estimates on the full data, the refits' start, with the
# biexponential A1 exp(-exp(lrc1) time) + A2 exp(-exp(lrc2) time).
# Run: Rscript make_indometh_sample.R   (writes indometh1_sample598.json)
source("../../../tests/r/fixture_helpers.R")
s <- read.csv("indometh1_sample598.csv")
start <- list(a1 = 2.0292780156701955, lrc1 = 0.5793897667560274, a2 = 0.19154795877313216, lrc2 = -1.7877833130202732)
fit <- nls(conc ~ a1 * exp(-exp(lrc1) * time) + a2 * exp(-exp(lrc2) * time), s, start = start,
           control = nls.control(tol = 1e-9, maxiter = 200, scaleOffset = 1))
res <- list(source = paste("R", getRversion(), "; script module/e2e/ridges/make_indometh_sample.R"),
            sample = 598, seed = 11, estimate = unname(coef(fit)), sse = deviance(fit),
            iterations = fit$convInfo$finIter)
writeLines(json(res), "indometh1_sample598.json")
