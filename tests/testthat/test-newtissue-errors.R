# How newtissue fails: conversions in its own order, the density lookup
# checked element by element, and the checks of the iterations. Every case is
# the small valid call of err_newtissue_args() with some arguments replaced.

nt_cases <- function(cases) err_check_cases("newtissue", err_newtissue_args(), cases)

nm <- "Rcpp::not_a_matrix"
nc <- "Rcpp::not_compatible"
oob <- "std::out_of_range"
logic <- "std::logic_error"

test_that("arguments that do not convert are refused with the conversion's message", {
  nt_cases(list(
    err_case("data frame bin_index", list(bin_index = data.frame(a = 0:2, b = 0:2)), nm,
             err_msg$not_matrix),
    err_case("character bin_index", list(bin_index = matrix("0", 3, 2)), nc,
             err_incompatible("character", "double")),
    err_case("\"3\" as n_iter", list(n_iter = "3"), nc, err_incompatible("character", "integer")),
    err_case("length-2 n_iter", list(n_iter = c(1, 2)), nc, err_extent(2L)),
    err_case("NULL tissue_label", list(tissue_label = NULL), nc, err_incompatible("NULL", "double")),
    err_case("zero-length n_classes", list(n_classes = numeric()), nc, err_extent(0L)),
    err_case("list group_label", list(group_label = list(5, 7)), nc, err_incompatible("list", "double")),
    err_case("matrix smoothed_density", list(smoothed_density = matrix(1, 3, 2)),
             "Rcpp::exception", err_msg$cube),
    err_case("4-D smoothed_density", list(smoothed_density = array(1, c(3, 2, 2, 1))),
             "Rcpp::exception", err_msg$cube),
    err_case("plain vector smoothed_density", list(smoothed_density = as.vector(err_density())),
             nc, err_incompatible("NULL", "integer")),
    err_case("character 3-D smoothed_density", list(smoothed_density = array("1", c(3, 2, 2))),
             nc, err_incompatible("character", "double")),
    err_case("character matrix smoothed_density", list(smoothed_density = matrix("1", 3, 2)),
             nc, err_incompatible("character", "double")),
    err_case("environment alpha", list(alpha = new.env()), nc, err_incompatible("environment", "double")),
    err_case("function n_classes", list(n_classes = function() 2L), nc,
             err_incompatible("closure", "integer"))
  ))
})

test_that("the first bad argument in conversion order is the one reported", {
  df <- data.frame(x = 1:3)
  nt_cases(list(
    err_case("bin_index before n_iter", list(bin_index = df, n_iter = "3"), nm, err_msg$not_matrix),
    err_case("n_iter before tissue_label", list(n_iter = "3", tissue_label = NULL), nc,
             err_incompatible("character", "integer")),
    err_case("tissue count before n_classes", list(tissue_label = c(0, NaN, 0), n_classes = "2"),
             logic, err_msg$unique_nan),
    err_case("n_classes before group_label", list(n_classes = 1:2, group_label = NULL), nc,
             err_extent(2L)),
    err_case("n_classes check before group_label", list(n_classes = -1L, group_label = NULL),
             "std::invalid_argument", err_negative("n_classes", "-1")),
    err_case("n_classes check before the density", list(n_classes = -1L, smoothed_density = 1),
             "std::invalid_argument", err_negative("n_classes", "-1")),
    err_case("group count before smoothed_density",
             list(group_label = c(5, NaN), smoothed_density = matrix(1)), logic, err_msg$unique_nan),
    err_case("smoothed_density before alpha", list(smoothed_density = 1, alpha = NULL), nc,
             err_incompatible("NULL", "integer")),
    # Every conversion comes before the lookup and the iterations.
    err_case("alpha before the lookup", list(alpha = "1", bin_index = matrix(9, 3, 2)), nc,
             err_incompatible("character", "double"))
  ))
})

test_that("counts: negative n_classes is refused, n_iter of NA means no iteration", {
  nt_cases(list(
    err_case("n_classes -1", list(n_classes = -1L), "std::invalid_argument",
             err_negative("n_classes", "-1")),
    err_case("n_classes NA", list(n_classes = NA_integer_), "std::invalid_argument",
             err_negative("n_classes", "NA")),
    err_case("n_classes NA_real_", list(n_classes = NA_real_), "std::invalid_argument",
             err_negative("n_classes", "NA")),
    err_case("n_classes 2^31 - 1", list(n_classes = .Machine$integer.max), logic,
             err_msg$mat_too_large),
    err_case("n_classes 2.9", list(n_classes = 2.9), "ok", ""),
    err_case("n_iter NA", list(n_iter = NA), "ok", ""),
    err_case("n_iter TRUE as a 1x1 matrix", list(n_iter = matrix(TRUE)), "ok", "")
  ))
  args <- err_with(err_newtissue_args(), list(n_iter = NA, tissue_label = c(0, 7)))
  res <- err_console(do.call(newtissue, args))$value
  expect_identical(res$p, matrix(0, 2, 3))
  expect_identical(res$a, matrix(0, 2, 2))
})

test_that("the lookup reports the first failing element in item, class, group order", {
  bins <- function(...) matrix(c(...), 3, 2)
  one_col <- function(...) list(bin_index = matrix(c(...), 3, 1))
  nt_cases(list(
    err_case("bin_index with 1 column", one_col(0, 1, 2), oob, err_msg$mat_op),
    err_case("bin number n_bins", list(bin_index = bins(0, 1, 2, 2, 3, 0)), oob, err_msg$cube_op),
    err_case("bin number -1", list(bin_index = bins(0, 1, 2, -1, 1, 0)), oob, err_msg$cube_op),
    err_case("bin number NaN", list(bin_index = bins(0, NaN, 2, 2, 1, 0)), oob, err_msg$cube_op),
    err_case("bin number Inf", list(bin_index = bins(0, 1, 2, 2, 1, Inf)), oob, err_msg$cube_op),
    err_case("bin number -Inf", list(bin_index = bins(-Inf, 1, 2, 2, 1, 0)), oob, err_msg$cube_op),
    err_case("bin number 2^32", list(bin_index = bins(2^32, 1, 2, 2, 1, 0)), oob, err_msg$cube_op),
    err_case("bin number 2^32 + 1", list(bin_index = bins(0, 2^32 + 1, 2, 2, 1, 0)), oob,
             err_msg$cube_op),
    err_case("density with 1 column", list(smoothed_density = array(1, c(3, 1, 2))), oob,
             err_msg$cube_op),
    err_case("density with 1 slice", list(smoothed_density = array(1, c(3, 2, 1))), oob,
             err_msg$cube_op),
    # Item 0, class 0, group 0 is read before the missing column of group 1.
    err_case("item 0's bin bad, bin_index with 1 column", one_col(5, 1, 2), oob, err_msg$cube_op),
    err_case("item 1's bin bad, bin_index with 1 column", one_col(0, 5, 2), oob, err_msg$mat_op),
    # Within one element the bin_index column is tested first.
    err_case("density and bin_index with 1 column",
             c(one_col(0, 1, 2), list(smoothed_density = array(1, c(3, 1, 2)))), oob, err_msg$mat_op),
    err_case("density without slices, bin_index with 1 column",
             c(one_col(0, 1, 2), list(smoothed_density = array(1, c(3, 2, 0)))), oob, err_msg$cube_op),
    err_case("density with 1 slice, bin_index with 1 column",
             c(one_col(0, 1, 2), list(smoothed_density = array(1, c(3, 2, 1)))), oob, err_msg$mat_op),
    err_case("no bins", list(smoothed_density = array(1, c(0, 2, 2))), oob, err_msg$cube_op)
  ))
})

test_that("the iterations check labels, prior and classes", {
  nt_cases(list(
    err_case("NaN tissue label", list(tissue_label = c(0, NaN, 0)), logic, err_msg$unique_nan),
    err_case("NaN group label", list(group_label = c(NaN, 5)), logic, err_msg$unique_nan),
    err_case("tissue_label too short", list(tissue_label = c(0, 1)), oob, err_msg$mat_op),
    err_case("no tissues", list(tissue_label = numeric()), oob, err_msg$mat_op),
    err_case("alpha of length 1", list(alpha = 1), oob, err_msg$mat_op),
    err_case("tissue labels {1, 2}", list(tissue_label = c(1, 2, 1)), oob, err_msg$mat_op),
    err_case("tissue labels {0, 2}", list(tissue_label = c(0, 2, 0)), oob, err_msg$mat_op),
    err_case("tissue label -1", list(tissue_label = c(0, 1, -1)), oob, err_msg$mat_op),
    err_case("tissue label Inf", list(tissue_label = c(0, Inf, 1)), oob, err_msg$mat_op),
    err_case("tissue label 2^32", list(tissue_label = c(2^32, 1, 0)), oob, err_msg$mat_op),
    err_case("tissue label 2^32 + 1", list(tissue_label = c(0, 1, 2^32 + 1)), oob, err_msg$mat_op),
    err_case("single NaN tissue label",
             list(tissue_label = NaN, bin_index = matrix(0, 1, 2)), oob, err_msg$mat_op),
    err_case("no classes", list(n_classes = 0L), logic, err_msg$no_elements),
    # With no classes nothing is looked up and no label is read.
    err_case("no classes, bad bins and labels",
             list(n_classes = 0L, bin_index = matrix(9, 3, 1), tissue_label = c(5, 6),
                  alpha = numeric(), smoothed_density = array(0, c(0, 0, 0))),
             logic, err_msg$no_elements),
    # The lookup comes before the iterations.
    err_case("bad bin and bad tissue", list(bin_index = matrix(9, 3, 2), tissue_label = c(1, 2, 1)),
             oob, err_msg$cube_op)
  ))
})

test_that("calls that read nothing of a bad argument succeed", {
  ok <- list("ok", "")
  nt_cases(list(
    c("no iteration, short labels and prior", list(list(n_iter = 0L, tissue_label = c(3, 4),
                                                       alpha = numeric())), ok),
    c("no iteration, no classes", list(list(n_iter = -5L, n_classes = 0L)), ok),
    c("no items", list(list(bin_index = matrix(0, 0, 2), tissue_label = c(9, 4),
                            smoothed_density = array(0, c(0, 0, 2)))), ok),
    c("no items, no classes", list(list(bin_index = matrix(0, 0, 2), n_classes = 0L)), ok),
    c("no feature groups", list(list(group_label = numeric(), bin_index = matrix(0, 3, 0),
                                     smoothed_density = array(0, c(0, 0, 2)))), ok),
    c("bin 2.9 and -0.5, label 1.5", list(list(bin_index = matrix(c(0, 1, 2.9, -0.5, 1, 0), 3, 2),
                                               tissue_label = c(0, 1.5, 0, 1))), ok)
  ))
})
