# init = "auto": the kind of start chosen by a short trial, and the sphered
# k-means start it can choose.

# Classes side by side across a narrow ridge: a and b correlated 0.99
# within both classes, the classes apart across the ridge (and a little in
# c), so that plain k-means cuts along the ridge and k-means on the whitened
# features does not. (Apart in the ridge's direction alone, the fit could
# not hold them apart: see "Where the model cannot follow" in ?zephor.)
ridge_data <- function(n = 300, seed = 7) {
  rnd_with_seed(seed, {
    cls <- rep(1:2, each = n / 2)
    u <- rnorm(n, 0, 3)
    v <- rnorm(n, 0, 0.25) + c(-1, 1)[cls]
    list(x = cbind(a = u + v, b = u - v, c = rnorm(n, c(-0.8, 0.8)[cls])),
         truth = cls,
         tissue = rep(c("s", "t"), length.out = n))
  })
}

test_that("a kept mixture start is the very fit of init = \"gmm\", and the trials are stored", {
  d <- ridge_data()
  fit_of <- function(...) {
    set.seed(3)
    zephor(d$x, d$tissue, 2, verbose = FALSE, ...)
  }
  auto <- fit_of()
  tab <- auto$start_choice
  expect_identical(tab$init, c("gmm", "kmeans", "sphered"))
  expect_identical(sum(tab$chosen), 1L)
  expect_true(all(is.finite(tab$objective)))
  kept <- tab$init[tab$chosen]
  expect_identical(auto$settings$init, kept)
  # print() says which kind was chosen; a fit given its kind prints no such line.
  start_line <- grep("^start: ", utils::capture.output(print(auto)), value = TRUE)
  expect_identical(start_line, sprintf(
    "start: %s, chosen by init = \"auto\" (trial log-likelihood per item: %s)", kept,
    paste(sprintf("%s %.3f", tab$init, tab$objective), collapse = ", ")))
  # The chosen kind's fit from the same seed: the trials leave the random
  # state as they found it.
  given <- fit_of(init = kept)
  expect_null(given$start_choice)
  expect_false(any(grepl("^start: ", utils::capture.output(print(given)))))
  expect_identical(auto$memberships, given$memberships)
  expect_identical(auto$objective, given$objective)
  # Where nothing is tried the mixture starts the fit, as init = "gmm".
  for (args in list(list(rotate = FALSE), list(n_classes = 1))) {
    set.seed(4)
    a <- do.call(zephor, c(list(d$x, d$tissue, verbose = FALSE),
                           utils::modifyList(list(n_classes = 2), args)))
    set.seed(4)
    g <- do.call(zephor, c(list(d$x, d$tissue, verbose = FALSE, init = "gmm"),
                           utils::modifyList(list(n_classes = 2), args)))
    expect_null(a$start_choice)
    expect_identical(a$memberships, g$memberships)
  }
})

test_that("the sphered start splits classes across a ridge, on any items in the user's units", {
  d <- ridge_data()
  agreement <- function(lab) max(mean(lab == d$truth), mean(lab != d$truth))
  z <- scale(d$x)
  set.seed(1)
  km <- max.col(t(ZEPHOR:::.zephor_start("kmeans", "kmeans", z, 2L)))
  set.seed(1)
  model <- ZEPHOR:::.zephor_start_fit("sphered", z, 2L)
  sph <- max.col(t(ZEPHOR:::.zephor_start_apply(model, z, fitted = TRUE)))
  expect_lt(agreement(km), 0.75)
  expect_gt(agreement(sph), 0.95)
  # Other items go to their nearest whitened centre: the fitted items
  # themselves, given in the user's units, get their own clusters back.
  sc <- list(centre = attr(z, "scaled:center"), scale = attr(z, "scaled:scale"))
  again <- max.col(t(ZEPHOR:::.zephor_start_apply(model, d$x, scaling = sc)))
  expect_identical(again, sph)
  fit <- zephor(d$x, d$tissue, 2, init = "sphered", verbose = FALSE)
  expect_identical(fit$settings$init, "sphered")
  expect_gt(agreement(as.integer(fit$class)), 0.95)
})

test_that("init = \"auto\" moves to another start only when its trial is clearly higher (crabs)", {
  skip_if_not_installed("MASS")
  d <- MASS::crabs
  x <- as.matrix(d[, 4:8])
  truth <- interaction(d$sp, d$sex)
  tissue <- rep(c("a", "b"), 100)
  hits <- function(fit) {
    tab <- table(fit$class, truth)
    # Best one-to-one matching of 4 classes: all 24 permutations.
    perms <- as.matrix(expand.grid(1:4, 1:4, 1:4, 1:4))
    perms <- perms[apply(perms, 1L, function(p) length(unique(p)) == 4L), ]
    max(apply(perms, 1L, function(p) sum(tab[cbind(1:4, p)])))
  }
  set.seed(2)
  auto <- zephor(x, tissue, 4, verbose = FALSE)
  set.seed(2)
  gmm <- zephor(x, tissue, 4, init = "gmm", verbose = FALSE)
  tab <- auto$start_choice
  expect_identical(tab$init[tab$chosen], "sphered")
  expect_gt(tab$objective[tab$init == "sphered"] -
              tab$objective[tab$init == "gmm"], 0.1)
  expect_gt(hits(auto), hits(gmm) + 30)
  expect_gt(auto$objective, gmm$objective)
})

test_that("n_starts = NULL gives small fits more starts, within the budget", {
  ns <- asNamespace("ZEPHOR")
  budget <- ns$.zephor_starts_budget
  top <- ns$.zephor_starts_max
  # items, classes, kind, starts
  cases <- list(
    list(10, 2, "auto", top),
    list(budget / (3 * top), 3, "gmm", top),
    list(budget / (3 * top) + 1, 3, "kmeans", top - 1L),
    list(budget / 6, 3, "sphered", 2L),
    list(budget / 3 + 1, 3, "auto", 1L),
    list(1e6, 4, "gmm", 1L),
    list(100, 1, "auto", 1L),
    list(100, 3, "random", 1L),
    list(100, 3, "labels", 1L),
    list(100, 3, "matrix", 1L))
  for (cs in cases)
    expect_identical(ns$.zephor_auto_n_starts(cs[[1]], cs[[2]], cs[[3]]),
                     cs[[4]], info = paste(unlist(cs[1:3]), collapse = " "))
  # A fit past the budget keeps one start; a small one gets them all, and a
  # given n_starts is kept either way.
  d <- model_small_data(n = 200)
  big <- rnd_with_seed(2, list(
    x = cbind(u = rnorm(ceiling(budget / 2) + 10), v = rnorm(ceiling(budget / 2) + 10)),
    tissue = rep(c("a", "b"), length.out = ceiling(budget / 2) + 10)))
  for (cs in list(list(d, NULL, top), list(d, 3L, 3L), list(d, 1L, 1L),
                  list(big, NULL, 1L), list(big, 2L, 2L))) {
    set.seed(1)
    fit <- zephor(cs[[1]]$x, cs[[1]]$tissue, 2, n_starts = cs[[2]],
                  max_outer = 5, tol = 0, verbose = FALSE)
    expect_identical(nrow(fit$starts), cs[[3]])
    expect_identical(fit$settings$n_starts, cs[[3]])
    expect_length(fit$timings$starts, cs[[3]])
  }
})

test_that("later starts are drawn from resamples; the best is kept, ties keep the earlier", {
  # Four classes in two: the resampled mixtures land in different optima,
  # and the kept one is the best of them.
  d <- model_small_data(n = 200)
  set.seed(5)
  fit <- zephor(d$x, d$tissue, 4, init = "gmm", n_starts = 4, verbose = FALSE)
  st <- fit$starts
  expect_gt(length(unique(st$objective)), 1L)
  expect_identical(fit$start, which.max(st$objective))
  expect_identical(fit$objective, max(st$objective))
  expect_identical(fit$iterations, st$iterations[fit$start])
  # Two clusters far apart: every resample's k-means finds them, so every
  # start is the same start and its objective the same bits.
  x <- rnd_with_seed(4, rbind(matrix(rnorm(100, 0, 0.3), 50),
                              matrix(rnorm(100, 8, 0.3), 50)))
  set.seed(2)
  tie <- zephor(x, rep(c("a", "b"), 50), 2, init = "kmeans", n_starts = 3,
                verbose = FALSE)
  expect_identical(length(unique(tie$starts$objective)), 1L)
  expect_identical(tie$start, 1L)
  # A resample with fewer distinct items than classes starts from all the
  # items instead of failing.
  x <- cbind(rep(c(0, 5, 10, 15), each = 2), rep(c(0, 3, 1, 4), each = 2))
  set.seed(1)
  few <- zephor(x, rep(c("a", "b"), 4), 4, init = "kmeans", n_starts = 8,
                rotate = FALSE, groups = NULL, verbose = FALSE)
  expect_identical(nrow(few$starts), 8L)
})
