# Reference fit for kov's check that a model program assigning the model
# twice is fitted by its last assignment: six points near a straight line,
# fitted by R's lm().
# Run: Rscript make_fixtures.R   (writes line.csv and line_lm.json here)
source("../../r/fixture_helpers.R")

x <- 1:6
y <- c(0.4, 4.9, 8.3, 13.1, 17.2, 21.0)
write.csv(data.frame(x = fmt(x), y = fmt(y)), "line.csv", row.names = FALSE, quote = FALSE)
f <- lm(y ~ x)
s <- summary(f)
res <- list(
  source = paste("R", getRversion(), "lm(), stats package; script tests/e2e/lm/make_fixtures.R"),
  model = "y = a + b*x",
  estimate = unname(coef(f)),
  stderr = unname(s$coefficients[, 2]),
  sse = sum(residuals(f)^2)
)
writeLines(json(res), "line_lm.json")
