# Choosing the number of classes: the fewest within two standard errors of
# the best held-out log-likelihood.

select_fixture <- function(seed = 8, n = 450) {
  rnd_with_seed(seed, {
    cls <- sample(1:3, n, replace = TRUE)
    mu <- rbind(c(0, 0, 0), c(4, 4, 0), c(0, 4, 4))
    x <- mu[cls, ] + matrix(rnorm(3 * n, sd = 0.6), n)
    colnames(x) <- c("a", "b", "c")
    list(x = x, cls = cls,
         tissue = sample(c("s1", "s2", "s3"), n, replace = TRUE))
  })
}

test_that("several counts: a well-separated three-class set gets 3, with its table", {
  d <- select_fixture()
  set.seed(8)
  fit <- zephor(d$x, d$tissue, 1:5, verbose = FALSE)
  expect_length(fit$classes, 3L)
  tab <- fit$selection
  expect_named(tab, c("n_classes", "logLik", "df", "AIC", "BIC", "entropy",
                      "ICL", "heldout", "heldout_se", "converged",
                      "iterations", "seconds", "chosen"))
  expect_identical(tab$n_classes, 1:5)
  expect_identical(tab$n_classes[tab$chosen], 3L)
  # The rule: the fewest classes within two standard errors of the best.
  top <- which.max(tab$heldout)
  expect_identical(which(tab$chosen),
                   min(which(tab$heldout >= tab$heldout[top] -
                               2 * tab$heldout_se[top])))
  expect_true(all(tab$heldout_se > 0))
  expect_lt(tab$heldout[1], tab$heldout[3] - 3 * tab$heldout_se[3])
  expect_equal(tab$ICL, tab$BIC + 2 * tab$entropy)
  # The chosen fit is the one scored in the table (it is refitted from the
  # random state its count started with).
  expect_identical(tab$logLik[3], fit$objective)
  expect_identical(tab$df[3], fit$df)
  expect_gt(model_accuracy(t(fit$memberships), d$cls), 0.98)
  out <- utils::capture.output(print(fit))
  expect_true(any(grepl("^classes: 3 of 1:5, the fewest within 2 standard errors",
                        out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, type = "selection", main = "t"))
  # A table of an older fit, without held-out scores, still draws.
  old <- fit
  old$selection$heldout <- old$selection$heldout_se <- NULL
  expect_silent(plot(old, type = "selection"))
  expect_error(plot(zephor(d$x, d$tissue, 2, verbose = FALSE),
                    type = "selection"), "no selection table")
})

test_that("a seeded selection repeats itself exactly", {
  d <- select_fixture(seed = 3, n = 240)
  set.seed(5)
  a <- zephor(d$x, d$tissue, 2:4, verbose = FALSE)
  set.seed(5)
  b <- zephor(d$x, d$tissue, 2:4, verbose = FALSE)
  expect_identical(a$memberships, b$memberships)
  expect_identical(a$selection[names(a$selection) != "seconds"],
                   b$selection[names(b$selection) != "seconds"])
})

test_that("folds keep every tissue in every training set", {
  tissue <- factor(rep(c("one", "two", "seven", "twelve"), c(1, 2, 7, 12)))
  set.seed(1)
  fold <- ZEPHOR:::.zephor_folds(tissue, 5L)
  # A tissue of one item is never held out; the others are spread evenly.
  expect_identical(fold[tissue == "one"], 0L)
  expect_identical(sort(fold[tissue == "two"]), 1:2)
  for (l in c("seven", "twelve")) {
    n_per <- tabulate(fold[tissue == l], 5L)
    expect_lte(max(n_per) - min(n_per), 1L)
    expect_lt(max(n_per), sum(tissue == l))
  }
})

test_that("the held-out score is the fold fits' normalised likelihood of the held-out items", {
  # Oracle: each fold refitted by the R-stepped loop from the same start,
  # its held-out items scored in plain R from the native densities.
  d <- select_fixture(seed = 4, n = 150)
  tissue <- factor(d$tissue)
  set.seed(2)
  fit <- zephor(d$x, tissue, 2, groups = list(1, 2:3), verbose = FALSE)
  z <- ZEPHOR:::.zephor_standardise(d$x, fit$scaling)
  fold <- ZEPHOR:::.zephor_folds(tissue, 3L)
  p0 <- t(fit$memberships)
  got <- ZEPHOR:::.zephor_heldout(fit, d$x, tissue, fold, 10L, 500L, 1e-5,
                                  FALSE, p0)
  std <- list(breaks = fit$scaling$breaks, groups = fit$grid$groups)
  s <- fit$scaling$scale
  want <- rep(NA_real_, nrow(z))
  for (v in 1:3) {
    out <- fold == v
    grid <- bin_features(z[!out, ], grid = std)
    setup <- ZEPHOR:::.zephor_setup(grid, 1, tissue[!out], 2L, fit$alpha)
    setup$kernel_precision <- fit$kernel_precision * outer(s, s)
    run <- ZEPHOR:::.zephor_run_stepped(setup, p0[, !out], 10L, 500L, 1e-5,
                                        FALSE)
    fs <- run$native$fs_binned
    a <- run$native$a
    held <- bin_features(z[out, ], grid = std)$bin_index
    for (i in which(out)) {
      r <- match(i, which(out))
      lik <- 0
      for (k in 1:2) {
        dens <- 1
        for (g in 1:2) {
          nb <- grid$group_bins[g]
          zk <- sum(fs[seq_len(nb), g, k]) * prod(grid$bin_width[grid$groups[[g]]])
          dens <- dens * fs[held[r, g] + 1, g, k] / zk
        }
        t_i <- as.integer(tissue[i])
        lik <- lik + a[k, t_i] / sum(a[, t_i]) * dens
      }
      want[i] <- log(lik)
    }
  }
  # Reported in the data's units, like logLik.
  expect_equal(got, want - sum(log(s)), tolerance = 1e-6)
})
