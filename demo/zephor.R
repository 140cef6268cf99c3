## ZEPHOR demo: simulate tissues whose items (cells) come from latent classes
## with known truth, prepare the inputs from the raw data, fit the model, apply
## it to a held-out tissue and compare everything with the truth.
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
## 2. Inputs of the fit, from the raw data:
##    - bin_index: per item and feature group, the 0-based bin on a regular
##      grid (40 bins for a single feature, 20 x 20 for a pair);
##    - bin_coords: bin centres, one column per feature, NaN-padded for
##      groups with fewer bins than the largest group;
##    - kernel_precision: one bandwidth per feature (here one bin width),
##      giving a diagonal, so block diagonal, precision matrix;
##    - tissue_label: 0-based tissue numbers; p: initial memberships.
## ---------------------------------------------------------------------------
n_breaks <- ifelse(colnames(x) %in% unlist(groups[lengths(groups) == 1]),
                   40, 20)
seconds["bin + kernel"] <- system.time({
  bins <- bin_features(x[train, ], groups, n_breaks = n_breaks)
  kernel_precision <- kernel_precision_from_bandwidth(bins$bin_width,
                                                      bins$group_label)
  tissue_label <- as.numeric(factor(tissue[train])) - 1
})[["elapsed"]]
str(bins[c("bin_index", "bin_coords", "group_label", "n_bins")], give.attr = FALSE)

## Start: k-means on the standardised features, softened so that the fit can
## move items between classes.
seconds["k-means start"] <- system.time({
  km <- kmeans(scale(x[train, ]), centers = K, nstart = 5, iter.max = 50)
  p0 <- t(0.7 * outer(km$cluster, seq_len(K), "==") + 0.3 / K)
})[["elapsed"]]

## ---------------------------------------------------------------------------
## 3. The fit (one dot per outer iteration).
## ---------------------------------------------------------------------------
alpha <- rep(1, K)
seconds["fit"] <- system.time(
  fit <- ebmme_cpp_binned(x[train, ], tissue_label, bins$group_label,
                          kernel_precision, p0, alpha,
                          n_outer = 20L, n_inner = 5L, n_classes = K,
                          bins$bin_index, bins$bin_coords, bins$n_bins)
)[["elapsed"]]

## Fitted classes are numbered arbitrarily: line them up with the truth.
## Row k of fit$p[perm, ] is the fitted class that stands for true class k.
perm <- match_classes(fit$p, cls[train])
cat("fitted class standing for each true class:\n")
print(perm)

## ---------------------------------------------------------------------------
## 4. The held-out tissue: bin it on the training grid, infer its memberships
##    and proportions with the fitted densities and prior (newtissue), then
##    score its items with the "a" that newtissue returned (predictlogsum).
## ---------------------------------------------------------------------------
seconds["newtissue"] <- system.time({
  bins_new <- bin_features(x[!train, ], grid = bins)
  tissue_new <- rep(0, sum(!train))
  nt <- newtissue(tissue_new, bins$group_label, K, bins_new$bin_index,
                  fit$fs_binned, fit$alpha, n_iter = 20L)
})[["elapsed"]]
seconds["predictlogsum"] <- system.time(
  pl <- predictlogsum(tissue_new, bins$group_label, K, bins_new$bin_index,
                      fit$fs_binned, nt$a)
)[["elapsed"]]

## ---------------------------------------------------------------------------
## 5. Report.
## ---------------------------------------------------------------------------
## Posterior mean of a tissue's class proportions: its column of a, normalised.
tissue_proportions <- function(a) t(a[perm, , drop = FALSE]) / colSums(a)
est_prop <- rbind(tissue_proportions(fit$a), tissue_proportions(nt$a))
rownames(est_prop) <- tissues
sample_prop <- prop.table(table(factor(tissue, tissues),
                                factor(cls, classes)), 1)

cat("\nClass proportions per tissue: generating ('true'), realised in the",
    "sample, and estimated\n(T1-T3 from the fit, T4 held out, from newtissue):\n")
report_prop <- do.call(rbind, lapply(tissues, function(t)
  rbind(true_prop[t, ], sample_prop[t, ], est_prop[t, ])))
rownames(report_prop) <- paste(rep(tissues, each = 3),
                               c("true", "sample", "estimated"))
print(round(report_prop, 3))
cat(sprintf("largest difference between estimated and sample proportion: %.3f\n",
            max(abs(est_prop - sample_prop))))

hard <- function(p) factor(classes[apply(p[perm, , drop = FALSE], 2,
                                          which.max)], classes)
report_recovery <- function(title, p, truth_cls) {
  est <- hard(p)
  cat(sprintf("\n%s: accuracy %.1f%% of %d items\n", title,
              100 * mean(est == truth_cls), length(truth_cls)))
  print(table(true = factor(truth_cls, classes), fitted = est))
}
report_recovery("Fit, tissues T1-T3", fit$p, cls[train])
report_recovery("newtissue, held-out T4", nt$p, cls[!train])
report_recovery("predictlogsum, held-out T4 with newtissue's a", pl$p,
                cls[!train])
cat(sprintf(paste("(predictlogsum with newtissue's a repeats newtissue's last",
                  "membership update: largest difference %.2g)\n"),
            max(abs(pl$p - nt$p))))

## ---------------------------------------------------------------------------
## 6. Figures. The fitted densities hold the kernel sums scaled by the
##    square root of the kernel precision's determinant; dividing them by
##    (2 pi)^(d/2), d the number of features of the group, gives densities
##    per unit of the features, comparable with the true ones.
## ---------------------------------------------------------------------------
col_class <- hcl.colors(K, "Dark 3")
fitted_density <- function(g, k) {
  d <- length(bins$groups[[g]])
  fit$fs_binned[seq_len(bins$group_bins[g]), g, perm[k]] / (2 * pi)^(d / 2)
}

seconds["figures"] <- system.time({
  files <- file.path(demo_dir, c("densities-1d.png", "density-2d.png",
                                 "proportions.png", "convergence.png"))

  ## One-feature groups: fitted (solid) against true (dashed) densities.
  png(files[1], width = 1000, height = 760, res = 110)
  op <- par(mfrow = c(2, 2), mar = c(4.2, 4.2, 2.5, 1))
  for (g in which(lengths(bins$groups) == 1)) {
    f <- bins$groups[[g]]
    xb <- bins$bin_coords[seq_len(bins$group_bins[g]), f]
    xf <- seq(min(xb), max(xb), length.out = 300)
    true_d <- sapply(classes, function(k) mix_density(truth[[g]][[k]], xf))
    fit_d <- sapply(seq_len(K), function(k) fitted_density(g, k))
    plot(NA, xlim = range(xb), ylim = c(0, max(true_d, fit_d) * 1.05),
         xlab = colnames(x)[f], ylab = "density",
         main = sprintf("feature group %d (%s)", g, colnames(x)[f]))
    for (k in seq_len(K)) {
      lines(xf, true_d[, k], col = col_class[k], lty = 2, lwd = 2)
      lines(xb, fit_d[, k], col = col_class[k], lwd = 2)
    }
    legend("topright", bty = "n", cex = 0.8, lwd = 2,
           col = c(col_class, "grey30", "grey30"), lty = c(rep(1, K), 1, 2),
           legend = c(paste("class", classes), "fitted", "true"))
  }
  par(op)
  dev.off()

  ## A two-feature group: fitted density as an image, true one as contours.
  g <- which(names(truth) == "m5:m6")
  f <- bins$groups[[g]]
  centres <- lapply(f, function(j) {
    b <- bins$breaks[[j]]
    (head(b, -1) + b[-1]) / 2
  })
  xf <- seq(min(centres[[1]]), max(centres[[1]]), length.out = 100)
  yf <- seq(min(centres[[2]]), max(centres[[2]]), length.out = 100)
  grid_f <- as.matrix(expand.grid(xf, yf))
  png(files[2], width = 1000, height = 900, res = 110)
  op <- par(mfrow = c(2, 2), mar = c(4.2, 4.2, 2.5, 1))
  for (k in seq_len(K)) {
    z <- matrix(fitted_density(g, k), length(centres[[1]]))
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
  png(files[3], width = 1100, height = 480, res = 110)
  op <- par(mfrow = c(1, length(tissues)), mar = c(4.2, 4.2, 3, 0.5))
  for (t in tissues) {
    barplot(rbind(true_prop[t, ], est_prop[t, ]), beside = TRUE,
            col = rbind(col_class, adjustcolor(col_class, 0.45)),
            names.arg = classes, ylim = c(0, 0.7), xlab = "class",
            ylab = "proportion",
            main = if (t == "T4") "T4 (held out)" else t)
    if (t == tissues[1])
      legend("topright", bty = "n", fill = c("grey30", "grey75"),
             legend = c("true", "estimated"))
  }
  par(op)
  dev.off()

  ## How the estimated proportions settle over the outer iterations.
  png(files[4], width = 1100, height = 420, res = 110)
  op <- par(mfrow = c(1, 3), mar = c(4.2, 4.2, 3, 0.5))
  for (j in seq_len(dim(fit$all_as)[2])) {
    traj <- apply(fit$all_as[perm, j, , drop = FALSE], 3,
                  function(a) a / sum(a))
    matplot(t(traj), type = "l", lty = 1, lwd = 2, col = col_class,
            ylim = c(0, 0.6), xlab = "outer iteration",
            ylab = "estimated proportion", main = tissues[j])
    abline(h = true_prop[j, ], col = col_class, lty = 3)
    if (j == 1)
      legend("topright", bty = "n", cex = 0.8, lwd = 2,
             col = c(col_class, "grey30", "grey30"), lty = c(rep(1, K), 1, 3),
             legend = c(paste("class", classes), "estimated", "true"))
  }
  par(op)
  dev.off()
})[["elapsed"]]

cat("\nFigures written to", demo_dir, ":\n")
cat(paste0("  ", basename(files), collapse = "\n"), "\n")
if (startsWith(normalizePath(demo_dir), normalizePath(tempdir())))
  cat("(R removes this directory when it exits; to keep the figures, set",
      "options(ZEPHOR.demo.dir = <directory>) or ZEPHOR_DEMO_DIR)\n")

cat("\nTime per step (seconds):\n")
print(round(seconds, 2))
cat(sprintf("total %.1f s\n", sum(seconds)))
