# What the routines write to R's console: the fit's progress dots and line
# end on standard output, the library's "error:" lines on the error console,
# and nothing else.

fit_console <- function(...) {
  err_console(do.call(ebmme_cpp_binned, err_with(err_fit_args(), list(...))))
}

test_that("the fit prints one dot per outer iteration and a line end", {
  for (n in c(0L, 1L, 3L)) {
    run <- fit_console(n_outer = n, n_inner = 2L)
    expect_null(run$condition)
    expect_identical(run$out, paste0(strrep(".", n), "\n"), label = sprintf("n_outer = %d", n))
    expect_identical(run$err, "")
  }
  # No inner updates or no feature groups change nothing on the console.
  expect_identical(fit_console(n_outer = 2L, n_inner = 0L, group_label = numeric())$out, "..\n")
})

test_that("conversion and count failures print nothing at all", {
  cases <- list(list(item_data = data.frame(x = 1:3)), list(n_classes = "3"),
                list(group_label = NULL), list(n_outer = -1L), list(n_classes = NA),
                list(p = matrix("a", 2, 3)))
  for (change in cases) {
    run <- do.call(fit_console, change)
    expect_false(is.null(run$condition), label = names(change))
    expect_identical(c(run$out, run$err), c("", ""), label = names(change))
  }
  run <- err_console(do.call(newtissue, err_with(err_newtissue_args(),
                                                 list(smoothed_density = matrix(1)))))
  expect_identical(c(run$out, run$err), c("", ""))
  run <- err_console(do.call(predictlogsum, err_with(err_predict_args(), list(n_classes = -1L))))
  expect_identical(c(run$out, run$err), c("", ""))
})

test_that("a failing fit keeps the dots printed so far and shows the library's error line", {
  cases <- list(
    # In the first density stage: one dot, no line end.
    list(list(bin_index = matrix(c(0, 1, 7, 2, 1, 0), 3, 2)), ".", err_msg$mat_op),
    list(list(bin_coords = matrix(0, 2, 2)), ".", "Mat::row(): index out of bounds"),
    list(list(kernel_precision = matrix(1)), ".", "Mat::elem(): index out of bounds"),
    list(list(n_bins = .Machine$integer.max), ".", err_msg$cube_too_large),
    # In the first membership update, with more outer iterations to come.
    list(list(tissue_label = c(1, 2, 1), n_outer = 3L), ".", err_msg$mat_op),
    # Before the first dot.
    list(list(tissue_label = c(0, NaN, 0)), "", err_msg$unique_nan),
    list(list(n_outer = .Machine$integer.max), "", err_msg$cube_too_large))
  for (case in cases) {
    run <- do.call(fit_console, case[[1]])
    expect_identical(conditionMessage(run$condition), case[[3]])
    expect_identical(run$out, case[[2]], label = case[[3]])
    expect_identical(run$err, paste0("\nerror: ", case[[3]], "\n"), label = case[[3]])
  }
  # A negative bin count is found in the first outer iteration.
  run <- fit_console(n_bins = -1L, n_outer = 2L)
  expect_identical(conditionMessage(run$condition), err_negative("n_bins", "-1"))
  expect_identical(run$out, ".")
})

test_that("the error line comes before R's report of the error", {
  args <- err_with(err_fit_args(), list(bin_index = matrix(c(0, 1, 7, 2, 1, 0), 3, 2)))
  run <- err_console(try(do.call(ebmme_cpp_binned, args), silent = FALSE))
  expect_identical(run$out, ".")
  expect_match(run$err, paste0("(?s)^\nerror: Mat::operator\\(\\): index out of bounds\n",
                               "Error in .*Mat::operator\\(\\): index out of bounds\n$"),
               perl = TRUE)
})

test_that("newtissue and predictlogsum print nothing on success and only the error line on failure", {
  run <- err_console(do.call(newtissue, err_newtissue_args()))
  expect_null(run$condition)
  expect_identical(c(run$out, run$err), c("", ""))
  run <- err_console(do.call(predictlogsum, err_predict_args()))
  expect_null(run$condition)
  expect_identical(c(run$out, run$err), c("", ""))

  run <- err_console(do.call(newtissue, err_with(err_newtissue_args(),
                                                 list(bin_index = matrix(9, 3, 2)))))
  expect_identical(c(run$out, run$err), c("", "\nerror: Cube::operator(): index out of bounds\n"))
  run <- err_console(do.call(newtissue, err_with(err_newtissue_args(), list(n_classes = 0L))))
  expect_identical(c(run$out, run$err), c("", "\nerror: max(): object has no elements\n"))
  run <- err_console(do.call(predictlogsum, err_with(err_predict_args(),
                                                     list(tissue_label = c(0, 1, 5)))))
  expect_identical(c(run$out, run$err), c("", "\nerror: Mat::operator(): index out of bounds\n"))
  run <- err_console(do.call(predictlogsum, err_with(err_predict_args(),
                                                     list(group_label = c(NaN, 1)))))
  expect_identical(c(run$out, run$err), c("", "\nerror: unique(): detected NaN\n"))
})
