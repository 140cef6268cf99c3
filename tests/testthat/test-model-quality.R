# Defaults that recover classes: grouping of correlated features, the robust
# grid, units, the prior, the iteration cap and the choice of the number of
# classes.

test_that("groups = \"auto\" pairs strongly correlated features and says so", {
  set.seed(4)
  n <- 400
  cls <- rep(1:2, each = n / 2)
  a <- rnorm(n, c(0, 2)[cls])
  x <- cbind(c = rnorm(n), a = a, u = rnorm(n, c(1, -1)[cls]),
             b = a + rnorm(n, 0, 0.3))
  # Pairs of features: without the rotation, which leaves no pairs.
  fit <- zephor(x, rep(c("s", "t"), n / 2), 2, groups = "auto",
                rotate = FALSE, verbose = FALSE)
  expect_identical(fit$grouping$group, "a:b")
  expect_gt(abs(fit$grouping$r_within), 0.5)
  expect_identical(names(fit$grid$groups), c("c", "a:b", "u"))
  # The pair's kernel follows its within-class correlation.
  k <- solve(fit$kernel_precision[c(2, 4), c(2, 4)])
  expect_gt(cov2cor(k)[1, 2], 0.5)
  expect_output(zephor(x, rep(c("s", "t"), n / 2), 2, groups = "auto",
                       rotate = FALSE, max_outer = 2, tol = 0,
                       verbose = TRUE),
                "groups = \"auto\": a:b paired")
  # Independent features stay alone, and explicit groups are kept.
  y <- cbind(p = rnorm(n), q = rnorm(n))
  expect_identical(nrow(zephor(y, rep("s", n), 2, groups = "auto",
                              rotate = FALSE, verbose = FALSE)$grouping), 0L)
  expect_null(zephor(x, rep("s", n), 2, groups = NULL, verbose = FALSE)$grouping)
})

test_that("one extreme value leaves the other items spread over the grid, and is counted", {
  set.seed(5)
  x <- cbind(f = rnorm(300, 5, 0.5), g = rnorm(300))
  x[7, "f"] <- 1e4
  fit <- zephor(x, rep("s", 300), 2, rotate = FALSE, verbose = FALSE)
  expect_gte(length(unique(fit$grid$bin_index[-7, "f"])), 10L)
  expect_equal(fit$outside, c(f = 1, g = 0))
  expect_lt(max(fit$grid$breaks$f), 20)
  # The same on the axes of a rotated fit: the outlier lies beyond the grid
  # on some axis, and the others spread over every axis.
  set.seed(5)
  rot <- zephor(x, rep("s", 300), 2, verbose = FALSE)
  for (a in colnames(rot$grid$bin_index))
    expect_gte(length(unique(rot$grid$bin_index[-7, a])), 10L)
  expect_gte(sum(rot$outside), 1)
  # Without an outlier the grid spans the data (no item beyond it).
  x[7, "f"] <- 5
  expect_equal(unname(zephor(x, rep("s", 300), 2, verbose = FALSE)$outside),
               c(0, 0))
})

test_that("any legal scale of the data gives the same classes; results are in the data's units", {
  d <- model_iris_data()
  set.seed(3)
  # Single-feature groups: a pair's density per squared unit would leave
  # the range of doubles at 1e300.
  ref <- zephor(d$x, d$tissue, 3, groups = NULL, verbose = FALSE)
  for (m in c(1e150, 1e-150, 1e300, 1e-300)) {
    set.seed(3)
    fit <- zephor(d$x * m, d$tissue, 3, groups = NULL, verbose = FALSE)
    expect_identical(fit$class, ref$class)
    expect_equal(fit$memberships, ref$memberships)
    expect_equal(fit$bandwidth / m, ref$bandwidth)
    expect_equal(fit$grid$breaks[[2]] / m, ref$grid$breaks[[2]])
    # Densities per unit of the data's features still integrate to 1.
    for (g in seq_along(fit$densities)) {
      vol <- prod(fit$grid$bin_width[fit$grid$groups[[g]]])
      expect_equal(unname(colSums(fit$densities[[g]]) * vol), rep(1, 3))
    }
  }
  # The log-likelihood moves by n log(m) per feature, as a density does.
  set.seed(3)
  fit <- zephor(d$x * 10, d$tissue, 3, groups = NULL, verbose = FALSE)
  expect_equal(fit$objective, ref$objective - 150 * 4 * log(10))
})

test_that("alpha reaches the native fit and is checked", {
  d <- model_small_data(n = 200)
  set.seed(6)
  fit <- zephor(d$x, d$tissue, 2, alpha = c(0.2, 3), verbose = FALSE)
  expect_equal(unname(fit$alpha), c(0.2, 3))
  # The posterior of every tissue is the prior plus its summed memberships.
  counts <- rowsum(fit$memberships, fit$tissue)
  expect_equal(unname(fit$dirichlet - counts), matrix(c(0.2, 3), 2, 2,
                                                       byrow = TRUE),
               tolerance = 0.05)
  set.seed(6)
  one <- zephor(d$x, d$tissue, 2, alpha = 0.5, verbose = FALSE)
  expect_equal(unname(one$alpha), c(0.5, 0.5))
  for (bad in list(0, -1, NA, c(1, 2, 3), "1", Inf))
    expect_error(zephor(d$x, d$tissue, 2, alpha = bad, verbose = FALSE),
                 "alpha must be positive finite numbers: one value, or one per class \\(2\\)")
})

# Two overlapping classes, class 1 about (0, 0) and class 2 about (shift,
# lift), in three tissues of n / 3 items with the given shares of class 1;
# with the tissues' true shares.
two_class_tissues <- function(seed, n, share, shift, lift, sd2 = 1) {
  set.seed(seed)
  tissue <- rep(c("a", "b", "c"), each = n / 3)
  cls <- ifelse(runif(n) < rep(share, each = n / 3), 1L, 2L)
  x <- cbind(u = rnorm(n, c(0, shift)[cls], c(1, sd2)[cls]),
             v = rnorm(n, c(0, lift)[cls]))
  list(x = x, tissue = tissue, cls = cls,
       truth = table(tissue, cls) / as.vector(table(tissue)))
}

# The order of a two-class fit's classes that matches the true classes.
two_class_order <- function(fit, cls)
  if (mean(as.integer(fit$class) == cls) > 0.5) 1:2 else 2:1

test_that("the default prior keeps a class that is rare in a tissue", {
  # Two overlapping classes in tissues of 90%, 50% and 15% class 1: with
  # alpha = 1 the memberships of a rare class's ambiguous items follow the
  # tissue's common class, and the tissues' shares drift towards it.
  err <- matrix(NA_real_, 8, 2, dimnames = list(NULL, c("default", "one")))
  for (seed in 1:8) {
    d <- two_class_tissues(seed, 150, c(0.9, 0.5, 0.15), 2, 1, sd2 = 1.3)
    x <- d$x
    tissue <- d$tissue
    for (a in c("default", "one")) {
      set.seed(seed + 100)
      fit <- if (a == "default") zephor(x, tissue, 2, verbose = FALSE) else
        zephor(x, tissue, 2, alpha = 1, verbose = FALSE)
      perm <- two_class_order(fit, d$cls)
      err[seed, a] <- mean(abs(fit$composition[, perm] - d$truth))
    }
  }
  expect_identical(unname(fit$alpha), c(1, 1))
  set.seed(1)
  expect_identical(unname(zephor(x, tissue, 2, verbose = FALSE)$alpha),
                   c(1.5, 1.5))
  # Measured 0.82.
  expect_lt(sum(err[, "default"]), 0.9 * sum(err[, "one"]))
})

test_that("a fit that stops at the cap warns; a converged one does not", {
  d <- model_small_data(n = 200)
  set.seed(7)
  expect_warning(fit <- zephor(d$x, d$tissue, 2, max_outer = 2,
                               verbose = FALSE),
                 "stopped at max_outer = 2 outer iterations without converging")
  expect_false(fit$converged)
  set.seed(7)
  expect_no_warning(fit <- zephor(d$x, d$tissue, 2, verbose = FALSE))
  expect_true(fit$converged)
})

test_that("n_classes with several counts is checked", {
  d <- model_small_data(n = 100)
  cases <- list(
    list(n_classes = c(2, 2), msg = "must not repeat a count"),
    list(n_classes = c(2, 101), msg = "between 1 and 100"),
    list(n_classes = c(2, 2.5), msg = "whole numbers"),
    list(n_classes = 2:3, init = d$cls, msg = "init must be \"gmm\", \"kmeans\", \"sphered\" or \"random\""),
    list(n_classes = 2:3, alpha = c(1, 2), msg = "alpha must be one number"))
  for (cs in cases) {
    args <- c(list(d$x, d$tissue, verbose = FALSE),
              cs[setdiff(names(cs), "msg")])
    expect_error(do.call(zephor, args), cs$msg)
  }
})

test_that("logLik, nobs, AIC and BIC use the effective degrees of freedom", {
  d <- model_small_data(n = 300)
  set.seed(9)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  ll <- logLik(fit)
  expect_equal(as.numeric(ll), fit$objective)
  expect_identical(nobs(fit), 300L)
  df <- attr(ll, "df")
  # More than the tissue proportions, fewer than one per bin and class.
  expect_gt(df, 2)
  expect_lt(df, 2 * sum(fit$grid$group_bins))
  expect_equal(AIC(fit), -2 * fit$objective + 2 * df)
  expect_equal(BIC(fit), -2 * fit$objective + log(300) * df)
  # Wider kernels smooth more: fewer effective parameters.
  set.seed(9)
  wide <- zephor(d$x, d$tissue, 2, bandwidth = 3 * fit$bandwidth,
                 verbose = FALSE)
  expect_lt(attr(logLik(wide), "df"), df)
})

test_that("a costly smoothing says how long it would take and what to do", {
  grid <- list(group_bins = c(40000L, 20L), groups = list(1:2, 3))
  names(grid$groups) <- c("a:b", "c")
  expect_message(ZEPHOR:::.zephor_cost_message(grid, 3L, 100L),
                 "a:b, has 40000 bins.*use fewer bins")
  grid$group_bins <- c(1024L, 100L)
  expect_silent(ZEPHOR:::.zephor_cost_message(grid, 3L, 100L))
})

test_that("zephor_dependence() shows correlation between groups within classes", {
  # Within every class, a and b move together; as separate groups the model
  # cannot represent it.
  set.seed(10)
  n <- 300
  cls <- rep(1:2, each = n / 2)
  a <- rnorm(n)
  x <- cbind(a = a + 3 * cls, b = 0.95 * a + rnorm(n, 0, 0.3) + 3 * cls,
             c = rnorm(n, cls))
  fit <- zephor(x, rep("s", n), 2, groups = NULL, verbose = FALSE)
  dep <- zephor_dependence(fit, x)
  expect_named(dep, c("class", "feature1", "feature2", "correlation"))
  expect_identical(nrow(dep), 2L * 3L)
  expect_identical(unlist(dep[1, c("feature1", "feature2")], use.names = FALSE),
                   c("a", "b"))
  expect_gt(abs(dep$correlation[1]), 0.8)
  expect_error(zephor_dependence(fit, x[-1, ]), "the data of the fit")
})

# Two classes side by side across a ridge correlated 0.95: each feature alone
# hardly tells them apart, and k-means cuts along the ridge instead.
ridge_data <- function(n = 600) {
  cls <- rep(1:2, each = n / 2)
  e <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, 0.95, 0.95, 1), 2))
  x <- e + cbind(c(-0.4, 0.4)[cls], c(0.4, -0.4)[cls])
  colnames(x) <- c("a", "b")
  list(x = x, cls = cls, tissue = rep(c("s", "t"), n / 2))
}
agreement <- function(lab, cls) max(mean(lab == cls), mean(lab != cls))

test_that("the Gaussian-mixture start finds classes across a correlated ridge that k-means misses", {
  set.seed(21)
  d <- ridge_data()
  z <- scale(d$x)
  lab <- function(kind) max.col(t(ZEPHOR:::.zephor_start(kind, kind, z, 2L)),
                                ties.method = "first")
  expect_lt(agreement(lab("kmeans"), d$cls), 0.75)
  expect_gt(agreement(lab("gmm"), d$cls), 0.95)
  # Its classes show the within-class correlation, so the default pairs the
  # two features.
  fit <- zephor(d$x, d$tissue, 2, rotate = FALSE, max_outer = 1, tol = 0,
                verbose = FALSE)
  expect_identical(fit$grouping$group, "a:b")
  expect_gt(fit$grouping$r_within, 0.9)
  expect_identical(fit$settings$init, "gmm")
})

test_that("the Gaussian-mixture start repeats with the seed and survives degenerate data", {
  start <- function(x, K) ZEPHOR:::.zephor_start("gmm", "gmm", x, K)
  set.seed(22)
  x <- ridge_data(200)$x
  set.seed(1); a <- start(x, 3L)
  set.seed(1); b <- start(x, 3L)
  expect_identical(a, b)
  # Beyond the subsample every item still gets a posterior; the verbose
  # line says how the start was made.
  big <- x[rep(seq_len(200), 60), ] + rnorm(24000, 0, 0.01)
  expect_output(p <- ZEPHOR:::.zephor_start("gmm", "gmm", big, 2L, TRUE),
                "start: Gaussian mixture \\(full covariances")
  expect_identical(dim(p), c(2L, 12000L))
  cases <- list(
    constant = list(cbind(x, k = 5), 2L),
    duplicated = list(x[rep(1:5, 40), ], 3L),
    few_distinct = list(x[rep(1:3, length.out = 40), ], 5L),
    all_equal = list(matrix(1, 30, 2), 2L),
    one_feature = list(x[, 1, drop = FALSE], 4L),
    as_many_as_items = list(x[1:6, ], 6L))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    p <- start(cs[[1]], cs[[2]])
    expect_identical(dim(p), c(cs[[2]], nrow(cs[[1]])), info = nm)
    expect_true(all(is.finite(p)) && all(p > 0), info = nm)
    expect_equal(colSums(p), rep(1, nrow(cs[[1]])), info = nm)
  }
  # Where k-means refuses (more classes than distinct rows), the default
  # start still fits.
  xd <- x[rep(1:3, length.out = 40), ]
  expect_error(zephor(xd, rep("s", 40), 4, init = "kmeans", verbose = FALSE),
               "fewer distinct rows than classes")
  expect_s3_class(zephor(xd, rep("s", 40), 4, verbose = FALSE), "zephor")
})

test_that("composition is the tissues' mean memberships, the proportions add the prior", {
  set.seed(4)
  # Classes are told apart by the tissues' different mixes.
  cls <- c(rep(1:2, each = 100), rep(1, 4))
  tissue <- c(rep(c("a", "b"), c(80, 20)), rep(c("a", "b"), c(20, 80)),
              rep("small", 4))                       # small: all class 1
  x <- cbind(a = rnorm(204, 5 * cls), b = rnorm(204))
  fit <- zephor(x, tissue, 2, alpha = 1, verbose = FALSE)
  m <- fit$memberships
  want <- rowsum(m, tissue)[rownames(fit$composition), ] /
    as.vector(table(tissue)[rownames(fit$composition)])
  expect_equal(fit$composition, want, ignore_attr = TRUE, tolerance = 1e-12)
  expect_identical(dimnames(fit$composition), dimnames(fit$proportions))
  k <- which.max(fit$composition["small", ])
  expect_gt(fit$composition["small", k], 0.9)
  # Four items and a flat prior over two classes pull the posterior mean
  # towards 1/2: (1 + 4 c) / (2 + 4).
  expect_equal(fit$proportions["small", ],
               (1 + 4 * fit$composition["small", ]) / 6, tolerance = 1e-6)
  expect_lt(fit$proportions["small", k], fit$composition["small", k] - 0.1)
})

test_that("shares come from class densities of each class's own items, and spill less", {
  # Two overlapping classes in tissues of 90%, 50% and 10% class 1: the
  # fit's memberships spill between them, so the tissues' mean memberships
  # pull towards each other; densities of the fitted classes' own items
  # do not carry the other class's items.
  err <- matrix(NA_real_, 4, 2, dimnames = list(NULL, c("comp", "shares")))
  for (seed in 1:4) {
    d <- two_class_tissues(seed, 600, c(0.9, 0.5, 0.1), 3, 1.5)
    x <- d$x
    tissue <- d$tissue
    fit <- zephor(x, tissue, 2, verbose = FALSE, shares = TRUE)
    truth <- d$truth
    perm <- two_class_order(fit, d$cls)
    err[seed, ] <- c(mean(abs(fit$composition[, perm] - truth)),
                     mean(abs(fit$shares[, perm] - truth)))
    if (seed == 1L) {
      # The start's trials, which skip the pass, ran before the fit.
      expect_false(is.null(fit$start_choice))
      expect_identical(dimnames(fit$shares), dimnames(fit$composition))
      expect_equal(rowSums(fit$shares), rep(1, 3), ignore_attr = TRUE,
                   tolerance = 1e-12)
      # The same pass through the public interface: one outer iteration
      # from the fit's hard classes, on the fit's axes.
      hard <- diag(2)[as.integer(fit$class), ]
      one <- zephor(x, tissue, 2, init = hard, rotate = fit$rotation,
                    max_outer = 1, tol = 0, verbose = FALSE)
      expect_equal(fit$shares, one$composition, tolerance = 1e-12)
    }
  }
  expect_lt(sum(err[, "shares"]), 0.85 * sum(err[, "comp"]))
  # One class: every item is in it.
  one_class <- zephor(x, tissue, 1, verbose = FALSE, shares = TRUE)
  expect_equal(one_class$shares, one_class$composition)
  # The pass is made only when asked for; the fit itself is the same.
  set.seed(4)
  without <- zephor(x, tissue, 2, verbose = FALSE)
  set.seed(4)
  with <- zephor(x, tissue, 2, verbose = FALSE, shares = TRUE)
  expect_null(without$shares)
  expect_identical(without$memberships, with$memberships)
  expect_identical(without$objective, with$objective)
  expect_error(zephor(x, tissue, 2, shares = NA), "shares must be TRUE or FALSE")
})
