# predict() on known and new tissues, against the native routines, and the
# recovery of held-out items.

model_predict_fixture <- function() {
  d <- model_small_data(n = 600, seed = 9)
  fit_rows <- c(1:200, 301:500)             # 200 of tissue a, 200 of b
  set.seed(4)
  # On the features, so that the native routines can be called on the
  # fit's grid directly (rotated fits: test-model-rotate.R).
  fit <- zephor(d$x[fit_rows, ], d$tissue[fit_rows], 2, rotate = FALSE,
                verbose = FALSE)
  # Held-out items within the fit's grid (those beyond it warn; see below).
  held <- setdiff(seq_len(600), fit_rows)
  br <- fit$grid$breaks
  for (f in 1:2)
    held <- held[d$x[held, f] >= br[[f]][1] &
                   d$x[held, f] <= br[[f]][length(br[[f]])]]
  list(d = d, fit = fit, held = held)
}

test_that("predict on known tissues is predictlogsum with the fitted tissue parameters", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  d <- fx$d
  h <- fx$held
  m <- predict(fit, d$x[h, ], d$tissue[h], type = "membership")
  g <- bin_features(d$x[h, ], grid = fit$grid)
  pl <- predictlogsum(match(d$tissue[h], fit$tissues) - 1, fit$grid$group_label,
                      2L, g$bin_index, fit$bin_densities, t(fit$dirichlet))
  expect_identical(unname(m), t(pl$p))
  expect_identical(colnames(m), fit$classes)
  expect_null(attr(m, "outside"))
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
  m <- predict(fit, d$x[h, ], tis, type = "membership", n_iter = 30,
               new_tissues = TRUE)
  g <- bin_features(d$x[h, ], grid = fit$grid)
  nt <- newtissue(as.numeric(factor(tis)) - 1, fit$grid$group_label, 2L,
                  g$bin_index, fit$bin_densities, fit$alpha, 30L)
  expect_identical(unname(m), t(nt$p))
  expect_gt(model_accuracy(t(m), d$cls[h]), 0.95)
  pr <- predict(fit, d$x[h, ], tis, type = "proportions", n_iter = 30,
                new_tissues = TRUE)
  expect_equal(unname(pr), unname(t(nt$a) / colSums(nt$a)))
  expect_identical(rownames(pr), c("new1", "new2"))
  # The held-out tissue "a" was fitted with about 25% of class 2 items;
  # newtissue's estimate for the new copy agrees with the truth.
  truth <- as.vector(tapply(d$cls[h] == 2, tis, mean))
  perm <- match_classes(t(m), d$cls[h])
  expect_equal(unname(pr[, perm[["2"]]]), unname(truth), tolerance = 0.1)

  # One known and one new tissue in the same call: each part as above.
  mix <- ifelse(d$tissue[h] == "a", "a", "new2")
  mm <- predict(fit, d$x[h, ], mix, type = "membership", n_iter = 30,
                new_tissues = TRUE)
  known <- mix == "a"
  expect_identical(mm[known, ], predict(fit, d$x[h[known], ], "a",
                                         type = "membership"))
  expect_identical(mm[!known, ], predict(fit, d$x[h[!known], ], "new2",
                                          type = "membership", n_iter = 30,
                                          new_tissues = TRUE))
  pm <- predict(fit, d$x[h, ], mix, type = "proportions", n_iter = 30,
                new_tissues = TRUE)
  expect_identical(pm["a", ], fit$proportions["a", ])
})

test_that("chunked scoring has the bits of one call", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  d <- fx$d
  h <- fx$held
  mix <- ifelse(d$tissue[h] == "a", "a", "new")
  whole <- list(m = predict(fit, d$x[h, ], d$tissue[h], type = "membership"),
                c = predict(fit, d$x[h, ], d$tissue[h]),
                x = predict(fit, d$x[h, ], mix, type = "membership",
                            new_tissues = TRUE))
  # Items of both tissues interleaved, so that chunks mix tissues too.
  g <- bin_features(d$x[h, ], grid = fit$grid)
  pl <- predictlogsum(match(d$tissue[h], fit$tissues) - 1, fit$grid$group_label,
                      2L, g$bin_index, fit$bin_densities, t(fit$dirichlet))
  expect_identical(unname(whole$m), t(pl$p))
  old <- options(ZEPHOR.predict_chunk = NULL)
  on.exit(options(old))
  for (chunk in c(1, 7, 199, 200, 201)) {
    options(ZEPHOR.predict_chunk = chunk)
    expect_identical(predict(fit, d$x[h, ], d$tissue[h], type = "membership"),
                     whole$m, label = sprintf("chunks of %d", chunk))
    expect_identical(predict(fit, d$x[h, ], d$tissue[h]), whole$c)
    expect_identical(predict(fit, d$x[h, ], mix, type = "membership",
                             new_tissues = TRUE), whole$x)
  }
  # A group of two features, items beyond the grid on both axes: the bins
  # are those of bin_features(), the memberships those of one call.
  set.seed(5)
  tr <- c(1:150, 301:450)
  pair <- zephor(d$x[tr, ], d$tissue[tr], 2, groups = list(1:2),
                 verbose = FALSE)
  xo <- d$x[h, ] * 1.5
  g <- bin_features(xo, grid = pair$grid)
  pl <- predictlogsum(match(d$tissue[h], pair$tissues) - 1,
                      pair$grid$group_label, 2L, g$bin_index,
                      pair$bin_densities, t(pair$dirichlet))
  options(ZEPHOR.predict_chunk = 13)
  m <- suppressWarnings(predict(pair, xo, d$tissue[h], type = "membership"))
  attr(m, "outside") <- NULL
  expect_identical(unname(m), t(pl$p))
})

test_that("newdata beyond the grid warns, is flagged, and keeps defined memberships", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  br <- fit$grid$breaks
  lo <- vapply(br, function(b) b[1], 0)
  hi <- vapply(br, function(b) b[length(b)], 0)
  mid <- (lo + hi) / 2
  inside <- rbind(mid, lo, hi, c(hi[1], lo[2]), mid)
  far <- rbind(mid, c(hi[1] + 1e300, mid[2]), c(mid[1], lo[2] - 3),
               c(lo[1] - 1e-9, hi[2] + 1e-9), mid)
  near <- rbind(mid, c(hi[1], mid[2]), c(mid[1], lo[2]), c(lo[1], hi[2]), mid)
  dimnames(inside) <- dimnames(far) <- dimnames(near) <-
    list(paste0("r", 1:5), names(fit$bandwidth))
  flag <- setNames(c(FALSE, TRUE, TRUE, TRUE, FALSE), paste0("r", 1:5))
  msg <- "3 of 5 item(s) of newdata lie outside the fit's grid (items per feature: u 2, v 2)"
  cases <- list(
    list(tissue = "a", type = "membership", new = FALSE),
    list(tissue = "a", type = "class", new = FALSE),
    list(tissue = "a", type = "proportions", new = FALSE),
    list(tissue = "z", type = "membership", new = TRUE),
    list(tissue = c("a", "z", "a", "z", "z"), type = "proportions", new = TRUE))
  for (cs in cases) {
    call <- function(x) predict(fit, x, cs$tissue, type = cs$type,
                                new_tissues = cs$new)
    expect_silent(ref <- call(inside))
    expect_null(attr(ref, "outside"))
    res <- NULL
    expect_warning(res <- call(far), msg, fixed = TRUE)
    expect_identical(attr(res, "outside"), flag, label = cs$type)
    # Beyond the grid an item has the memberships of the grid's edge: the
    # kernel's decay there is the same for every class.
    edge <- suppressWarnings(call(near))
    attr(res, "outside") <- NULL
    expect_equal(res, edge, label = paste(cs$type, cs$tissue[1]))
    if (cs$type == "membership") {
      expect_false(anyNA(res))
      expect_equal(unname(rowSums(res)), rep(1, 5))
    }
  }
  # Columns are matched by name, also for items outside.
  expect_identical(suppressWarnings(predict(fit, far[, 2:1], "a")),
                   suppressWarnings(predict(fit, far, "a")))
})

test_that("tissue names the fit does not know are refused unless new tissues are meant", {
  d <- model_small_data(n = 120)
  set.seed(3)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  tis12 <- sprintf("t%02d", rep(1:12, 10))
  set.seed(3)
  fit12 <- zephor(d$x, tis12, 2, verbose = FALSE)
  cases <- list(
    list(fit, "A", paste("tissue has label(s) that are not tissues of the fit:",
                         "A (did you mean a?); the fit's tissues are a, b. To",
                         "score them as new tissues, call predict() with",
                         "new_tissues = TRUE")),
    list(fit, c(rep("a", 60), rep("S1", 30), rep("X9", 30)),
         "not tissues of the fit: S1, X9; the fit's tissues are a, b."),
    list(fit12, "t1", paste("t1; the fit's tissues are t01, t02, t03, t04,",
                            "t05, t06, t07, t08, t09, t10, ... (12 in all)")))
  for (cs in cases) {
    err <- tryCatch(predict(cs[[1]], d$x, cs[[2]]), error = function(e) e)
    expect_s3_class(err, "error")
    expect_true(grepl(cs[[3]], conditionMessage(err), fixed = TRUE),
                info = conditionMessage(err))
  }
  expect_error(predict(fit, d$x, "a", new_tissues = NA),
               "new_tissues must be TRUE or FALSE")
  # Asked for, the same labels are new tissues; known labels stay known.
  pr <- predict(fit, d$x, c(rep("a", 60), rep("S1", 60)),
                type = "proportions", new_tissues = TRUE)
  expect_setequal(rownames(pr), c("a", "S1"))
  expect_identical(pr["a", ], fit$proportions["a", ])
  expect_equal(sum(pr["S1", ]), 1)
})

test_that("column names: empty or duplicated ones are refused, unnamed newdata is by position", {
  d <- model_small_data(n = 60)
  x3 <- cbind(d$x, w = d$x[, 1] + 1)
  bad <- list(
    list(c("u", "u", "w"), "x has duplicated column name(s): \"u\"; every feature needs its own name"),
    list(c("u", "", "w"), "x has empty column name(s) at column(s) 2; name every column, or none"),
    list(c("u", NA, "w"), "x has empty column name(s) at column(s) 2"))
  for (cs in bad) {
    x <- x3
    colnames(x) <- cs[[1]]
    expect_error(zephor(x, d$tissue, 2, verbose = FALSE), cs[[2]],
                 fixed = TRUE)
    df <- as.data.frame(x3)
    names(df) <- cs[[1]]
    expect_error(zephor(df, d$tissue, 2, verbose = FALSE), cs[[2]],
                 fixed = TRUE)
  }
  set.seed(1)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  nd <- d$x
  colnames(nd) <- c("u", "u")
  expect_error(predict(fit, nd, "a"), "newdata has duplicated column name(s)",
               fixed = TRUE)
  m <- predict(fit, d$x, "a", type = "membership")
  expect_identical(predict(fit, unname(d$x), "a", type = "membership"), m)
  expect_identical(predict(fit, as.data.frame(d$x[, 2:1]), "a",
                           type = "membership"), m)
})

test_that("the fit holds one items x classes matrix and predicts after saveRDS/readRDS", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  d <- fx$d
  h <- fx$held
  n <- fit$n_items
  K <- length(fit$classes)
  expect_null(fit$native)
  # Every numeric element of at least items x classes entries, at any depth.
  big <- character(0)
  walk <- function(v, path) {
    if (is.list(v)) {
      for (nm in names(v)) walk(v[[nm]], paste0(path, "$", nm))
    } else if (is.numeric(v) && length(v) >= n * K) {
      big <<- c(big, path)
    }
  }
  walk(unclass(fit), "fit")
  # The grid keeps the bins of the fitted items (items x groups).
  expect_identical(big, c("fit$memberships", "fit$grid$bin_index"))
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(fit, f)
  back <- readRDS(f)
  mix <- ifelse(d$tissue[h] == "a", "a", "new")
  for (type in c("class", "membership", "proportions"))
    expect_identical(predict(back, d$x[h, ], mix, type = type,
                             new_tissues = TRUE),
                     predict(fit, d$x[h, ], mix, type = type,
                             new_tissues = TRUE))
})

test_that("fitted() and predict() without newdata return the fit's own results", {
  fx <- model_predict_fixture()
  fit <- fx$fit
  expect_identical(fitted(fit), fit$memberships)
  expect_identical(fitted(fit, type = "class"), fit$class)
  expect_identical(predict(fit), fit$class)
  expect_identical(predict(fit, type = "proportions"), fit$proportions)
})
