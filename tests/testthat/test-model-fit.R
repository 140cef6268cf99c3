# The fitting loop of zephor(): outer iterations against the native fit,
# convergence, the objective, reproducibility and the choice among starts.

test_that("fitting by outer iterations gives the memberships of one native call", {
  d <- model_small_data(n = 300)
  p0 <- rnd_with_seed(5, {
    e <- matrix(rexp(600), 300, 2)
    e / rowSums(e)
  })
  # tol = 0 never stops early, so the loop makes exactly max_outer calls.
  fit <- zephor(d$x, d$tissue, 2, init = p0, n_inner = 3, max_outer = 7,
                tol = 0, verbose = FALSE)
  expect_equal(fit$iterations, 7L)
  expect_false(fit$converged)
  g <- fit$grid
  one <- quiet_native(ebmme_cpp_binned(
    d$x, as.numeric(factor(d$tissue)) - 1, g$group_label,
    fit$kernel_precision, t(p0), unname(fit$alpha), n_outer = 7L,
    n_inner = 3L,
    n_classes = 2L, g$bin_index, g$bin_coords, g$n_bins))
  # The fit runs on standardised features; on the data's own units the
  # kernel and grid are the same up to rounding, and every group's densities
  # differ by the product of its features' scales.
  expect_equal(unname(fit$memberships), t(one$p))
  expect_equal(unname(t(fit$dirichlet)), one$a)
  s <- fit$scaling$scale
  for (k in seq_along(g$groups))
    expect_equal(unname(fit$bin_densities[, k, ]) / prod(s[g$groups[[k]]]),
                 one$fs_binned[, k, ])
})

test_that("a well-separated fit converges well before max_outer; too few iterations do not", {
  d <- model_small_data(n = 400)
  set.seed(11)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  expect_true(fit$converged)
  expect_lt(fit$iterations, 40L)
  tr <- fit$trace
  expect_identical(nrow(tr), fit$iterations)
  expect_lt(tr$criterion[fit$iterations], fit$settings$tol)
  expect_true(all(tr$criterion[-c(1L, fit$iterations)] >= fit$settings$tol))
  # The criterion is the larger of the proportion change and the relative
  # objective change, as documented.
  # (The relative change is that of the objective on the standardised
  # features the fit runs on, so that it does not depend on the units.)
  # A rotated fit reports it in the features' units, shifted by the
  # log-determinant of the map from the features to its axes.
  obj <- tr$objective + nrow(d$x) * sum(log(fit$scaling$scale)) -
    nrow(d$x) * rotation_logdet(fit)
  rel <- abs(diff(obj)) / abs(obj[-1L])
  expect_equal(tr$criterion[-1L], pmax(tr$prop_change[-1L], rel))
  expect_gt(model_accuracy(t(fit$memberships), d$cls), 0.95)

  set.seed(11)
  short <- zephor(d$x, d$tissue, 2, max_outer = 2, verbose = FALSE)
  expect_false(short$converged)
  expect_identical(short$iterations, 2L)
  expect_output(print(short), "NOT converged after 2 outer iterations")
})

test_that("the objective is the grid-normalised log-likelihood, also where products underflow", {
  d <- model_small_data(n = 200)
  set.seed(2)
  fit <- zephor(d$x, d$tissue, 2, max_outer = 3, tol = 0, verbose = FALSE)
  # Direct evaluation from the documented formula, in the log domain.
  dens <- fit$densities
  ll <- 0
  prop <- fit$proportions
  for (i in seq_len(nrow(d$x))) {
    lf <- log(prop[as.integer(fit$tissue[i]), ])
    for (g in seq_along(dens))
      lf <- lf + log(dens[[g]][fit$grid$bin_index[i, g] + 1, ])
    ll <- ll + log(sum(exp(lf)))
  }
  # On the fit's axes; reported in the features' units (see rotation_logdet).
  ll <- ll + nrow(d$x) * rotation_logdet(fit)
  expect_equal(fit$objective, ll, tolerance = 1e-10)
  expect_equal(fit$trace$objective[3], fit$objective)
  # Each group's densities integrate to 1 over its grid.
  for (g in seq_along(dens))
    expect_equal(unname(colSums(dens[[g]]) * prod(fit$grid$bin_width[g])),
                 c(1, 1))

  # 400 features in single groups, spread so that every item's product of
  # densities underflows to 0 (wide) or overflows (narrow): the objective
  # stays finite and equals the log-domain sum over items.
  base <- rnd_with_seed(4, matrix(rnorm(60 * 400, mean = rep(1:2, 30)), 60, 400))
  tis <- factor(rep(c("s", "t"), 30))
  fits <- list()
  for (case in list(list(scale = 100, f = 0), list(scale = 1e-3, f = Inf))) {
    x <- base * case$scale
    grid <- bin_features(x, n_breaks = 10)
    bw <- ZEPHOR:::.zephor_default_bandwidth(x, grid$groups)
    setup <- ZEPHOR:::.zephor_setup(grid, bw, tis, 2L)
    p0 <- rbind(rep(c(0.6, 0.4), 30), rep(c(0.4, 0.6), 30))
    nat <- quiet_native(ebmme_cpp_binned(
      x, setup$tissue_label, grid$group_label, setup$kernel_precision, p0,
      c(1, 1), 1L, 1L, 2L, grid$bin_index, grid$bin_coords, grid$n_bins))
    expect_true(all(nat$f == case$f))
    prop <- ZEPHOR:::.zephor_prop(nat$a)
    obj <- ZEPHOR:::.zephor_objective(nat, setup, prop)
    expect_true(is.finite(obj))
    lz <- ZEPHOR:::.zephor_log_norm(nat$fs_binned, setup)
    rows <- ZEPHOR:::.zephor_loglik_rows(seq_len(60), nat$fs_binned, setup,
                                         grid$bin_index, as.integer(tis),
                                         log(prop), lz)
    expect_equal(obj, sum(rows))
    # Density per unit of the features: about 1 / (range of the data).
    expect_equal(obj / (60 * 400), -log(6 * case$scale), tolerance = 0.2)
    # The native memberships would be lost (0 / 0) on these units; zephor()
    # fits standardised features, so both scales give one and the same fit.
    set.seed(1)
    fits[[length(fits) + 1L]] <- zephor(x, tis, 2, init = t(p0), bins = 10,
                                        max_outer = 3, tol = 0,
                                        verbose = FALSE)
  }
  expect_identical(fits[[1]]$memberships, fits[[2]]$memberships)
  # Past what standardising can save, the fit still stops and says why.
  wide <- rnd_with_seed(4, matrix(rnorm(60 * 1500, mean = rep(1:2, 30)), 60))
  expect_error(zephor(wide, tis, 2, init = t(p0), bins = 10, verbose = FALSE),
               "memberships of [0-9]+ item\\(s\\) .* became NaN in outer iteration 1")
})

test_that("the same seed gives an identical object apart from the timings", {
  d <- model_small_data(n = 200)
  set.seed(7)
  a <- zephor(d$x, d$tissue, 2, init = "random", verbose = FALSE)
  set.seed(7)
  b <- zephor(d$x, d$tissue, 2, init = "random", verbose = FALSE)
  expect_identical(a[names(a) != "timings"], b[names(b) != "timings"])
  expect_named(a$timings, c("total", "starts", "iterations"))
  expect_length(a$timings$iterations, a$iterations)
  set.seed(8)
  c2 <- zephor(d$x, d$tissue, 2, init = "random", max_outer = 3, tol = 0,
               verbose = FALSE)
  expect_false(identical(a$memberships, c2$memberships))
})

test_that("with several starts the one with the best final objective is kept", {
  d <- model_small_data(n = 200)
  set.seed(21)
  fit <- zephor(d$x, d$tissue, 3, init = "random", n_starts = 4,
                max_outer = 15, verbose = FALSE)
  st <- fit$starts
  expect_identical(nrow(st), 4L)
  expect_identical(fit$start, which.max(st$objective))
  expect_identical(fit$objective, max(st$objective))
  expect_identical(fit$iterations, st$iterations[fit$start])
  # Replaying the random stream reproduces the kept start on its own: the
  # starts are drawn in order, each from the stream the previous left.
  set.seed(21)
  for (s in seq_len(fit$start - 1L))
    zephor(d$x, d$tissue, 3, init = "random", max_outer = 15, verbose = FALSE)
  alone <- zephor(d$x, d$tissue, 3, init = "random", max_outer = 15,
                  verbose = FALSE)
  expect_identical(alone$memberships, fit$memberships)
})

test_that("tissues keep their labels and classes get names 1..K", {
  d <- model_small_data(n = 200)
  tis <- factor(ifelse(d$tissue == "a", "lung", "liver"), c("lung", "liver"))
  x <- d$x
  rownames(x) <- paste0("cell", seq_len(nrow(x)))
  set.seed(1)
  fit <- zephor(as.data.frame(x), tis, 2, verbose = FALSE)
  expect_identical(rownames(fit$proportions), c("lung", "liver"))
  expect_identical(colnames(fit$proportions), c("1", "2"))
  expect_identical(dimnames(fit$memberships), list(rownames(x), c("1", "2")))
  expect_equal(unname(rowSums(fit$memberships)), rep(1, 200))
  expect_identical(levels(fit$class), c("1", "2"))
  expect_identical(names(fit$class), rownames(x))
  expect_equal(fit$proportions, fit$dirichlet / rowSums(fit$dirichlet))
  expect_named(fit$bandwidth, c("axis1", "axis2"))
  expect_identical(rownames(fit$rotation$loadings), c("u", "v"))
  # Integer tissue labels, 1-based, work as labels too.
  set.seed(1)
  f2 <- zephor(x, ifelse(d$tissue == "a", 1L, 2L), 2, verbose = FALSE)
  expect_identical(rownames(f2$proportions), c("1", "2"))
})

test_that("given starts, one class, and nothing printed unless verbose", {
  d <- model_small_data(n = 120)
  out <- utils::capture.output(
    fit <- zephor(d$x, d$tissue, 2, init = d$cls, verbose = FALSE))
  expect_identical(out, character(0))
  expect_gt(model_accuracy(t(fit$memberships), d$cls), 0.95)
  expect_identical(fit$settings$init, "labels")
  one <- zephor(d$x, d$tissue, 1, verbose = FALSE)
  expect_true(all(one$memberships == 1))
  expect_equal(unname(one$proportions[, 1]), c(1, 1))
  out <- utils::capture.output(
    invisible(zephor(d$x, d$tissue, 2, max_outer = 3, tol = 0, verbose = TRUE)))
  # The default start and grouping say what they chose, then every start
  # its number and one line per iteration.
  expect_length(out, 2L + 8L * 4L)
  expect_identical(out[c(3, 7, 31)],
                   sprintf("start %d of 8", c(1L, 2L, 8L)))
  expect_match(out[1], "^init = \"auto\": \"(gmm|kmeans|sphered)\" \\(trial log-likelihood per item: gmm -[0-9.]+, kmeans -[0-9.]+, sphered -[0-9.]+\\)$")
  expect_match(out[2], "^groups = \"auto\": ")
  expect_match(out[6], paste("^iteration +3 +objective -[0-9.]+ +change [-+][0-9.e+-]+",
                             " +criterion [0-9.e+-]+ +elapsed [0-9.]+s +left ~0.0s$"))
  expect_false(any(grepl("^\\.", out)))
})

test_that("bandwidth = \"cv\" keeps the score table and fits with the best scale", {
  d <- model_small_data(n = 200)
  set.seed(5)
  fit <- zephor(d$x, d$tissue, 2, bandwidth = "cv", verbose = FALSE)
  cv <- fit$cv
  expect_identical(cv$scale, c(0.5, 0.75, 1, 1.5, 2))
  expect_true(all(is.finite(as.matrix(cv[paste0("fold", 1:5)]))))
  expect_equal(cv$total, rowSums(cv[paste0("fold", 1:5)]))
  expect_identical(which(cv$chosen), which.max(cv$total))
  set.seed(5)
  plain <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  expect_equal(fit$bandwidth, plain$bandwidth * cv$scale[cv$chosen])
  expect_identical(fit$bins, plain$bins)
  expect_null(plain$cv)
})

test_that("a start model fitted on some items gives other items their start, piece by piece as at once", {
  n <- 1500L
  cl <- rnd_with_seed(9, sample(3L, n, replace = TRUE))
  x <- rnd_with_seed(9, cbind(a = rnorm(n, c(0, 4, 8)[cl]),
                              b = rnorm(n, c(0, -4, 4)[cl]), const = 1))
  fit_on <- 1:600
  for (kind in c("gmm", "kmeans")) {
    set.seed(1)
    m <- ZEPHOR:::.zephor_start_fit(kind, x[fit_on, ], 3L)
    expect_lt(as.numeric(object.size(m)), 2e4)
    all <- ZEPHOR:::.zephor_start_apply(m, x)
    pieces <- cbind(ZEPHOR:::.zephor_start_apply(m, x[1:700, ]),
                    ZEPHOR:::.zephor_start_apply(m, x[701:n, ]))
    expect_identical(pieces, all)
    expect_equal(unname(colSums(all)), rep(1, n))
    # Items the model never saw get the classes of the ones it did.
    expect_gt(model_accuracy(all[, -fit_on], cl[-fit_on]), 0.99)
  }
  # Without a varying feature the mixture deals classes to any items; one
  # class needs no model; a given start fits only its own items.
  flat <- ZEPHOR:::.zephor_start_fit("gmm", matrix(1, 20, 2), 2L)
  expect_identical(dim(ZEPHOR:::.zephor_start_apply(flat, matrix(1, 7, 2))),
                   c(2L, 7L))
  one <- ZEPHOR:::.zephor_start_fit("gmm", x[fit_on, ], 1L)
  expect_identical(ZEPHOR:::.zephor_start_apply(one, x[1:5, ]), matrix(1, 1, 5))
  lab <- ZEPHOR:::.zephor_start_fit(cl[fit_on], x[fit_on, ], 3L)
  expect_identical(dim(ZEPHOR:::.zephor_start_apply(lab, x[fit_on, ])),
                   c(3L, 600L))
  expect_error(ZEPHOR:::.zephor_start_apply(lab, x),
               "a given start has 600 items, not 1500")
})

test_that("beyond the subsample size the k-means start runs on a subsample, reproducibly", {
  n <- ZEPHOR:::.zephor_kmeans_sample + 5000L
  x <- rnd_with_seed(6, {
    cl <- sample(3L, n, replace = TRUE)
    cbind(a = rnorm(n, c(0, 4, 8)[cl]), b = rnorm(n, c(0, -4, 4)[cl]),
          const = 1)
  })
  cl <- rnd_with_seed(6, sample(3L, n, replace = TRUE))
  set.seed(2)
  expect_output(p1 <- ZEPHOR:::.zephor_start("kmeans", "kmeans", x, 3L,
                                              verbose = TRUE),
                "^start: k-means on a random 20,000 of 25,000 items")
  set.seed(2)
  p2 <- ZEPHOR:::.zephor_start("kmeans", "kmeans", x, 3L)
  expect_identical(p1, p2)
  expect_identical(dim(p1), c(3L, n))
  expect_equal(unname(colSums(p1)), rep(1, n))
  # Every item, in the subsample or not, is on its nearest centre: the
  # clusters are the true classes.
  expect_gt(model_accuracy(p1, cl), 0.99)
  set.seed(3)
  expect_false(identical(ZEPHOR:::.zephor_start("kmeans", "kmeans", x, 3L), p1))
})
