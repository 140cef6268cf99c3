# What R sees of the native library: the registered routines, symbol lookup
# with dynamic lookup switched off, and the error conditions the routines
# raise.

test_that("the three routines and the model loop are registered, for .Call only", {
  routines <- getDLLRegisteredRoutines("ZEPHOR")
  n_args <- lapply(routines, function(kind) vapply(kind, `[[`, 0L, "numParameters"))
  expect_identical(n_args$.Call, c(ZEPHOR_ebmme_cpp_binned = 12L,
                                   ZEPHOR_newtissue = 7L,
                                   ZEPHOR_predictlogsum = 6L,
                                   ZEPHOR_fit_model = 17L,
                                   ZEPHOR_bin_items = 3L,
                                   ZEPHOR_column_ranges = 1L,
                                   ZEPHOR_accumulate = 3L,
                                   ZEPHOR_density_start = 6L,
                                   ZEPHOR_smoother = 4L,
                                   ZEPHOR_densities = 3L,
                                   ZEPHOR_update = 10L,
                                   ZEPHOR_standardise = 3L,
                                   ZEPHOR_bin_standardised = 5L,
                                   ZEPHOR_mixture_em = 8L,
                                   ZEPHOR_mixture_start = 8L,
                                   ZEPHOR_memberships = 1L,
                                   ZEPHOR_smoother_shares = 5L,
                                   ZEPHOR_rotate = 5L,
                                   ZEPHOR_order_stats = 2L,
                                   ZEPHOR_result = 3L,
                                   ZEPHOR_result_into = 4L,
                                   ZEPHOR_free_work = 1L,
                                   ZEPHOR_tissue_codes = 1L,
                                   ZEPHOR_string_codes = 1L,
                                   ZEPHOR_item_classes = 2L,
                                   ZEPHOR_kmeans = 4L,
                                   ZEPHOR_mixture_trials = 13L,
                                   ZEPHOR_unique_rows = 1L,
                                   ZEPHOR_rows = 2L,
                                   ZEPHOR_class_memberships = 2L,
                                   ZEPHOR_sample_rows = 2L,
                                   ZEPHOR_ranges_and_rows = 2L,
                                   ZEPHOR_column_sds = 1L,
                                   ZEPHOR_tissue_labels = 1L,
                                   ZEPHOR_covariances = 2L,
                                   ZEPHOR_class_residuals = 2L,
                                   ZEPHOR_class_correlations = 2L,
                                   ZEPHOR_recode = 2L,
                                   ZEPHOR_shard_workspace = 9L,
                                   ZEPHOR_shard_accumulate = 1L,
                                   ZEPHOR_shard_update = 3L,
                                   ZEPHOR_shard_memberships = 1L,
                                   ZEPHOR_shard_tally = 1L,
                                   ZEPHOR_shard_shares = 4L,
                                   ZEPHOR_rotated_ranges = 5L,
                                   ZEPHOR_bin_rotated = 9L))
  expect_length(n_args$.C, 0L)
  expect_length(n_args$.Fortran, 0L)
  expect_length(n_args$.External, 0L)
  expect_false(getLoadedDLLs()[["ZEPHOR"]][["dynamicLookup"]])
})

test_that("exported but unregistered names are not reachable from R", {
  unregistered <- c("passcube", "ebmme_cpp_binned", "newtissue", "predictlogsum",
                    "digamma_vec", "lgamma")
  for (name in unregistered) {
    expect_error(.Call(name, 1, PACKAGE = "ZEPHOR"),
                 sprintf("\"%s\" not available for .Call() for package \"ZEPHOR\"", name),
                 fixed = TRUE)
    expect_false(is.loaded(name, PACKAGE = "ZEPHOR"), label = name)
  }
  # Without naming the package the lookup fails the same way.
  expect_error(.Call("passcube", array(0, c(1, 1, 1))),
               "C symbol name \"passcube\" not in load table", fixed = TRUE)
  # The registered names resolve by string too.
  args <- err_predict_args()
  expect_identical(
    do.call(.Call, c(list("ZEPHOR_predictlogsum"), unname(args), PACKAGE = "ZEPHOR")),
    do.call(predictlogsum, args))
})

test_that("R refuses a .Call with the wrong number of arguments", {
  routines <- list(ZEPHOR:::ZEPHOR_ebmme_cpp_binned, ZEPHOR:::ZEPHOR_newtissue,
                   ZEPHOR:::ZEPHOR_predictlogsum)
  expected <- c(12L, 7L, 6L)
  for (k in seq_along(routines)) {
    for (n in c(0L, expected[k] - 1L, expected[k] + 1L)) {
      # Arguments that would fail the first conversion show that the body
      # never ran: R's own message comes instead.
      run <- err_console(do.call(.Call, c(list(routines[[k]]), rep(list(NULL), n))))
      expect_s3_class(run$condition, "simpleError")
      expect_match(conditionMessage(run$condition),
                   sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                           n, expected[k], routines[[k]]$name), fixed = TRUE)
      expect_identical(c(run$out, run$err), c("", ""))
    }
  }
})

test_that("errors are conditions of the exception's type with the wrapper's call", {
  cases <- list(
    list(quote(newtissue(NULL, 1, 1L, data.frame(x = 1), NULL, 1, 1L)),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(predictlogsum(0, 0, "2", matrix(0), array(1, c(1, 1, 1)), matrix(1))),
         "Rcpp::not_compatible", err_incompatible("character", "integer")),
    list(quote(newtissue(0, 0, 1L, matrix(0), matrix(1), 1, 1L)),
         "Rcpp::exception", err_msg$cube),
    list(quote(newtissue(0, 0, 1L, matrix(5), array(1, c(1, 1, 1)), 1, 1L)),
         "std::out_of_range", err_msg$cube_op),
    list(quote(predictlogsum(0, 0, 0L, matrix(0), array(1, c(1, 1, 1)), matrix(1))),
         "std::logic_error", err_msg$no_elements),
    list(quote(predictlogsum(0, 0, -1L, matrix(0), array(1, c(1, 1, 1)), matrix(1))),
         "std::invalid_argument", err_negative("n_classes", "-1")))
  for (case in cases) {
    run <- err_console(eval(case[[1]]))
    cond <- run$condition
    expect_identical(class(cond), c(case[[2]], "C++Error", "error", "condition"))
    expect_identical(conditionMessage(cond), case[[3]])
    expect_identical(conditionCall(cond), case[[1]])
    expect_true(all(c("message", "call", "cppstack") %in% names(cond)))
  }

  # Called from inside another function, the call is still the wrapper's.
  outer <- function(n) newtissue(0, 0, n, matrix(0), array(1, c(1, 1, 1)), 1, 1L)
  cond <- err_console(outer(-3L))$condition
  expect_identical(conditionCall(cond),
                   quote(newtissue(0, 0, n, matrix(0), array(1, c(1, 1, 1)), 1, 1L)))
  expect_identical(conditionMessage(cond), err_negative("n_classes", "-3"))
})

test_that("the cube conversion's message keeps its line breaks", {
  args <- err_with(err_predict_args(), list(smoothed_density = matrix(1, 3, 2)))
  cond <- err_console(do.call(predictlogsum, args))$condition
  expect_identical(conditionMessage(cond),
                   "Error converting object to arma::Cube<T>:\nInput array must have exactly 3 dimensions.\n")
  expect_identical(strsplit(conditionMessage(cond), "\n", fixed = TRUE)[[1]],
                   c("Error converting object to arma::Cube<T>:",
                     "Input array must have exactly 3 dimensions."))
})

test_that("a failed call leaves the session usable and its arguments untouched", {
  args <- err_fit_args()
  before <- args
  bad <- err_with(args, list(bin_index = matrix(c(0, 1, 7, 2, 1, 0), 3, 2)))
  expect_identical(err_first_class("ebmme_cpp_binned", bad),
                   c("std::out_of_range", err_msg$mat_op))
  expect_identical(args, before)
  run <- err_console(do.call(ebmme_cpp_binned, args))
  expect_null(run$condition)
  expect_named(run$value, c("p", "f", "alpha", "lb", "df", "d2f", "d2f_inv",
                            "a", "fs_binned", "all_as"))
  # The memberships were copied, not updated in the caller's matrix.
  expect_identical(args$p, before$p)
  expect_false(identical(run$value$p, before$p))
})
