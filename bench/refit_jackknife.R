# The peer of bench_refit's BM_Jackknife: 2,000 leave-one-out nls refits of
# y = a exp(-b x) + c on the same 2,000 observations, from the full fit.
#   Rscript bench/refit_jackknife.R
n <- 2000
x <- 10 * (0:(n - 1)) / n
y <- 3 * exp(-0.7 * x) + 0.5 + 0.05 * sin((1:n) * 2.3)
d <- data.frame(x = x, y = y)
ctl <- nls.control(maxiter = 100)  # the default relative-offset tolerance, 1e-5
full <- nls(y ~ a * exp(-b * x) + c, data = d, start = list(a = 2.5, b = 0.5, c = 0.3), control = ctl)
print(coef(full), digits = 8)
time <- system.time(est <- t(sapply(seq_len(n), function(i)
  coef(nls(y ~ a * exp(-b * x) + c, data = d[-i, ], start = as.list(coef(full)), control = ctl)))))
cat("b without observation 1:", format(est[1, "b"], digits = 10), "\n")
cat("seconds for", n, "refits:", time[["elapsed"]], "\n")
