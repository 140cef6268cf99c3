# How the fit fails: argument conversions, which of two bad arguments is
# reported, counts, and the bounds and content checks of the fit itself.
# Every case is the small valid fit of err_fit_args() with some arguments
# replaced.

fit_cases <- function(cases) err_check_cases("ebmme_cpp_binned", err_fit_args(), cases)

nm <- "Rcpp::not_a_matrix"
nc <- "Rcpp::not_compatible"
oob <- "std::out_of_range"
logic <- "std::logic_error"
inval <- "std::invalid_argument"

test_that("arguments that do not convert are refused with the conversion's message", {
  fit_cases(list(
    # Matrices: a "dim" of two entries first, then the storage type.
    err_case("data frame item_data", list(item_data = data.frame(x = 1:3)), nm, err_msg$not_matrix),
    err_case("plain vector item_data", list(item_data = c(0, 0, 0)), nm, err_msg$not_matrix),
    err_case("3-D item_data", list(item_data = array(0, c(3, 1, 1))), nm, err_msg$not_matrix),
    err_case("NULL item_data", list(item_data = NULL), nm, err_msg$not_matrix),
    err_case("character item_data", list(item_data = matrix("a", 3, 1)), nc,
             err_incompatible("character", "double")),
    err_case("list matrix item_data", list(item_data = matrix(list(0, 0, 0), 3, 1)), nc,
             err_incompatible("list", "double")),
    err_case("data frame bin_index", list(bin_index = data.frame(a = 0:2, b = 0:2)), nm,
             err_msg$not_matrix),
    err_case("vector bin_coords", list(bin_coords = c(0, 1, 2)), nm, err_msg$not_matrix),
    err_case("character bin_coords", list(bin_coords = matrix("0", 3, 2)), nc,
             err_incompatible("character", "double")),
    err_case("data frame kernel_precision", list(kernel_precision = as.data.frame(diag(2))),
             nm, err_msg$not_matrix),
    err_case("function p", list(p = function(x) x), nm, err_msg$not_matrix),
    err_case("environment p", list(p = new.env()), nm, err_msg$not_matrix),
    # Column vectors: only the storage type matters.
    err_case("NULL tissue_label", list(tissue_label = NULL), nc, err_incompatible("NULL", "double")),
    err_case("list tissue_label", list(tissue_label = list(0, 1, 0)), nc,
             err_incompatible("list", "double")),
    err_case("function tissue_label", list(tissue_label = function() 0), nc,
             err_incompatible("closure", "double")),
    err_case("environment tissue_label", list(tissue_label = new.env()), nc,
             err_incompatible("environment", "double")),
    err_case("character alpha", list(alpha = c("1", "1")), nc, err_incompatible("character", "double")),
    err_case("NULL group_label", list(group_label = NULL), nc, err_incompatible("NULL", "double")),
    # Counts: the length first, then the storage type.
    err_case("length-2 n_outer", list(n_outer = c(1L, 2L)), nc, err_extent(2L)),
    err_case("zero-length n_inner", list(n_inner = integer()), nc, err_extent(0L)),
    err_case("NULL n_bins", list(n_bins = NULL), nc, err_extent(0L)),
    err_case("\"3\" as n_classes", list(n_classes = "3"), nc, err_incompatible("character", "integer")),
    err_case("list n_outer", list(n_outer = list(1L)), nc, err_incompatible("list", "integer")),
    err_case("function n_inner", list(n_inner = function() 1L), nc,
             err_incompatible("closure", "integer")),
    err_case("length-2 matrix n_bins", list(n_bins = matrix(3L, 1, 2)), nc, err_extent(2L))
  ))
})

test_that("accepted argument forms convert as R coerces them", {
  run <- function(...) {
    res <- err_console(do.call(ebmme_cpp_binned, err_with(err_fit_args(), list(...))))
    expect_null(res$condition)
    res$value
  }
  base <- run()
  # Counts are truncated toward zero; TRUE is 1; a 1x1 matrix is one value.
  expect_identical(run(n_classes = 2.9), base)
  expect_identical(run(n_outer = TRUE, n_inner = matrix(1L)), base)
  expect_identical(run(n_bins = 3.99, n_classes = as.raw(2)), base)
  expect_identical(dim(run(n_outer = 2.5)$all_as), c(2L, 2L, 2L))
  # Matrices and vectors of other storage types become doubles.
  expect_identical(run(bin_index = matrix(c(0L, 1L, 2L, 2L, 1L, 0L), 3, 2),
                       kernel_precision = diag(2) == 1,
                       item_data = matrix("ignored", 3, 1) == "x"), base)
  # A factor arrives as its codes: two distinct values, two feature groups.
  expect_identical(run(group_label = factor(c("x", "y")), alpha = c(TRUE, TRUE)), base)
  # A matrix as a column vector is read column by column.
  # (Row by row this label matrix would read 0, 0, 1 for the three items.)
  res <- run(alpha = matrix(c(1, 1), 1, 2), tissue_label = matrix(c(0, 1, 0, 1), 2, 2))
  expect_identical(res[names(res) != "alpha"], base[names(base) != "alpha"])
  expect_identical(res$alpha, matrix(c(1, 1), 2, 1))
  # Truncated bin numbers read the same bins.
  expect_identical(run(bin_index = matrix(c(0.9, 1.5, 2.99, 2, 1, -0.5), 3, 2)), base)
  # NA inner counts mean no membership updates.
  expect_identical(run(n_inner = NA_integer_)$p, err_fit_args()$p)
})

test_that("negative and NA counts are refused before any array is sized by them", {
  fit_cases(list(
    err_case("n_classes -1", list(n_classes = -1L), inval, err_negative("n_classes", "-1")),
    err_case("n_classes -2.9", list(n_classes = -2.9), inval, err_negative("n_classes", "-2")),
    err_case("n_classes NA", list(n_classes = NA_integer_), inval, err_negative("n_classes", "NA")),
    err_case("n_classes NaN", list(n_classes = NaN), inval, err_negative("n_classes", "NA")),
    err_case("n_outer -1", list(n_outer = -1L), inval, err_negative("n_outer", "-1")),
    err_case("n_outer 3e9", list(n_outer = 3e9), inval, err_negative("n_outer", "NA")),
    err_case("n_bins -1", list(n_bins = -1L), inval, err_negative("n_bins", "-1")),
    err_case("n_bins NA", list(n_bins = NA), inval, err_negative("n_bins", "NA")),
    # Too large for 32-bit sizes: a (4 tissues) and all_as, then the
    # density stage's cube.
    err_case("n_classes 2^31 - 1", list(n_classes = .Machine$integer.max,
                                        tissue_label = c(0, 1, 0, 2)),
             logic, err_msg$mat_too_large),
    err_case("n_outer 2^31 - 1", list(n_outer = .Machine$integer.max), logic,
             err_msg$cube_too_large),
    err_case("n_bins 2^31 - 1", list(n_bins = .Machine$integer.max), logic,
             err_msg$cube_too_large)
  ))
  # Without an outer iteration no array is sized by n_bins.
  args <- err_with(err_fit_args(), list(n_bins = -1L, n_outer = 0L))
  expect_identical(err_first_class("ebmme_cpp_binned", args), c("ok", ""))
})

test_that("the first bad argument in conversion order is the one reported", {
  df <- data.frame(x = 1:3)
  chr <- matrix("a", 3, 2)
  fit_cases(list(
    err_case("item_data before tissue_label", list(item_data = df, tissue_label = "a"),
             nm, err_msg$not_matrix),
    err_case("tissue_label before bin_index", list(tissue_label = "a", bin_index = df),
             nc, err_incompatible("character", "double")),
    err_case("bin_index before bin_coords", list(bin_index = df, bin_coords = chr),
             nm, err_msg$not_matrix),
    # Tissues are counted after bin_index and bin_coords are converted.
    err_case("bin_index before the tissue count", list(tissue_label = c(0, NaN, 0), bin_index = df),
             nm, err_msg$not_matrix),
    err_case("bin_coords before the tissue count", list(tissue_label = c(0, NaN, 0), bin_coords = chr),
             nc, err_incompatible("character", "double")),
    err_case("tissue count before n_outer", list(tissue_label = c(0, NaN, 0), n_outer = "1"),
             logic, err_msg$unique_nan),
    err_case("bin_coords before n_outer", list(bin_coords = df, n_outer = 1:2),
             nm, err_msg$not_matrix),
    err_case("n_outer before n_inner", list(n_outer = "1", n_inner = NULL),
             nc, err_incompatible("character", "integer")),
    err_case("n_inner before n_classes", list(n_inner = 1:2, n_classes = "2"), nc, err_extent(2L)),
    err_case("n_classes before n_bins", list(n_classes = list(2), n_bins = 1:3),
             nc, err_incompatible("list", "integer")),
    err_case("n_bins before kernel_precision", list(n_bins = 1:2, kernel_precision = df),
             nc, err_extent(2L)),
    err_case("kernel_precision before p", list(kernel_precision = df, p = chr), nm, err_msg$not_matrix),
    err_case("p before alpha", list(p = chr, alpha = NULL), nc, err_incompatible("character", "double")),
    err_case("alpha before group_label", list(alpha = list(1), group_label = NULL),
             nc, err_incompatible("list", "double")),
    # The count checks sit between the conversions and group_label.
    err_case("alpha before the n_classes check", list(alpha = NULL, n_classes = -1L),
             nc, err_incompatible("NULL", "double")),
    err_case("n_classes check before group_label", list(n_classes = -1L, group_label = NULL),
             inval, err_negative("n_classes", "-1")),
    err_case("n_classes check before n_outer's", list(n_classes = -1L, n_outer = -1L),
             inval, err_negative("n_classes", "-1")),
    err_case("n_outer check before group_label", list(n_outer = -1L, group_label = "a"),
             inval, err_negative("n_outer", "-1")),
    err_case("group_label before n_bins' check", list(group_label = "a", n_bins = -1L),
             nc, err_incompatible("character", "double")),
    err_case("group count before n_bins' check", list(group_label = c(2, NaN), n_bins = -1L),
             logic, err_msg$unique_nan)
  ))
})

test_that("the fit's bounds and content checks give the library's messages", {
  bins <- function(...) list(bin_index = matrix(c(...), 3, 2))
  fit_cases(list(
    err_case("NaN tissue label", list(tissue_label = c(0, NaN, 0)), logic, err_msg$unique_nan),
    err_case("NaN group label", list(group_label = c(2, NaN)), logic, err_msg$unique_nan),
    err_case("p with 1 row", list(p = matrix(1, 1, 3)), oob, err_msg$mat_op),
    err_case("p with 2 columns", list(p = matrix(0.5, 2, 2)), oob, err_msg$mat_op),
    err_case("bin_index with 2 rows", list(bin_index = matrix(0, 2, 2)), oob, err_msg$mat_op),
    err_case("bin_index with 1 column", list(bin_index = matrix(0, 3, 1)), oob, err_msg$mat_op),
    err_case("bin number n_bins", bins(0, 1, 2, 2, 3, 0), oob, err_msg$mat_op),
    err_case("bin number -1", bins(0, -1, 2, 2, 1, 0), oob, err_msg$mat_op),
    err_case("bin number NaN", bins(0, 1, NaN, 2, 1, 0), oob, err_msg$mat_op),
    err_case("bin number NA", bins(0, 1, NA, 2, 1, 0), oob, err_msg$mat_op),
    err_case("bin number Inf", bins(0, 1, 2, Inf, 1, 0), oob, err_msg$mat_op),
    err_case("bin number -Inf", bins(-Inf, 1, 2, 2, 1, 0), oob, err_msg$mat_op),
    err_case("bin number 2^32", bins(0, 1, 2, 2, 1, 2^32), oob, err_msg$mat_op),
    err_case("bin number 2^32 + 1", bins(2^32 + 1, 1, 2, 2, 1, 0), oob, err_msg$mat_op),
    err_case("bin number -2^32", bins(-2^32, 1, 2, 2, 1, 0), oob, err_msg$mat_op),
    err_case("bin_coords with 2 rows", list(bin_coords = matrix(0, 2, 2)), oob,
             "Mat::row(): index out of bounds"),
    err_case("bin_coords with no rows", list(bin_coords = matrix(0, 0, 2)), oob,
             "Mat::row(): index out of bounds"),
    err_case("bin_coords with 1 column", list(bin_coords = matrix(0, 3, 1)), oob,
             "Mat::elem(): index out of bounds"),
    err_case("1x1 kernel_precision", list(kernel_precision = matrix(1)), oob,
             "Mat::elem(): index out of bounds"),
    err_case("1x2 kernel_precision", list(kernel_precision = matrix(1, 1, 2)), oob,
             "Mat::elem(): index out of bounds"),
    err_case("alpha of length 1", list(alpha = 1), oob, err_msg$mat_op),
    err_case("tissue_label too short", list(tissue_label = c(0, 1)), oob, err_msg$mat_op),
    err_case("tissue labels {1, 2}", list(tissue_label = c(1, 2, 1)), oob, err_msg$mat_op),
    err_case("tissue labels {0, 2}", list(tissue_label = c(0, 2, 0)), oob, err_msg$mat_op),
    err_case("tissue label -1", list(tissue_label = c(0, 1, -1)), oob, err_msg$mat_op),
    err_case("tissue label Inf", list(tissue_label = c(0, Inf, 0)), oob, err_msg$mat_op),
    err_case("tissue label 2^32", list(tissue_label = c(0, 2^32, 0, 1)), oob, err_msg$mat_op),
    err_case("tissue label 2^32 + 1", list(tissue_label = c(0, 2^32 + 1, 0, 1)), oob,
             err_msg$mat_op),
    err_case("single NaN tissue label",
             list(item_data = matrix(0, 1, 1), tissue_label = NaN, p = matrix(0.5, 2, 1),
                  bin_index = matrix(0, 1, 2)), oob, err_msg$mat_op),
    err_case("no tissues", list(tissue_label = numeric()), oob, err_msg$mat_op)
  ))
})

test_that("the density stage fails before the membership update, group by group", {
  short_coords <- matrix(c(0, 1, 0, 1), 2, 2)
  fit_cases(list(
    # Group 0's coordinates are read before group 1 is binned ...
    err_case("bad bin of group 1, coordinates short",
             list(bin_index = matrix(c(0, 1, 2, 2, 1, 3), 3, 2), bin_coords = short_coords),
             oob, "Mat::row(): index out of bounds"),
    # ... but after group 0 is.
    err_case("bad bin of group 0, coordinates short",
             list(bin_index = matrix(c(0, 1, 3, 2, 1, 0), 3, 2), bin_coords = short_coords),
             oob, err_msg$mat_op),
    err_case("p short, coordinates short", list(p = matrix(1, 1, 3), bin_coords = short_coords),
             oob, err_msg$mat_op),
    err_case("precision block of group 1, coordinates short",
             list(kernel_precision = matrix(1), bin_coords = short_coords),
             oob, "Mat::row(): index out of bounds"),
    err_case("bad tissue, coordinates short",
             list(tissue_label = c(1, 2, 1), bin_coords = short_coords),
             oob, "Mat::row(): index out of bounds"),
    err_case("bad tissue, short alpha, 1x1 precision",
             list(tissue_label = c(1, 2, 1), alpha = 1, kernel_precision = matrix(1)),
             oob, "Mat::elem(): index out of bounds")
  ))
})

test_that("stages that read nothing cannot fail", {
  ok <- c("ok", "")
  bad_density <- list(bin_index = matrix(9, 3, 2), bin_coords = matrix(0, 0, 0),
                      kernel_precision = matrix(0, 0, 0))
  bad_update <- list(tissue_label = c(4, 5), alpha = numeric())
  cases <- list(
    list("no outer iteration", c(bad_density, bad_update, n_outer = 0L, p = list(matrix(0, 0, 0)))),
    list("no inner iteration", c(bad_update, n_inner = 0L)),
    list("no feature groups", c(bad_density, group_label = list(numeric()))),
    list("no classes", c(bad_update, n_classes = 0L, p = list(matrix(0, 0, 3)))),
    list("no items", list(tissue_label = c(4, 5), item_data = matrix(0, 0, 1),
                          bin_index = matrix(0, 0, 2)))
  )
  for (case in cases) {
    expect_identical(err_first_class("ebmme_cpp_binned", err_with(err_fit_args(), case[[2]])),
                     ok, label = case[[1]])
  }
  # No tissues and no items: the update has nothing to read either.
  expect_identical(err_first_class("ebmme_cpp_binned", err_with(err_fit_args(), list(
    item_data = matrix(0, 0, 1), bin_index = matrix(0, 0, 2), tissue_label = numeric(),
    alpha = numeric()))), ok)
})
