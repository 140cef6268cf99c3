# print, summary and plot of a fit.

test_that("print shows sizes, convergence and proportions on one screen", {
  d <- model_small_data(n = 200)
  set.seed(1)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  out <- utils::capture.output(print(fit))
  expect_lte(length(out), 24L)
  expect_match(out[1], paste("200 items in 2 tissues, 2 features \\(rotated:",
                             "axes\\) in 2 groups, 2 classes"))
  expect_match(out[2], sprintf("^converged after %d outer iterations", fit$iterations))
  expect_true(any(grepl("^a +0\\.[0-9]{3} +0\\.[0-9]{3}$", out)))
  utils::capture.output(vis <- withVisible(print(fit)))
  expect_false(vis$visible)
})

test_that("print shows the feature groups in one line", {
  d <- model_small_data(n = 200)
  set.seed(1)
  x <- cbind(d$x, w = d$x[, 1] + rnorm(200, sd = 0.2))
  cases <- list(
    list(groups = NULL, line = "^feature groups: one per feature$"),
    list(groups = list(1, 2:3),
         line = "^feature groups: v:w; 1 feature\\(s\\) alone$"),
    list(groups = "auto", rotate = FALSE,
         line = "^feature groups: u:w \\(r 0\\.[89][0-9]\\); 1 feature\\(s\\) alone$"),
    list(groups = list(1, 2:3), rotate = TRUE,
         line = "^feature groups: axis2:axis3; 1 axis alone$"))
  for (cs in cases) {
    fit <- zephor(x, d$tissue, 2, groups = cs$groups, rotate = cs$rotate,
                  verbose = FALSE)
    out <- utils::capture.output(print(fit))
    expect_match(out[3], cs$line)
  }
  # A pair of axes formed by "auto" shows the information that chose it.
  fit <- zephor(x, d$tissue, 2, verbose = FALSE)
  fit$grid$groups <- list(`axis1:axis2` = 1:2, axis3 = 3L)
  fit$grouping <- data.frame(group = "axis1:axis2", r_within = 0,
                             r_overall = 0.1, information = 0.4123)
  expect_match(utils::capture.output(print(fit))[3],
               "^feature groups: axis1:axis2 \\(0\\.41 nats\\); 1 axis alone$")
})

test_that("summary gives Dirichlet credible intervals, class sizes and certainty", {
  d <- model_small_data(n = 200)
  set.seed(1)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  s <- summary(fit, level = 0.9)
  expect_s3_class(s, "summary.zephor")
  p <- s$proportions
  a <- fit$dirichlet
  i <- p$tissue == "b" & p$class == "2"
  expect_equal(p$lower[i], qbeta(0.05, a["b", "2"], sum(a["b", ]) - a["b", "2"]))
  expect_equal(p$upper[i], qbeta(0.95, a["b", "2"], sum(a["b", ]) - a["b", "2"]))
  expect_true(all(p$lower < p$mean & p$mean < p$upper))
  expect_identical(sum(s$sizes$items), 200L)
  expect_equal(sum(s$sizes$expected), 200)
  expect_gt(s$certainty[["mean_top"]], 0.5)
  out <- utils::capture.output(print(s))
  expect_true(any(grepl("90% credible intervals", out)))
  expect_true(any(grepl("^b +0\\.[0-9]{3} \\[0\\.[0-9]{3}, 0\\.[0-9]{3}\\]", out)))
  expect_error(summary(fit, level = 1), "level must be one number between 0 and 1")
})

test_that("every plot type draws on a device", {
  d <- model_small_data(n = 200)
  x <- cbind(d$x, w = d$x[, 1] + rnorm(200))
  set.seed(1)
  fit <- zephor(x, d$tissue, 2, groups = list(1, 2:3), verbose = FALSE)
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  for (type in c("densities", "proportions", "trace")) {
    grDevices::png(f)
    expect_invisible(plot(fit, type = type))
    grDevices::dev.off()
    expect_gt(file.size(f), 1000)
  }
  grDevices::png(f)
  plot(fit, groups = "v:w")
  grDevices::dev.off()
  expect_error(plot(fit, type = "pie"), "'arg' should be one of")
})

test_that("print and summary show at most a screenful of tissues", {
  d <- model_small_data(n = 300)
  tis <- sprintf("t%03d", rep(1:100, 3))
  set.seed(1)
  fit <- zephor(d$x, tis, 2, max_outer = 3, verbose = FALSE)
  out <- utils::capture.output(print(fit))
  expect_lte(length(out), 30L)
  expect_true("t020" %in% sub(" .*", "", out))
  expect_false("t021" %in% sub(" .*", "", out))
  expect_match(out[length(out)], "... and 80 more tissue(s) (100 in all",
               fixed = TRUE)
  s <- summary(fit)
  expect_identical(nrow(s$proportions), 200L)   # the summary keeps them all
  out <- utils::capture.output(print(s))
  expect_lte(length(out), 50L)
  expect_true(any(grepl("... and 80 more tissue(s)", out, fixed = TRUE)))
  out <- utils::capture.output(print(s, max_tissues = 100))
  expect_true(any(grepl("^t100 ", out)))
  expect_false(any(grepl("more tissue", out)))
  expect_error(print(fit, max_tissues = 0), "max_tissues must be one number >= 1")
})
