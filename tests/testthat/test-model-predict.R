# predict() on known and new tissues, against the native routines, and the
# recovery of held-out items.

model_predict_fixture <- function() {
  d <- model_small_data(n = 600, seed = 9)
  fit_rows <- c(1:200, 301:500)             # 200 of tissue a, 200 of b
  set.seed(4)
  fit <- zephor(d$x[fit_rows, ], d$tissue[fit_rows], 2, verbose = FALSE)
  list(d = d, fit = fit, held = setdiff(seq_len(600), fit_rows))
}

test_that("predict on known tissues is predictlogsum with the fitted tissue parameters", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  d <- fx$d
  h <- fx$held
  m <- predict(fit, d$x[h, ], d$tissue[h], type = "membership")
  g <- bin_features(d$x[h, ], grid = fit$grid)
  pl <- predictlogsum(match(d$tissue[h], fit$tissues) - 1, fit$grid$group_label,
                      2L, g$bin_index, fit$native$fs_binned, fit$native$a)
  expect_identical(unname(m), t(pl$p))
  expect_identical(colnames(m), fit$classes)
  cl <- predict(fit, d$x[h, ], d$tissue[h])
  expect_identical(levels(cl), fit$classes)
  expect_identical(as.integer(cl), max.col(m, ties.method = "first"))
  expect_gt(model_accuracy(t(m), d$cls[h]), 0.95)
  pr <- predict(fit, d$x[h, ], d$tissue[h], type = "proportions")
  expect_identical(pr, fit$proportions)
})

test_that("predict on a new tissue is newtissue; mixed calls split by tissue", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  d <- fx$d
  h <- fx$held
  tis <- ifelse(d$tissue[h] == "a", "new1", "new2")
  m <- predict(fit, d$x[h, ], tis, type = "membership", n_iter = 30)
  g <- bin_features(d$x[h, ], grid = fit$grid)
  nt <- newtissue(as.numeric(factor(tis)) - 1, fit$grid$group_label, 2L,
                  g$bin_index, fit$native$fs_binned, fit$native$alpha, 30L)
  expect_identical(unname(m), t(nt$p))
  expect_gt(model_accuracy(t(m), d$cls[h]), 0.95)
  pr <- predict(fit, d$x[h, ], tis, type = "proportions", n_iter = 30)
  expect_equal(unname(pr), unname(t(nt$a) / colSums(nt$a)))
  expect_identical(rownames(pr), c("new1", "new2"))
  # The held-out tissue "a" was fitted with about 25% of class 2 items;
  # newtissue's estimate for the new copy agrees with the truth.
  truth <- as.vector(tapply(d$cls[h] == 2, tis, mean))
  perm <- match_classes(t(m), d$cls[h])
  expect_equal(unname(pr[, perm[["2"]]]), unname(truth), tolerance = 0.1)

  # One known and one new tissue in the same call: each part as above.
  mix <- ifelse(d$tissue[h] == "a", "a", "new2")
  mm <- predict(fit, d$x[h, ], mix, type = "membership", n_iter = 30)
  known <- mix == "a"
  expect_identical(mm[known, ], predict(fit, d$x[h[known], ], "a",
                                         type = "membership"))
  expect_identical(mm[!known, ], predict(fit, d$x[h[!known], ], "new2",
                                          type = "membership", n_iter = 30))
  pm <- predict(fit, d$x[h, ], mix, type = "proportions", n_iter = 30)
  expect_identical(pm["a", ], fit$proportions["a", ])
})

test_that("newdata is binned on the fit's grid; values outside go to the edge bins", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  edge <- vapply(fit$grid$breaks, function(b) c(b[1], b[length(b)]),
                 numeric(2))
  inside <- rbind(edge[1, ] + 1e-9, edge[2, ] - 1e-9)
  outside <- rbind(edge[1, ] - 100, edge[2, ] + 100)
  colnames(inside) <- colnames(outside) <- names(fit$bandwidth)
  expect_identical(predict(fit, outside, "a", type = "membership"),
                   predict(fit, inside, "a", type = "membership"))
  # Columns are matched by name.
  expect_identical(predict(fit, outside[, 2:1], "a", type = "membership"),
                   predict(fit, outside, "a", type = "membership"))
})

test_that("fitted() and predict() without newdata return the fit's own results", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  expect_identical(fitted(fit), fit$memberships)
  expect_identical(fitted(fit, type = "class"), fit$class)
  expect_identical(predict(fit), fit$class)
  expect_identical(predict(fit, type = "proportions"), fit$proportions)
})
