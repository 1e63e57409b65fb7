# Reference values for ESTIMATE and CONTRAST, computed with R outside kov.
# Run from this folder: Rscript make_fixtures.R   (writes <case>.json here,
# and puromycin_by.csv). The fits are R's nls() with analytic derivatives on
# the data of module/e2e/rnls (Michaelis-Menten, weighted logistic) and on
# both states of R's Puromycin data (one fit per BY group). For each ESTIMATE
# the value g(theta) and its delta-method standard error sqrt(g' V g) with V =
# vcov(fit) and g' from deriv() (analytic); t = g / se, p = 2 P(T_df > |t|),
# limits g -/+ qt(1 - alpha/2, df) se. For each CONTRAST the Wald statistic
# c' (D V D')^+ c / rank with the rank of D V D' (eigenvalues above 1e-9 of
# the largest) and p = P(F(rank, df) > F); NumDF 0 gives F 0 and no p-value.
source("../../../../tests/r/fixture_helpers.R")

# Value and analytic gradient of an expression of the parameters at the estimates.
grad_at <- function(expr, fit) {
  pars <- names(coef(fit))
  d <- deriv(as.formula(paste("~", expr)), pars)
  v <- eval(d, as.list(coef(fit)))
  g <- attr(v, "gradient")
  list(value = as.numeric(v), gradient = as.numeric(g[1, ]))
}

# estimates: list of list(label, expr, alpha = NULL, df = NULL)
estimate_rows <- function(fit, estimates, alpha0 = 0.05) {
  V <- vcov(fit)
  df0 <- df.residual(fit)
  lapply(estimates, function(e) {
    a <- if (is.null(e$alpha)) alpha0 else e$alpha
    df <- if (is.null(e$df)) df0 else e$df
    gv <- grad_at(e$expr, fit)
    se <- sqrt(drop(t(gv$gradient) %*% V %*% gv$gradient))
    tv <- gv$value / se
    q <- qt(1 - a / 2, df)
    list(label = e$label, estimate = gv$value, std_error = se, df = df, alpha = a, t_value = tv,
         p_value = 2 * pt(-abs(tv), df), lower = gv$value - q * se, upper = gv$value + q * se,
         gradient = gv$gradient)
  })
}

# contrasts: list of list(label, exprs = c(...), df = NULL)
contrast_rows <- function(fit, contrasts) {
  V <- vcov(fit)
  df0 <- df.residual(fit)
  lapply(contrasts, function(k) {
    df <- if (is.null(k$df)) df0 else k$df
    parts <- lapply(k$exprs, grad_at, fit = fit)
    cval <- sapply(parts, function(p) p$value)
    D <- do.call(rbind, lapply(parts, function(p) p$gradient))
    M <- D %*% V %*% t(D)
    e <- eigen(M, symmetric = TRUE)
    keep <- e$values > 1e-9 * max(abs(e$values), 0)
    rank <- sum(keep)
    if (rank == 0) {
      f <- 0
      p <- NA
    } else {
      Mplus <- e$vectors[, keep, drop = FALSE] %*% diag(1 / e$values[keep], rank) %*%
        t(e$vectors[, keep, drop = FALSE])
      f <- drop(t(cval) %*% Mplus %*% cval) / rank
      p <- pf(f, rank, df, lower.tail = FALSE)
    }
    list(label = k$label, num_df = rank, den_df = df, f_value = f, p_value = p)
  })
}

statement_text <- function(estimates, contrasts) {
  es <- sapply(estimates, function(e) {
    opt <- c(if (!is.null(e$alpha)) paste0("alpha=", e$alpha), if (!is.null(e$df)) paste0("df=", e$df))
    paste0("  estimate '", e$label, "' ", e$expr, if (length(opt)) paste0(" / ", paste(opt, collapse = " ")), ";")
  })
  cs <- sapply(contrasts, function(k) {
    paste0("  contrast '", k$label, "' ", paste(k$exprs, collapse = ", "),
           if (!is.null(k$df)) paste0(" / df=", k$df), ";")
  })
  paste(c(es, cs), collapse = "\n")
}

source_note <- paste("R", getRversion(), "nls() and deriv(), stats package; script module/proc/testdata/estimate/make_fixtures.R")
rnls <- "../../../e2e/rnls/"

# 1. Michaelis-Menten (treated Puromycin runs), with ECOV, ECORR and EDER.
d <- read.csv(paste0(rnls, "michaelis.csv"))
f <- anls(~ Vm * conc / (K + conc), "rate", c("Vm", "K"), d, list(Vm = 200, K = 0.05))
est <- list(list(label = "ratio", expr = "Vm / K"),
            list(label = "log Vm", expr = "log(Vm)"),
            list(label = "Vm - K", expr = "Vm - K"),
            list(label = "conc at rate 100", expr = "100 * K / (Vm - 100)"),
            list(label = "ratio 90% df 20", expr = "Vm / K", alpha = 0.1, df = 20))
con <- list(list(label = "both", exprs = c("Vm - 200", "K - 0.05")),
            list(label = "dependent", exprs = c("Vm - 200", "2 * Vm - 400", "K - 0.06")),
            list(label = "zero derivatives", exprs = c("0 * Vm + 3", "K - K")),
            list(label = "K df 4", exprs = c("K - 0.05"), df = 4))
er <- estimate_rows(f, est)
G <- do.call(rbind, lapply(er[1:4], function(r) r$gradient))
C <- G %*% vcov(f) %*% t(G)
writeLines(json(list(
  source = source_note,
  data = "michaelis.csv",
  program = paste0("proc dorv data=michaelis method=marquardt converge=1e-8 ecov ecorr eder;\n",
                   "  parms Vm=200 K=0.05;\n  model rate = Vm*conc/(K+conc);\n",
                   statement_text(est, con), "\nrun;\n"),
  estimates = er, contrasts = contrast_rows(f, con),
  ecov = matrows(C), ecorr = matrows(cov2cor(C)), eder = matrows(G))), "michaelis.json")

# 2. Weighted logistic growth; one estimate through a variable the program
# computes from the parameters (ed90), and the dose where the curve reaches 30.
d <- read.csv(paste0(rnls, "wlogistic.csv"))
f <- anls(~ A / (1 + exp(-(x - m) / s)), "y", c("A", "m", "s"), d, list(A = 45, m = 10, s = 2), weights = d$w)
est <- list(list(label = "A per s", expr = "A / s"),
            list(label = "log A", expr = "log(A)"),
            list(label = "m - s", expr = "m - s"),
            list(label = "x at 30", expr = "m - s * log(A / 30 - 1)"),
            list(label = "ED90", expr = "m + s * log(9)"))
con <- list(list(label = "A 50 m 12", exprs = c("A - 50", "m - 12")),
            list(label = "dependent", exprs = c("m - s", "3 * m - 3 * s", "A - 50")))
stmts <- statement_text(est, con)
stmts <- sub("m + s * log(9);", "ed90;", stmts, fixed = TRUE)
writeLines(json(list(
  source = source_note,
  data = "wlogistic.csv",
  program = paste0("proc dorv data=wlogistic method=marquardt converge=1e-8;\n",
                   "  parms A=45 m=10 s=2;\n  ed90 = m + s*log(9);\n  model y = A/(1+exp(-(x-m)/s));\n",
                   "  _weight_ = w;\n", stmts, "\nrun;\n"),
  estimates = estimate_rows(f, est), contrasts = contrast_rows(f, con))), "wlogistic.json")

# 3. BY groups: both states of Puromycin, one Michaelis-Menten fit each;
# the procedure's ALPHA= and DF= hold for the statements without their own.
p <- Puromycin[order(Puromycin$state), c("state", "conc", "rate")]
p$state <- as.character(p$state)
write.csv(p, "puromycin_by.csv", row.names = FALSE, quote = FALSE)
est <- list(list(label = "ratio", expr = "Vm / K"),
            list(label = "log K", expr = "log(K)"),
            list(label = "Vm - K", expr = "Vm - K"),
            list(label = "conc at rate 100", expr = "100 * K / (Vm - 100)"),
            list(label = "ratio 80% df 12", expr = "Vm / K", alpha = 0.2, df = 12))
con <- list(list(label = "both", exprs = c("Vm - 200", "K - 0.05")),
            list(label = "K df 12", exprs = c("K - 0.05"), df = 12))
step_df <- function(x) lapply(x, function(e) if (is.null(e$df)) c(e, list(df = 30)) else e)
groups <- lapply(c("treated", "untreated"), function(s) {
  g <- p[p$state == s, ]
  fg <- anls(~ Vm * conc / (K + conc), "rate", c("Vm", "K"), g, list(Vm = 200, K = 0.05))
  list(state = s, estimates = estimate_rows(fg, step_df(est), alpha0 = 0.1),
       contrasts = contrast_rows(fg, step_df(con)))
})
writeLines(json(list(
  source = source_note,
  data = "puromycin_by.csv",
  program = paste0("proc dorv data=puromycin_by method=marquardt converge=1e-8 alpha=0.1 df=30;\n",
                   "  parms Vm=200 K=0.05;\n  model rate = Vm*conc/(K+conc);\n  by state;\n",
                   statement_text(est, con), "\nrun;\n"),
  groups = groups)), "puromycin_by.json")
