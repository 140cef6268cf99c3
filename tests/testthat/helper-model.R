# Fixtures of the modelling-layer tests.
#
# model_demo_data(): the simulation of demo/zephor.R as it stood before the
# demo moved to zephor() (4 classes, 12 features in 8 groups, tissues T1-T3
# of 2500 items for fitting, T4 held out), and model_demo_handtuned(): the
# demo's hand-tuned path on it (40 bins per single feature, 20 x 20 per pair,
# bandwidth one bin width, softened k-means start, 20 outer iterations of 5
# membership updates). Kept here so that the comparison with the defaults of
# zephor() does not depend on the demo.
#
# The real data set is iris (features 1:4, truth = Species). Tissues: three
# pseudo-samples of 50 flowers each with different species mixes (30/15/5,
# 5/30/15, 15/5/30 of setosa/versicolor/virginica), drawn without
# replacement with a fixed seed (model_iris_data()); the vignette uses the
# same structure.

model_demo_data <- function(n_per_tissue = 2500, seed = 20240501) {
  rnd_with_seed(seed, {
    classes <- c("A", "B", "C", "D")
    g1 <- function(mean, sd, w = 1) list(w = w, mean = mean, cov = matrix(sd^2))
    g2 <- function(mean, sd = c(1, 1), rho = 0, w = 1)
      list(w = w, mean = mean,
           cov = diag(sd) %*% matrix(c(1, rho, rho, 1), 2) %*% diag(sd))
    truth <- list(
      "m1" = list(A = list(g1(0, 1)), B = list(g1(1.5, 1)),
                  C = list(g1(0, 0.7)), D = list(g1(1.8, 0.8))),
      "m2" = list(A = list(g1(-2, 0.6, 0.5), g1(1.5, 0.6, 0.5)),
                  B = list(g1(0, 1)), C = list(g1(1.8, 0.8)),
                  D = list(g1(0, 1.3))),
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
      "m11:m12" = list(A = list(g2(c(0, 0), rho = 0.3)),
                       B = list(g2(c(0, 0), rho = 0.3)),
                       C = list(g2(c(0, 0), rho = 0.3)),
                       D = list(g2(c(0, 0), rho = 0.3))))
    groups <- strsplit(names(truth), ":")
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
    tissues <- c("T1", "T2", "T3", "T4")
    true_prop <- rbind(T1 = c(0.40, 0.30, 0.20, 0.10),
                       T2 = c(0.10, 0.20, 0.30, 0.40),
                       T3 = c(0.25, 0.25, 0.25, 0.25),
                       T4 = c(0.55, 0.05, 0.15, 0.25))
    colnames(true_prop) <- classes
    tissue <- rep(tissues, each = n_per_tissue)
    cls <- unlist(lapply(tissues, function(t)
      sample(classes, n_per_tissue, replace = TRUE, prob = true_prop[t, ])))
    x <- matrix(0, length(cls), 12, dimnames = list(NULL, paste0("m", 1:12)))
    for (g in seq_along(truth))
      for (k in classes) {
        i <- which(cls == k)
        x[i, groups[[g]]] <- draw(truth[[g]][[k]], length(i))
      }
    list(x = x, tissue = tissue, cls = cls, groups = groups,
         train = tissue != "T4", true_prop = true_prop)
  })
}

# The demo's hand-tuned fit on the training tissues; returns the accuracy of
# its classes on the training items and on the held-out tissue (newtissue).
model_demo_handtuned <- function(d, seed = 20240501) {
  rnd_with_seed(seed, {
    x <- d$x
    train <- d$train
    K <- 4L
    n_breaks <- ifelse(colnames(x) %in% unlist(d$groups[lengths(d$groups) == 1]),
                       40, 20)
    bins <- bin_features(x[train, ], d$groups, n_breaks = n_breaks)
    prec <- kernel_precision_from_bandwidth(bins$bin_width, bins$group_label)
    tissue_label <- as.numeric(factor(d$tissue[train])) - 1
    km <- kmeans(scale(x[train, ]), centers = K, nstart = 5, iter.max = 50)
    p0 <- t(0.7 * outer(km$cluster, seq_len(K), "==") + 0.3 / K)
    fit <- quiet_native(ebmme_cpp_binned(
      x[train, ], tissue_label, bins$group_label, prec, p0, rep(1, K),
      n_outer = 20L, n_inner = 5L, n_classes = K, bins$bin_index,
      bins$bin_coords, bins$n_bins))
    bins_new <- bin_features(x[!train, ], grid = bins)
    nt <- newtissue(rep(0, sum(!train)), bins$group_label, K,
                    bins_new$bin_index, fit$fs_binned, fit$alpha, n_iter = 20L)
    list(train = model_accuracy(fit$p, d$cls[train]),
         heldout = model_accuracy(nt$p, d$cls[!train]))
  })
}

quiet_native <- function(expr) {
  out <- NULL
  utils::capture.output(out <- expr)
  out
}

# Share of items whose most likely class, lined up with the truth by
# match_classes(), is their true class. p is classes x items.
model_accuracy <- function(p, truth) {
  if (!is.matrix(p)) stop("p must be a matrix")
  perm <- match_classes(p, truth)
  truth <- factor(truth)
  est <- apply(p[perm, , drop = FALSE], 2, which.max)
  mean(levels(truth)[est] == as.character(truth))
}

model_iris_data <- function(seed = 1) {
  rnd_with_seed(seed, {
    mix <- rbind(c(30, 15, 5), c(5, 30, 15), c(15, 5, 30))
    sp <- levels(iris$Species)
    pool <- lapply(sp, function(s) sample(which(iris$Species == s)))
    rows <- integer(0)
    tissue <- character(0)
    used <- c(0, 0, 0)
    for (t in 1:3) for (s in 1:3) {
      take <- pool[[s]][used[s] + seq_len(mix[t, s])]
      used[s] <- used[s] + mix[t, s]
      rows <- c(rows, take)
      tissue <- c(tissue, rep(paste0("sample", t), mix[t, s]))
    }
    list(x = iris[rows, 1:4], tissue = tissue, truth = iris$Species[rows])
  })
}

# A small well-separated problem: 2 classes, 2 tissues of different mixes,
# 2 single-feature groups.
model_small_data <- function(n = 400, seed = 3) {
  rnd_with_seed(seed, {
    tissue <- rep(c("a", "b"), each = n / 2)
    cls <- ifelse(tissue == "a", rbinom(n, 1, 0.25), rbinom(n, 1, 0.7)) + 1
    x <- cbind(u = rnorm(n, c(-2, 2)[cls]), v = rnorm(n, c(1, -1)[cls], 0.7))
    list(x = x, tissue = tissue, cls = cls)
  })
}

# log |det| of the map from a fit's features to the standardised axes it
# ran on (0 without a rotation): a rotated fit's objective is its
# log-likelihood on the axes plus n times this.
rotation_logdet <- function(fit) {
  r <- fit$rotation
  if (is.null(r)) return(0)
  -sum(log(r$scale)) - sum(log(r$axis_scale)) +
    as.numeric(determinant(r$loadings)$modulus)
}
