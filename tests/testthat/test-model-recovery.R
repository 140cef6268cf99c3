# With default settings zephor() recovers the classes as well as the demo's
# hand-tuned path on the demo's data, and at least as well as k-means on
# iris.

test_that("defaults on the demo's data are within two points of the hand-tuned path", {
  d <- model_demo_data()
  hand <- model_demo_handtuned(d)
  set.seed(20240501)
  fit <- zephor(d$x[d$train, ], d$tissue[d$train], 4, groups = d$groups,
                verbose = FALSE)
  expect_true(fit$converged)
  acc <- model_accuracy(t(fit$memberships), d$cls[d$train])
  expect_gt(acc, hand$train - 0.02)
  # A few held-out items lie beyond the fit's grid, which predict() warns of.
  held <- suppressWarnings(predict(fit, d$x[!d$train, ], d$tissue[!d$train],
                                   type = "membership", new_tissues = TRUE))
  acc_held <- model_accuracy(t(held), d$cls[!d$train])
  expect_gt(acc_held, hand$heldout - 0.02)
  # The held-out tissue's proportions from newtissue are close to its sample.
  prop <- suppressWarnings(predict(fit, d$x[!d$train, ], d$tissue[!d$train],
                                   type = "proportions", new_tissues = TRUE))
  perm <- match_classes(t(held), d$cls[!d$train])
  sample_prop <- prop.table(table(factor(d$cls[!d$train], names(perm))))
  expect_lt(max(abs(prop["T4", perm] - sample_prop)), 0.03)
})

test_that("on iris (three pseudo-samples) defaults do at least as well as k-means", {
  d <- model_iris_data()
  set.seed(1)
  fit <- zephor(d$x, d$tissue, 3, verbose = FALSE)
  expect_true(fit$converged)
  acc <- model_accuracy(t(fit$memberships), d$truth)
  set.seed(1)
  km_raw <- kmeans(d$x, 3, nstart = 10)$cluster
  km_std <- kmeans(scale(d$x), 3, nstart = 10)$cluster
  base <- vapply(list(km_raw, km_std), function(cl)
    model_accuracy(t(outer(cl, 1:3, "==") + 0), d$truth), numeric(1))
  expect_gte(acc, max(base))
  expect_gt(acc, 0.85)
})
