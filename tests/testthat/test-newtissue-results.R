# Results of newtissue: agreement with the plain R transcription on random
# inputs, and the edge cases that shape its results.

test_that("newtissue matches the plain R transcription on random inputs", {
  for (seed in 1:200) {
    args <- rnd_newtissue_args(rnd_lookup_input(seed))
    ref_expect_same(do.call(newtissue, args), do.call(ref_newtissue, args),
                    label = sprintf("newtissue, seed %d", seed))
  }
})

# Fixture: rnd_fixture_density (three bins, two feature groups, two
# classes) for five items in two tissues.
lookup_density <- rnd_fixture_density

newtissue_case <- function(...) {
  args <- list(tissue_label = c(0, 0, 1, 1, 0), group_label = c(4, 9),
               n_classes = 2L, bin_index = cbind(c(0, 1, 2, 1, 0), c(2, 0, 1, 1, 2)),
               smoothed_density = lookup_density, alpha = c(0.8, 1.6), n_iter = 3L)
  utils::modifyList(args, list(...))
}

newtissue_call <- function(args) do.call(newtissue, args)

softmax_of <- function(x) exp(x - max(x)) / sum(exp(x - max(x)))

test_that("newtissue edge cases give the documented results", {
  zero_bin2 <- lookup_density
  zero_bin2[3, 1, ] <- 0
  zero_one_class <- lookup_density
  zero_one_class[3, 1, 1] <- 0

  cases <- list(
    "no iterations" = list(
      args = newtissue_case(n_iter = 0L),
      check = function(r, x) {
        expect_identical(r$p, matrix(0, 2, 5))
        expect_identical(r$a, matrix(0, 2, 2))
        expect_identical(r$fs[2, , 2], c(0.4, 0.7))
        expect_equal(r$f[1, ], c(log(0.5) + log(1.5), log(1.1) + log(1.3)),
                     tolerance = 1e-14)
      }),
    "negative iteration count" = list(
      args = newtissue_case(n_iter = -4L),
      check = function(r, x) {
        expect_identical(r, newtissue_call(newtissue_case(n_iter = 0L)))
      }),
    "NA iteration count" = list(
      args = newtissue_case(n_iter = NA_integer_),
      check = function(r, x) {
        expect_identical(r, newtissue_call(newtissue_case(n_iter = 0L)))
      }),
    "one iteration" = list(
      args = newtissue_case(n_iter = 1L),
      check = function(r, x) {
        expect_identical(r$a, matrix(x$alpha, 2, 2))
        for (i in 1:5)
          expect_equal(r$p[, i], softmax_of(digamma(x$alpha) + r$f[i, ]),
                       tolerance = 1e-12)
      }),
    "no items" = list(
      args = newtissue_case(bin_index = matrix(0, 0, 2), tissue_label = c(0, 1)),
      check = function(r, x) {
        expect_identical(dim(r$p), c(2L, 0L))
        expect_identical(dim(r$f), c(0L, 2L))
        expect_identical(dim(r$fs), c(0L, 2L, 2L))
        expect_identical(r$a, matrix(x$alpha, 2, 2))
      }),
    "no feature groups" = list(
      args = newtissue_case(group_label = numeric(0)),
      check = function(r, x) {
        expect_identical(r$f, matrix(0, 5, 2))
        expect_identical(dim(r$fs), c(5L, 0L, 2L))
      }),
    "no classes, no iterations" = list(
      args = newtissue_case(n_classes = 0L, n_iter = 0L),
      check = function(r, x) {
        expect_identical(dim(r$p), c(0L, 5L))
        expect_identical(dim(r$f), c(5L, 0L))
        expect_identical(dim(r$fs), c(5L, 2L, 0L))
        expect_identical(dim(r$a), c(0L, 2L))
      }),
    "one class" = list(
      args = newtissue_case(n_classes = 1L, smoothed_density = zero_one_class),
      check = function(r, x) {
        expect_true(is.nan(r$p[1, 3]))
        expect_identical(r$p[1, -3], rep(1, 4))
      }),
    "fractional and negative bin values" = list(
      args = newtissue_case(bin_index = cbind(c(-0.5, 1, 2, 1, 0), c(2.9, 0, 1, 1, 2))),
      check = function(r, x) {
        expect_identical(r$fs[1, 1, ], lookup_density[1, 1, ])
        expect_identical(r$fs[1, 2, ], lookup_density[3, 2, ])
      }),
    "tissue label 1.5" = list(
      args = newtissue_case(tissue_label = c(0, 0, 1.5, 1, 0), n_iter = 2L),
      check = function(r, x) {
        # Counted in no tissue, yet scored with the parameters of tissue 1.
        first <- newtissue_call(utils::modifyList(x, list(n_iter = 1L)))
        expect_equal(r$a[, 2], x$alpha + first$p[, 4], tolerance = 1e-12)
        expect_identical(r$a[, 3], x$alpha)
        expect_equal(r$p[, 3], softmax_of(digamma(r$a[, 2]) + r$f[3, ]),
                     tolerance = 1e-12)
      }),
    "an item no class can explain" = list(
      args = newtissue_case(smoothed_density = zero_bin2),
      check = function(r, x) {
        # Item 3 shares tissue 1 with item 4, which stays unaffected.
        expect_identical(r$f[3, ], c(-Inf, -Inf))
        expect_true(all(is.nan(r$p[, 3])))
        expect_true(all(is.finite(r$p[, -3])))
        expect_true(all(is.finite(r$a)))
        before <- newtissue_call(utils::modifyList(x, list(n_iter = 2L)))
        expect_equal(r$a[, 2], x$alpha + before$p[, 4], tolerance = 1e-12)
        without <- newtissue_call(newtissue_case(tissue_label = c(0, 0, 1, 0),
                                                 bin_index = x$bin_index[-3, ],
                                                 smoothed_density = zero_bin2))
        ref_expect_same(list(p = r$p[, -3], a = r$a), without[c("p", "a")])
      }),
    "tissue labels beyond the items" = list(
      args = newtissue_case(tissue_label = c(0, 0, 1, 1, 0, 2, 3)),
      check = function(r, x) {
        base <- newtissue_call(newtissue_case())
        expect_identical(r[c("p", "f", "fs")], base[c("p", "f", "fs")])
        expect_identical(r$a[, 1:2], base$a)
        expect_identical(r$a[, 3:4], matrix(x$alpha, 2, 2))
      }),
    "group label values" = list(
      args = newtissue_case(group_label = c(-1, 0.5)),
      check = function(r, x) {
        expect_identical(r, newtissue_call(newtissue_case()))
        expect_identical(r, newtissue_call(newtissue_case(group_label = c(9, 4, 9))))
      })
  )

  for (name in names(cases)) {
    case <- cases[[name]]
    res <- newtissue_call(case$args)
    ref_expect_same(res, do.call(ref_newtissue, case$args), label = name)
    case$check(res, case$args)
  }
})
