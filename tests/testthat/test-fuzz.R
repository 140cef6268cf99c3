# Hostile arguments must end in a result of the documented form or in a
# C++ error condition; never in a crash, a plain R error or a changed argument.

test_that("fuzzed calls of all three routines fail cleanly or return the documented lists", {
  n <- as.integer(Sys.getenv("ZEPHOR_FUZZ_CALLS", "3000"))
  counts <- fuzz_calls(n, seed = 20240611L, gc_every = 500L)
  gc()
  expect_identical(counts$calls, n)
  expect_identical(counts$faults, 0L, info = paste(fuzz_format(counts), collapse = "\n"))
  # The run must reach both outcomes of every routine, or it proves little.
  expect_gt(counts$results, n %/% 10L)
  expect_true(all(c("Rcpp::not_compatible", "Rcpp::not_a_matrix", "std::out_of_range")
                  %in% names(counts$errors)))
})

test_that("a coerced density cube stays alive while the routine allocates", {
  # The double copy of an integer array is referenced only by native code.
  # gctorture collects it at the next allocation if it is unprotected, and
  # R hands its memory to the item densities, which have the same size.
  dens <- array(seq_len(16) %% 5L + 1L, c(4, 2, 2))
  args <- list(tissue_label = c(0, 1, 0, 1), group_label = c(0, 1), n_classes = 2L,
               bin_index = matrix(c(3, 2, 1, 0, 0, 1, 3, 2), 4, 2))
  new_extra <- list(alpha = c(1, 2), n_iter = 2L)
  pred_extra <- list(a = matrix(1:4, 2, 2))
  dbl <- array(as.double(dens), dim(dens))
  want_new <- do.call(newtissue, c(args, list(smoothed_density = dbl), new_extra))
  want_pred <- do.call(predictlogsum, c(args, list(smoothed_density = dbl), pred_extra))
  gctorture(TRUE)
  got_new <- do.call(newtissue, c(args, list(smoothed_density = dens), new_extra))
  got_pred <- do.call(predictlogsum, c(args, list(smoothed_density = dens), pred_extra))
  gctorture(FALSE)
  expect_identical(got_new, want_new)
  expect_identical(got_pred, want_pred)
  expect_identical(dens, array(seq_len(16) %% 5L + 1L, c(4, 2, 2)))
})
