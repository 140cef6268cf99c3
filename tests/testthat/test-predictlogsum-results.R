# Results of predictlogsum: agreement with the plain R transcription on random
# inputs, the edge cases that shape its results, and agreement of the three
# routines when each one's results feed the next.

test_that("predictlogsum matches the plain R transcription on random inputs", {
  for (seed in 1:200) {
    args <- rnd_predictlogsum_args(rnd_lookup_input(seed))
    ref_expect_same(do.call(predictlogsum, args), do.call(ref_predictlogsum, args),
                    label = sprintf("predictlogsum, seed %d", seed))
  }
})

# Fixture: rnd_fixture_density (three bins, two feature groups, two
# classes) for five items in two tissues.
score_density <- rnd_fixture_density

predict_case <- function(...) {
  args <- list(tissue_label = c(0, 0, 1, 1, 0), group_label = c(4, 9),
               n_classes = 2L, bin_index = cbind(c(0, 1, 2, 1, 0), c(2, 0, 1, 1, 2)),
               smoothed_density = score_density, a = cbind(c(1.2, 0.7), c(0.4, 2.5)))
  utils::modifyList(args, list(...))
}

predict_call <- function(args) do.call(predictlogsum, args)

test_that("predictlogsum edge cases give the documented results", {
  zero_bin2 <- score_density
  zero_bin2[3, 1, ] <- 0
  zero_one_class <- score_density
  zero_one_class[3, 1, 1] <- 0

  cases <- list(
    "base" = list(
      args = predict_case(),
      check = function(r, x) {
        expect_identical(r$a, x$a)
        expect_equal(r$f[1, ], c(log(0.5) + log(1.5), log(1.1) + log(1.3)),
                     tolerance = 1e-14)
        x1 <- digamma(x$a[, 1]) + r$f[1, ]
        expect_equal(r$p[, 1], exp(x1 - max(x1)) / sum(exp(x1 - max(x1))),
                     tolerance = 1e-12)
        expect_equal(colSums(r$p), rep(1, 5), tolerance = 1e-14)
      }),
    "no items" = list(
      args = predict_case(bin_index = matrix(0, 0, 2), tissue_label = numeric(0)),
      check = function(r, x) {
        expect_identical(dim(r$p), c(2L, 0L))
        expect_identical(dim(r$f), c(0L, 2L))
        expect_identical(dim(r$fs), c(0L, 2L, 2L))
        expect_identical(r$a, x$a)
      }),
    "no feature groups" = list(
      args = predict_case(group_label = numeric(0)),
      check = function(r, x) {
        expect_identical(r$f, matrix(0, 5, 2))
        expect_identical(dim(r$fs), c(5L, 0L, 2L))
        w <- exp(digamma(x$a[, 2]))
        expect_equal(r$p[, 3], w / sum(w), tolerance = 1e-12)
      }),
    "surplus columns and labels" = list(
      args = predict_case(bin_index = cbind(c(0, 1, 2, 1, 0), c(2, 0, 1, 1, 2), -5),
                          tissue_label = c(0, 0, 1, 1, 0, 7, -3)),
      check = function(r, x) expect_identical(r, predict_call(predict_case()))),
    "fractional and negative bin values" = list(
      args = predict_case(bin_index = cbind(c(-0.5, 1, 2, 1, 0), c(2.9, 0, 1, 1, 2))),
      check = function(r, x) {
        expect_identical(r$fs[1, 1, ], score_density[1, 1, ])
        expect_identical(r$fs[1, 2, ], score_density[3, 2, ])
      }),
    "tissue label 1.5" = list(
      args = predict_case(tissue_label = c(0, 0, 1.5, 1, 0)),
      check = function(r, x) expect_identical(r, predict_call(predict_case()))),
    "zero density for one class" = list(
      args = predict_case(smoothed_density = zero_one_class),
      check = function(r, x) {
        expect_identical(r$f[3, 1], -Inf)
        expect_identical(r$p[, 3], c(0, 1))
      }),
    "zero density for every class" = list(
      args = predict_case(smoothed_density = zero_bin2),
      check = function(r, x) {
        expect_true(all(is.nan(r$p[, 3])))
        expect_true(all(is.finite(r$p[, -3])))
      }),
    "one class" = list(
      args = predict_case(n_classes = 1L, smoothed_density = zero_one_class),
      check = function(r, x) {
        expect_true(is.nan(r$p[1, 3]))
        expect_identical(r$p[1, -3], rep(1, 4))
        expect_identical(r$a, x$a)
      }),
    "group label values" = list(
      args = predict_case(group_label = c(-1, 0.5)),
      check = function(r, x) {
        expect_identical(r, predict_call(predict_case()))
        # A single NaN label still makes one group.
        one <- predict_call(predict_case(group_label = NaN))
        expect_identical(one, predict_call(predict_case(group_label = 3)))
        expect_identical(dim(one$fs), c(5L, 1L, 2L))
      })
  )

  for (name in names(cases)) {
    case <- cases[[name]]
    res <- predict_call(case$args)
    ref_expect_same(res, do.call(ref_predictlogsum, case$args), label = name)
    case$check(res, case$args)
  }
})

test_that("the fit, newtissue and predictlogsum agree when chained", {
  for (seed in 1:40) {
    args <- rnd_fit_input(seed)
    args$n_outer <- max(args$n_outer, 1L)
    fit <- do.call(ref_quiet_fit, args)
    what <- sprintf("seed %d", seed)

    new_args <- list(tissue_label = args$tissue_label, group_label = args$group_label,
                     n_classes = args$n_classes, bin_index = args$bin_index,
                     smoothed_density = fit$fs_binned, alpha = fit$alpha, n_iter = 3L)
    nt <- do.call(newtissue, new_args)
    ref_expect_same(nt, do.call(ref_newtissue, new_args),
                    label = paste("newtissue,", what))

    scored <- predictlogsum(args$tissue_label, args$group_label, args$n_classes,
                            args$bin_index, fit$fs_binned, nt$a)
    ref_expect_same(scored[c("p", "f", "fs")], nt[c("p", "f", "fs")],
                    label = paste("predictlogsum,", what))
    expect_identical(scored$a, nt$a)
  }
})
