# Cross-check of contrast_pair.json with R's car::linearHypothesis (Wald F on lm's covariance).
# Run: Rscript contrast_pair_check.R   (after python3 contrast_pair.py); prints R's F and its relative difference
# from the 60-digit value of each contrast.
suppressMessages(library(car))
library(jsonlite)
d <- read.csv("contrast_pair.csv")
fit <- lm(y ~ 0 + x1 + x2, data = d)
ref <- fromJSON("contrast_pair.json")$contrasts
hyp <- list(
  dependent = list(L = rbind(c(1, -1)), rhs = 4000),
  near1e5 = list(L = rbind(c(1, 1), c(1, 1.00001)), rhs = c(5, 4.9)),
  near1e6 = list(L = rbind(c(1, 1), c(1, 1.000001)), rhs = c(5, 4.985)),
  near1e7 = list(L = rbind(c(1, 1), c(1, 1.0000001)), rhs = c(5, 4.998)),
  apart = list(L = rbind(c(1, 0), c(0, 1)), rhs = c(2150, -2145.03)))
for (label in names(hyp)) {
  h <- linearHypothesis(fit, hyp[[label]]$L, hyp[[label]]$rhs, test = "F")
  f <- h$F[2]
  cat(sprintf("%-10s NumDF %d  F %.10g  p %.6e  rel. diff. %.1e\n", label, h$Df[2], f, h[["Pr(>F)"]][2],
              abs(f - ref[[label]]$f_value) / ref[[label]]$f_value))
}
