# Bad inputs of zephor() and predict(): each is refused in R, before any
# native call, with a message that names the argument and where it is wrong.

model_error_cases <- function() {
  d <- model_small_data(n = 40)
  x <- d$x
  na_x <- x; na_x[3, 2] <- NA
  inf_x <- x; inf_x[c(5, 7), 1] <- Inf
  df_x <- data.frame(u = x[, 1], w = letters[1:2])
  p_ok <- cbind(rep(0.5, 40), 0.5) + cbind(rep(c(0.2, -0.2), 20), rep(c(-0.2, 0.2), 20))
  p_neg <- p_ok; p_neg[4, ] <- c(1.2, -0.2)
  p_sum <- p_ok; p_sum[c(2, 9), 1] <- 0.9
  p_same <- matrix(c(0.3, 0.7), 40, 2, byrow = TRUE)
  lvl <- factor(d$tissue, levels = c("a", "b", "zz"))
  list(
    list(list(x = "a"), "x must be a numeric matrix or data frame"),
    list(list(x = df_x), "x must be numeric; column(s) w are not"),
    list(list(x = x[0, ]), "x has no rows"),
    list(list(x = na_x), "x has NA, NaN or infinite values in row(s) 3 and column(s) v"),
    list(list(x = inf_x), "row(s) 5, 7 and column(s) u"),
    list(list(tissue = d$tissue[-1]), "tissue must have one label per row of x (40), got 39"),
    list(list(tissue = replace(d$tissue, 6, NA)), "tissue has NA in row(s) 6"),
    list(list(tissue = lvl), "tissue has level(s) without items: zz"),
    list(list(n_classes = 0), "n_classes must be one whole number between 1 and 40"),
    list(list(n_classes = 41), "n_classes must be one whole number between 1 and 40"),
    list(list(n_classes = 2.5), "n_classes must be one whole number"),
    list(list(n_classes = c(2, 2)), "n_classes must not repeat a count"),
    list(list(groups = list(1)), "column(s) 2 are in none"),
    list(list(groups = list(1, 1:2)), "column(s) 1 of x are in more than one group"),
    list(list(groups = list("u", "q")), "groups[[2]] names column(s) not in x: q"),
    list(list(bins = 0), "bins must be whole numbers >= 1"),
    list(list(bins = c(10, 10, 10)), "one per feature (2) or one per group (2)"),
    list(list(bandwidth = -1), "bandwidth must be NULL, \"cv\", or positive finite"),
    list(list(bandwidth = c(1, NA)), "bandwidth must be NULL"),
    list(list(bandwidth = "silverman"), "bandwidth must be NULL"),
    list(list(init = "kmeanz"), "init must be \"gmm\", \"kmeans\", \"random\""),
    list(list(init = rep(1:2, 10)), "one class label per item (40)"),
    list(list(init = rep(1, 40)), "init gives every item the same class, so every item has the same memberships, a symmetric fixed point"),
    list(list(init = replace(rep(1:2, 20), 8, NA)), "init has NA label(s) in row(s) 8"),
    list(list(init = rep(1:3, length.out = 40)), "init has 3 distinct labels but n_classes is 2"),
    list(list(init = t(p_ok)), "items x classes (40 x 2), got 2 x 40; transpose it"),
    list(list(init = p_neg), "init has negative memberships in row(s) 4"),
    list(list(init = p_sum), "row(s) 2, 9 do not"),
    list(list(init = p_same), "init: every item has the same memberships, a symmetric fixed point of the updates"),
    list(list(init = p_ok, n_starts = 2), "n_starts > 1 needs init = \"gmm\", \"kmeans\" or \"random\""),
    list(list(x = x[rep(1:3, length.out = 40), ], n_classes = 4,
              init = "kmeans"),
         "init = \"kmeans\" failed with 4 classes ("),
    list(list(n_inner = 0), "n_inner must be one whole number >= 1"),
    list(list(max_outer = 0), "max_outer must be one whole number >= 1"),
    list(list(tol = -1), "tol must be one finite number >= 0"),
    list(list(tol = NA_real_), "tol must be one finite number >= 0"),
    list(list(n_starts = 0), "n_starts must be one whole number >= 1"),
    list(list(verbose = NA), "verbose must be TRUE or FALSE"),
    list(list(accelerate = "yes"), "accelerate must be TRUE or FALSE"))
}

test_that("every bad argument of zephor() is refused with a message naming it", {
  d <- model_small_data(n = 40)
  base <- list(x = d$x, tissue = d$tissue, n_classes = 2, verbose = FALSE)
  for (case in model_error_cases()) {
    args <- utils::modifyList(base, case[[1]], keep.null = TRUE)
    err <- tryCatch(do.call(zephor, args), error = function(e) e)
    expect_s3_class(err, "error")
    expect_false(inherits(err, "C++Error"))
    expect_true(grepl(case[[2]], conditionMessage(err), fixed = TRUE),
                info = sprintf("%s: got \"%s\"", names(case[[1]]),
                               conditionMessage(err)))
  }
})

test_that("bad arguments of predict() are refused with a message naming them", {
  d <- model_small_data(n = 60)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  na_x <- d$x; na_x[2, 1] <- NaN
  cases <- list(
    list(list(newdata = d$x[, 1, drop = FALSE], tissue = d$tissue),
         "newdata must have the 2 feature columns of the fit, got 1"),
    list(list(newdata = cbind(a = d$x[, 1], b = d$x[, 2]), tissue = d$tissue),
         "newdata's columns must be the fit's features (u, v); missing: u, v"),
    list(list(newdata = na_x, tissue = d$tissue),
         "newdata has NA, NaN or infinite values in row(s) 2 and column(s) u"),
    list(list(newdata = d$x), "tissue must be given"),
    list(list(newdata = d$x, tissue = d$tissue[1:3]),
         "tissue must have one label per row of newdata (60), got 3"),
    list(list(newdata = d$x, tissue = d$tissue, n_iter = 0),
         "n_iter must be one whole number >= 1"),
    list(list(newdata = d$x, tissue = d$tissue, type = "prob"),
         "'arg' should be one of"))
  for (case in cases) {
    err <- tryCatch(do.call(predict, c(list(fit), case[[1]])),
                    error = function(e) e)
    expect_s3_class(err, "error")
    expect_true(grepl(case[[2]], conditionMessage(err), fixed = TRUE),
                info = conditionMessage(err))
  }
})
