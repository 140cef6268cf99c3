# plot() of a fit: every type, the caller's graphical arguments, and the
# errors of wrong groups, labels and colours.

plot_fixture <- function(max_outer = 100) {
  d <- model_small_data(n = 200)
  x <- cbind(d$x, w = d$x[, 1] + rnorm(200))
  set.seed(1)
  zephor(x, d$tissue, 2, groups = list(1, 2:3), max_outer = max_outer,
         verbose = FALSE)
}

# Draws into a PNG file and returns its size; warnings fail the test.
draws <- function(fit, ...) {
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  grDevices::png(f, width = 700, height = 500)
  dev <- grDevices::dev.cur()
  res <- tryCatch(plot(fit, ...), finally = grDevices::dev.off(dev))
  expect_identical(res, fit)
  file.size(f)
}

test_that("every type takes main, xlab, lwd, col and labels", {
  fit <- plot_fixture()
  short <- plot_fixture(max_outer = 1)   # one iteration: no criterion yet
  cases <- list(
    list(type = "densities", main = "t"),
    list(type = "densities", groups = "u", main = "t", xlab = "x", lwd = 4,
         col = c("red", "blue"), labels = c("low", "high")),
    list(type = "densities", groups = "v:w", main = "t", lty = 2,
         labels = c(`2` = "high")),
    list(type = "densities", main = c("one", "two", "three"), ylab = "d"),
    # labels named in another order draw the classes in that order; the
    # fit given back is still the fit itself
    list(type = "densities", labels = c(`2` = "high", `1` = "low")),
    list(type = "proportions", labels = c(`2` = "high", `1` = "low")),
    list(type = "proportions", main = "t", lwd = 2, col = "grey"),
    list(type = "proportions", main = "t", max_tissues = 1, level = 0.5,
         xlab = "tissues"),
    list(type = "trace", main = "t", lwd = 2, col = "red", xlab = "it"),
    list(type = "trace", main = c("a", "b")))
  for (args in cases)
    expect_gt(do.call(draws, c(list(fit), args)), 1000)
  for (type in c("densities", "proportions", "trace"))
    expect_gt(draws(short, type = type, main = "t"), 1000)
})

test_that("plot leaves the graphical parameters as it found them", {
  fit <- plot_fixture()
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  grDevices::png(f)
  before <- graphics::par(c("mfrow", "mar", "oma", "fig"))
  for (type in c("densities", "proportions", "trace")) plot(fit, type = type)
  after <- graphics::par(c("mfrow", "mar", "oma", "fig"))
  grDevices::dev.off()
  expect_identical(after, before)
})

test_that("wrong groups, labels and colours are refused with the valid choices", {
  fit <- plot_fixture()
  cases <- list(
    list(list(groups = "U"), paste0("unknown feature group \"U\"; the fit's ",
      "groups of one or two features are \"u\", \"v:w\" \\(did you mean \"u\"\\?\\)")),
    list(list(groups = c("u", "vw")), "unknown feature group \"vw\";.*\"v:w\"$"),
    list(list(groups = 3), "groups has numbers outside 1 to 2; the fit's groups"),
    list(list(groups = TRUE), "groups must be group names or numbers"),
    list(list(labels = c("a", "b", "c")), "labels must give one label per class \\(2"),
    list(list(labels = c(`3` = "a")), "be named by the fit's classes"),
    list(list(labels = c("a", "a")), "labels must differ between classes; a is repeated"),
    list(list(col = character()), "col must give colours for the 2 classes"),
    list(list(type = "proportions", max_tissues = 0), "max_tissues must be one whole number"),
    list(list(type = "proportions", level = 2), "level must be one number between 0 and 1"))
  for (cs in cases) expect_error(do.call(plot, c(list(fit), cs[[1]])), cs[[2]])
  # A feature name stands for the group that holds it.
  expect_gt(draws(fit, groups = "w"), 1000)
})

test_that("groups of more than two features and fits without them are refused", {
  d <- model_small_data(n = 200)
  x <- cbind(d$x, w = d$x[, 1] + rnorm(200))
  set.seed(1)
  fit <- zephor(x, d$tissue, 2, groups = list(1:3), verbose = FALSE)
  expect_error(plot(fit), "every feature group of this fit has more than two")
  expect_error(plot(fit, groups = "u:v:w"), "group \"u:v:w\" has more than two features")
})

test_that("type selection needs a fit that chose its number of classes", {
  fit <- plot_fixture()
  expect_error(plot(fit, type = "selection"), "this fit has no selection table")
  if (!exists(".zephor_plot_selection", asNamespace("ZEPHOR"), inherits = FALSE)) {
    fit$selection <- data.frame(n_classes = 1:2)
    expect_error(plot(fit, type = "selection"), "cannot draw the selection")
  } else {
    d <- model_small_data(n = 200)
    set.seed(1)
    chosen <- suppressWarnings(zephor(d$x, d$tissue, 1:3, verbose = FALSE))
    expect_gt(draws(chosen, type = "selection", main = "t"), 1000)
  }
})

test_that("the default groups stop at a page of panels, with a message", {
  set.seed(2)
  x <- matrix(rnorm(3000), 100, 30, dimnames = list(NULL, paste0("f", 1:30)))
  fit <- zephor(x, rep(c("a", "b"), 50), 2, max_outer = 2, verbose = FALSE)
  expect_message(size <- draws(fit), "drawing 24 of the 30 feature groups")
  expect_gt(size, 1000)
})
