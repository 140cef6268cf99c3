# Data-frame views of a fit: as.data.frame(), tidy(), glance(), augment(),
# and the autoplot() views.

tidy_fixture <- function() {
  d <- model_small_data(n = 200)
  x <- cbind(d$x, w = d$x[, 1] + rnorm(200))
  set.seed(1)
  list(x = x, tissue = d$tissue,
       fit = zephor(x, d$tissue, 2, groups = list(1, 2:3), verbose = FALSE))
}

test_that("as.data.frame gives the proportions with the summary's intervals", {
  fit <- tidy_fixture()$fit
  p <- as.data.frame(fit, level = 0.9)
  s <- summary(fit, level = 0.9)$proportions
  expect_named(p, c("tissue", "class", "proportion", "lower", "upper"))
  expect_identical(levels(p$tissue), fit$tissues)
  expect_identical(levels(p$class), fit$classes)
  expect_identical(as.character(p$tissue), s$tissue)
  expect_identical(as.character(p$class), s$class)
  expect_equal(p$proportion, s$mean)
  expect_equal(p$lower, s$lower)
  expect_equal(p$upper, s$upper)
  expect_equal(p$proportion[p$tissue == "b" & p$class == "2"],
               fit$proportions["b", "2"])
  expect_identical(as.data.frame(fit, what = "trace"), fit$trace)
  expect_error(as.data.frame(fit, what = "bins"), "'arg' should be one of")
})

test_that("as.data.frame gives every bin's centre and density, integrating to 1", {
  fit <- tidy_fixture()$fit
  d <- as.data.frame(fit, what = "densities")
  expect_named(d, c("group", "class", "bin", "x1", "x2", "density"))
  g <- fit$grid
  expect_identical(nrow(d), as.integer(sum(g$group_bins) * 2))
  pair <- d[d$group == "v:w" & d$class == "2", ]
  expect_equal(pair$density, unname(fit$densities[["v:w"]][, "2"]))
  expect_equal(pair$x1, g$bin_coords[pair$bin, "v"])
  expect_equal(pair$x2, g$bin_coords[pair$bin, "w"])
  single <- d[d$group == "u", ]
  expect_true(all(is.na(single$x2)))
  centres <- (head(g$breaks[[1]], -1) + g$breaks[[1]][-1]) / 2
  expect_equal(single$x1[single$class == "1"], centres)
  vol <- c(u = unname(g$bin_width[1]),
           `v:w` = unname(g$bin_width[2] * g$bin_width[3]))
  mass <- tapply(d$density * vol[as.character(d$group)],
                 list(d$group, d$class), sum)
  expect_equal(unname(mass), matrix(1, 2, 2))
})

test_that("tidy and glance return their documented columns", {
  skip_if_not_installed("generics")
  fit <- tidy_fixture()$fit
  t1 <- generics::tidy(fit)
  expect_s3_class(t1, "data.frame")
  expect_named(t1, c("tissue", "class", "estimate", "std.error", "conf.low",
                     "conf.high"))
  p <- as.data.frame(fit)
  expect_equal(t1$estimate, p$proportion)
  expect_equal(t1$conf.low, p$lower)
  # The standard error is the Dirichlet marginal's standard deviation.
  a <- fit$dirichlet
  draws <- rnd_with_seed(5, stats::rbeta(2e5, a["a", "1"], sum(a["a", ]) - a["a", "1"]))
  expect_equal(t1$std.error[t1$tissue == "a" & t1$class == "1"], sd(draws),
               tolerance = 0.02)
  expect_identical(generics::tidy(fit, what = "densities"),
                   as.data.frame(fit, what = "densities"))
  g <- generics::glance(fit)
  expect_identical(nrow(g), 1L)
  expect_named(g, c("nobs", "n_tissues", "n_classes", "n_features", "n_groups",
                    "objective", "iterations", "converged", "criterion"))
  expect_identical(unlist(g[c("nobs", "n_tissues", "n_classes", "n_features",
                              "n_groups")], use.names = FALSE),
                   c(200L, 2L, 2L, 3L, 2L))
  expect_identical(g$objective, fit$objective)
  expect_identical(g$converged, fit$converged)
})

test_that("augment adds tissue, class, uncertainty and memberships per item", {
  skip_if_not_installed("generics")
  fx <- tidy_fixture()
  fit <- fx$fit
  a <- generics::augment(fit)
  expect_named(a, c(".tissue", ".class", ".uncertainty", ".outside",
                    ".membership_1", ".membership_2"))
  expect_identical(nrow(a), 200L)
  expect_identical(a$.class, unname(fit$class))
  expect_equal(as.matrix(a[c(".membership_1", ".membership_2")]),
               unname(fitted(fit)), ignore_attr = TRUE)
  expect_equal(a$.uncertainty, 1 - apply(fitted(fit), 1, max))
  expect_identical(as.character(a$.tissue), fx$tissue)
  b <- generics::augment(fit, data = fx$x)
  expect_identical(names(b)[1:3], c("u", "v", "w"))
  expect_equal(b$u, unname(fx$x[, "u"]))
  expect_error(generics::augment(fit, data = fx$x[1:10, ]),
               "data must have one row per item of the fit \\(200\\), got 10")
  n <- generics::augment(fit, newdata = fx$x[1:20, ], tissue = "a")
  expect_identical(nrow(n), 20L)
  expect_equal(n$.membership_2, unname(predict(fit, fx$x[1:20, ], tissue = "a",
                                               type = "membership")[, "2"]))
  expect_error(generics::augment(fit, newdata = fx$x[1:20, ]), "needs tissue")
})

test_that("augment flags the items beyond the grid, fitted and new", {
  skip_if_not_installed("generics")
  set.seed(3)
  x <- cbind(f = c(rnorm(299, 5), 1e4), g = rnorm(300))
  tissue <- rep(c("a", "b"), 150)
  fit <- zephor(x, tissue, 2, verbose = FALSE)
  a <- generics::augment(fit)
  expect_identical(which(a$.outside), 300L)
  expect_identical(fit$outside_items, 300L)
  new <- rbind(c(5, 0), c(-1e4, 0), c(5, 50))
  expect_warning(n <- generics::augment(fit, newdata = new, tissue = "a"),
                 "2 of 3 item\\(s\\) of newdata lie outside")
  expect_identical(n$.outside, c(FALSE, TRUE, TRUE))
  expect_identical(generics::augment(fit, newdata = new[1, , drop = FALSE],
                                     tissue = "a")$.outside, FALSE)
  # A fit saved before the items were recorded: unknown, not "inside".
  fit$outside_items <- NULL
  expect_true(all(is.na(generics::augment(fit)$.outside)))
})

test_that("autoplot draws the densities, proportions and trace", {
  skip_if_not_installed("ggplot2")
  fit <- tidy_fixture()$fit
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  cases <- list(list(), list(groups = "v:w", labels = c("low", "high")),
                list(type = "proportions"),
                list(type = "proportions", max_tissues = 1),
                list(type = "trace"))
  for (args in cases) {
    p <- do.call(ggplot2::autoplot, c(list(fit), args))
    expect_s3_class(p, "ggplot")
    grDevices::png(f)
    expect_no_warning(print(p))
    grDevices::dev.off()
    expect_gt(file.size(f), 1000)
  }
  # Labels named by every class set the order of the classes.
  p <- ggplot2::autoplot(fit, type = "proportions",
                         labels = c(`2` = "high", `1` = "low"))
  expect_identical(levels(p$data$class), c("high", "low"))
  expect_equal(p$data$proportion[p$data$class == "high"],
               unname(fit$proportions[, "2"]))
  expect_error(ggplot2::autoplot(fit, groups = c("u", "v:w")),
               "not both in one plot")
  expect_error(ggplot2::autoplot(fit, groups = "x"), "unknown feature group \"x\"")
})
