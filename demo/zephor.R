## ZEPHOR demo: simulate tissues whose items (cells) come from latent classes
## with known truth, fit the model with zephor(), apply it to a held-out
## tissue with predict() and compare everything with the truth.
##
## Figures are written as PNG files to the directory given by
## options(ZEPHOR.demo.dir = ...), else by the environment variable
## ZEPHOR_DEMO_DIR, else to file.path(tempdir(), "zephor-demo").

library(ZEPHOR)
library(stats)
library(graphics)
library(grDevices)

demo_dir <- getOption("ZEPHOR.demo.dir",
                      Sys.getenv("ZEPHOR_DEMO_DIR",
                                 file.path(tempdir(), "zephor-demo")))
dir.create(demo_dir, recursive = TRUE, showWarnings = FALSE)
seconds <- c()  # time of each step, filled as we go

## ---------------------------------------------------------------------------
## 1. The truth: 4 classes, 12 features in 8 feature groups (4 single features
##    and 4 pairs). Within a group a class has a Gaussian, or a mixture of
##    Gaussians; given the class, different groups are independent.
## ---------------------------------------------------------------------------
set.seed(20240501)
classes <- c("A", "B", "C", "D")
K <- length(classes)

g1 <- function(mean, sd, w = 1) list(w = w, mean = mean, cov = matrix(sd^2))
g2 <- function(mean, sd = c(1, 1), rho = 0, w = 1)
  list(w = w, mean = mean,
       cov = diag(sd) %*% matrix(c(1, rho, rho, 1), 2) %*% diag(sd))

truth <- list(
  "m1" = list(A = list(g1(0, 1)), B = list(g1(1.5, 1)),
              C = list(g1(0, 0.7)), D = list(g1(1.8, 0.8))),
  "m2" = list(A = list(g1(-2, 0.6, 0.5), g1(1.5, 0.6, 0.5)),  # bimodal
              B = list(g1(0, 1)), C = list(g1(1.8, 0.8)), D = list(g1(0, 1.3))),
  "m3" = list(A = list(g1(0.6, 0.8)), B = list(g1(0.6, 0.8)),
              C = list(g1(-0.9, 0.8)), D = list(g1(1.8, 1))),
  "m4" = list(A = list(g1(0, 0.8)), B = list(g1(0.6, 0.8)),
              C = list(g1(1.2, 0.8)), D = list(g1(1.8, 0.8))),
  "m5:m6" = list(A = list(g2(c(0, 0), rho = 0.5)),
                 B = list(g2(c(1.5, 1.5), rho = -0.4)),
                 C = list(g2(c(1.5, -0.3), sd = c(0.7, 1))),
                 D = list(g2(c(-0.3, 1.5), sd = c(0.7, 1.2)))),
  "m7:m8" = list(A = list(g2(c(0, 0))), B = list(g2(c(0, 0), rho = 0.6)),
                 C = list(g2(c(0.9, 0.9))), D = list(g2(c(-0.9, 0)))),
  "m9:m10" = list(A = list(g2(c(1.2, 0), rho = -0.5)),
                  B = list(g2(c(0, 1.2), rho = 0.5)),
                  C = list(g2(c(0, 0), sd = c(0.6, 0.6))),
                  D = list(g2(c(-0.6, -1.2), w = 0.6),
                           g2(c(1.2, 1.2), w = 0.4))),
  "m11:m12" = list(A = list(g2(c(0, 0), rho = 0.3)),  # no class information
                   B = list(g2(c(0, 0), rho = 0.3)),
                   C = list(g2(c(0, 0), rho = 0.3)),
                   D = list(g2(c(0, 0), rho = 0.3))))
groups <- strsplit(names(truth), ":")   # feature names of every group

## n draws from a Gaussian mixture; its density at the rows of pts
draw <- function(mix, n) {
  d <- length(mix[[1]]$mean)
  comp <- sample(length(mix), n, replace = TRUE,
                 prob = vapply(mix, `[[`, 0, "w"))
  out <- matrix(0, n, d)
  for (j in seq_along(mix)) {
    i <- which(comp == j)
    z <- matrix(rnorm(length(i) * d), ncol = d) %*% chol(mix[[j]]$cov)
    out[i, ] <- sweep(z, 2, mix[[j]]$mean, "+")
  }
  out
}
mix_density <- function(mix, pts) {
  pts <- as.matrix(pts)
  dens <- 0
  for (m in mix) {
    z <- sweep(pts, 2, m$mean)
    q <- rowSums((z %*% solve(m$cov)) * z)
    dens <- dens + m$w * exp(-0.5 * q) / sqrt((2 * pi)^ncol(pts) * det(m$cov))
  }
  dens
}

## Four tissues with different class proportions, 2500 items each.
tissues <- c("T1", "T2", "T3", "T4")
true_prop <- rbind(T1 = c(0.40, 0.30, 0.20, 0.10),
                   T2 = c(0.10, 0.20, 0.30, 0.40),
                   T3 = c(0.25, 0.25, 0.25, 0.25),
                   T4 = c(0.55, 0.05, 0.15, 0.25))
colnames(true_prop) <- classes
n_per_tissue <- 2500

seconds["simulate"] <- system.time({
  tissue <- rep(tissues, each = n_per_tissue)
  cls <- unlist(lapply(tissues, function(t)
    sample(classes, n_per_tissue, replace = TRUE, prob = true_prop[t, ])))
  x <- matrix(0, length(cls), 12, dimnames = list(NULL, paste0("m", 1:12)))
  for (g in seq_along(truth))
    for (k in classes) {
      i <- which(cls == k)
      x[i, groups[[g]]] <- draw(truth[[g]][[k]], length(i))
    }
})[["elapsed"]]

## The model is fitted on T1 to T3; T4 is held out and analysed later as a
## new tissue.
train <- tissue != "T4"
cat(sprintf("%d items in %d tissues, %d features; fitting on %d items\n",
            nrow(x), length(tissues), ncol(x), sum(train)))

## ---------------------------------------------------------------------------
## 2. The fit: zephor() bins the features (bins and bandwidths by its default
##    rules), starts from a softened k-means and runs outer iterations until
##    its convergence criterion falls below tol; one progress line each.
## ---------------------------------------------------------------------------
seconds["fit"] <- system.time(
  fit <- zephor(x[train, ], tissue[train], n_classes = K, groups = groups,
                verbose = TRUE)
)[["elapsed"]]
cat("\n")
print(fit)
cat("\n")
print(summary(fit))

## Fitted classes are numbered arbitrarily: line them up with the truth.
## perm[k] is the fitted class that stands for true class k.
perm <- match_classes(t(fit$memberships), cls[train])
cat("\nfitted class standing for each true class:\n")
print(perm)
fitted_cols <- fit$classes[perm]     # columns of fitted classes, in true order

## ---------------------------------------------------------------------------
## 3. The held-out tissue: predict() bins its items on the fit's grid and,
##    since the fit has not seen T4, infers its proportions and memberships
##    with the fitted densities held fixed. Items of a tissue the fit knows
##    are scored with that tissue's fitted proportions instead.
## ---------------------------------------------------------------------------
## Both calls score the same items, so a warning about those beyond the grid
## is shown for the first only.
seen <- character(0)
warn_once <- function(expr) withCallingHandlers(expr, warning = function(w) {
  if (conditionMessage(w) %in% seen) invokeRestart("muffleWarning")
  seen <<- c(seen, conditionMessage(w))
})
seconds["predict, new tissue"] <- system.time(warn_once({
  new_prop <- predict(fit, x[!train, ], tissue = "T4", type = "proportions",
                      new_tissues = TRUE)
  new_memb <- predict(fit, x[!train, ], tissue = "T4", type = "membership",
                      new_tissues = TRUE)
}))[["elapsed"]]
seconds["predict, known tissue"] <- system.time(
  known_cls <- predict(fit, x[tissue == "T1", ], tissue = "T1")
)[["elapsed"]]

## ---------------------------------------------------------------------------
## 4. Report.
## ---------------------------------------------------------------------------
est_prop <- rbind(fit$proportions[, fitted_cols, drop = FALSE],
                  new_prop[, fitted_cols, drop = FALSE])
dimnames(est_prop) <- list(tissues, classes)
sample_prop <- prop.table(table(factor(tissue, tissues),
                                factor(cls, classes)), 1)

cat("\nClass proportions per tissue: generating ('true'), realised in the",
    "sample, and estimated\n(T1-T3 from the fit, T4 held out, from predict):\n")
report_prop <- do.call(rbind, lapply(tissues, function(t)
  rbind(true_prop[t, ], sample_prop[t, ], est_prop[t, ])))
rownames(report_prop) <- paste(rep(tissues, each = 3),
                               c("true", "sample", "estimated"))
print(round(report_prop, 3))
cat(sprintf("largest difference between estimated and sample proportion: %.3f\n",
            max(abs(est_prop - sample_prop))))

as_truth <- function(memb) factor(classes[max.col(memb[, fitted_cols, drop = FALSE],
                                                  ties.method = "first")], classes)
report_recovery <- function(title, memb, truth_cls) {
  est <- as_truth(memb)
  cat(sprintf("\n%s: accuracy %.1f%% of %d items\n", title,
              100 * mean(est == truth_cls), length(truth_cls)))
  print(table(true = factor(truth_cls, classes), fitted = est))
}
report_recovery("Fit, tissues T1-T3", fit$memberships, cls[train])
report_recovery("predict, held-out T4", new_memb, cls[!train])
cat(sprintf(paste("\npredict on the items of T1 (a known tissue) gives the",
                  "fit's own class for %.1f%% of them\n"),
            100 * mean(as.character(known_cls) ==
                         as.character(fit$class[tissue[train] == "T1"]))))

## ---------------------------------------------------------------------------
## 5. Figures. fit$densities holds every class's density per unit of the
##    group's features on the grid (fit$grid), comparable with the true ones.
## ---------------------------------------------------------------------------
col_class <- hcl.colors(K, "Dark 3")
centres_of <- function(f) {
  b <- fit$grid$breaks[[f]]
  (head(b, -1) + b[-1]) / 2
}

seconds["figures"] <- system.time({
  files <- file.path(demo_dir, c("densities-1d.png", "density-2d.png",
                                 "proportions.png", "fit-densities.png",
                                 "fit-densities-2d.png", "fit-proportions.png",
                                 "trace.png"))
  ## The fit's classes named after the true classes they stand for.
  true_names <- setNames(classes, fitted_cols)

  ## One-feature groups: fitted (solid) against true (dashed) densities; the
  ## legend sits below the panels.
  png(files[1], width = 1000, height = 800, res = 110)
  op <- par(mfrow = c(2, 2), mar = c(4.2, 4.2, 2.5, 1), oma = c(2.2, 0, 0, 0))
  for (g in which(lengths(fit$grid$groups) == 1)) {
    f <- fit$grid$groups[[g]]
    xb <- centres_of(f)
    xf <- seq(min(xb), max(xb), length.out = 300)
    true_d <- sapply(classes, function(k) mix_density(truth[[g]][[k]], xf))
    fit_d <- fit$densities[[g]][, fitted_cols, drop = FALSE]
    plot(NA, xlim = range(xb), ylim = c(0, max(true_d, fit_d) * 1.05),
         xlab = colnames(x)[f], ylab = "density",
         main = sprintf("feature group %d (%s)", g, colnames(x)[f]))
    for (k in seq_len(K)) {
      lines(xf, true_d[, k], col = col_class[k], lty = 2, lwd = 2)
      lines(xb, fit_d[, k], col = col_class[k], lwd = 2)
    }
  }
  par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  plot.new()
  legend("bottom", bty = "n", lwd = 2, ncol = K + 2, xpd = NA,
         col = c(col_class, "grey30", "grey30"), lty = c(rep(1, K), 1, 2),
         legend = c(paste("class", classes), "fitted", "true"))
  par(op)
  dev.off()

  ## A two-feature group: fitted density as an image, true one as contours.
  g <- which(names(truth) == "m5:m6")
  f <- fit$grid$groups[[g]]
  centres <- lapply(f, centres_of)
  xf <- seq(min(centres[[1]]), max(centres[[1]]), length.out = 100)
  yf <- seq(min(centres[[2]]), max(centres[[2]]), length.out = 100)
  grid_f <- as.matrix(expand.grid(xf, yf))
  png(files[2], width = 1000, height = 900, res = 110)
  op <- par(mfrow = c(2, 2), mar = c(4.2, 4.2, 2.5, 1))
  for (k in seq_len(K)) {
    z <- matrix(fit$densities[[g]][, fitted_cols[k]], length(centres[[1]]))
    image(centres[[1]], centres[[2]], z, col = hcl.colors(40, "YlOrRd", rev = TRUE),
          xlab = colnames(x)[f[1]], ylab = colnames(x)[f[2]],
          main = sprintf("class %s: fitted (colour), true (contours)",
                         classes[k]))
    contour(xf, yf, matrix(mix_density(truth[[g]][[k]], grid_f), 100),
            add = TRUE, drawlabels = FALSE, col = "navy", lwd = 1.3,
            nlevels = 6)
  }
  par(op)
  dev.off()

  ## Class proportions of every tissue: truth beside estimate.
  png(files[3], width = 1100, height = 520, res = 110)
  op <- par(mfrow = c(1, length(tissues)), mar = c(4.2, 4.2, 3, 0.5),
            oma = c(1.8, 0, 0, 0))
  for (t in tissues) {
    barplot(rbind(true_prop[t, ], est_prop[t, ]), beside = TRUE,
            col = rbind(col_class, adjustcolor(col_class, 0.45)),
            names.arg = classes, ylim = c(0, 0.7), xlab = "class",
            ylab = "proportion",
            main = if (t == "T4") "T4 (held out)" else t)
  }
  par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  plot.new()
  legend("bottom", bty = "n", fill = c("grey30", "grey75"), horiz = TRUE,
         xpd = NA, legend = c("true (left bar)", "estimated (right bar)"))
  par(op)
  dev.off()

  ## The fit's own figures, its classes named after the true ones: the
  ## densities of the one-feature groups and of the pairs, the proportions
  ## with their 95% credible intervals, and the trace of the objective and
  ## of the convergence criterion.
  single <- names(fit$densities)[lengths(fit$grid$groups) == 1]
  png(files[4], width = 1000, height = 800, res = 110)
  plot(fit, groups = single, col = col_class[match(fit$classes, fitted_cols)],
       labels = true_names, main = "Fitted class densities, one-feature groups")
  dev.off()
  png(files[5], width = 1000, height = 1100, res = 110)
  plot(fit, groups = setdiff(names(fit$densities), single),
       col = col_class[match(fit$classes, fitted_cols)], labels = true_names,
       main = "Fitted class densities, two-feature groups")
  dev.off()
  png(files[6], width = 800, height = 560, res = 110)
  plot(fit, type = "proportions",
       col = col_class[match(fit$classes, fitted_cols)], labels = true_names)
  dev.off()
  png(files[7], width = 1100, height = 500, res = 110)
  plot(fit, type = "trace")
  dev.off()
})[["elapsed"]]

cat("\nFigures written to", demo_dir, ":\n")
cat(paste0("  ", basename(files), collapse = "\n"), "\n")
if (startsWith(normalizePath(demo_dir), normalizePath(tempdir())))
  cat("(R removes this directory when it exits; to keep the figures, set",
      "options(ZEPHOR.demo.dir = <directory>) or ZEPHOR_DEMO_DIR)\n")

cat("\nTime per step (seconds):\n")
print(round(seconds, 2))
# Milliseconds: an iteration of this small fit takes a few.
cat(sprintf("total %.1f s (of the fit: %d outer iterations, %.1f ms each on average)\n",
            sum(seconds), fit$iterations, 1000 * mean(fit$timings$iterations)))
