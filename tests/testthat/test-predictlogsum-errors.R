# How predictlogsum fails: conversions in its own order, the density lookup,
# then the score pass item by item. Every case is the small valid call of
# err_predict_args() with some arguments replaced.

pl_cases <- function(cases) err_check_cases("predictlogsum", err_predict_args(), cases)

nm <- "Rcpp::not_a_matrix"
nc <- "Rcpp::not_compatible"
oob <- "std::out_of_range"
logic <- "std::logic_error"

test_that("arguments that do not convert are refused with the conversion's message", {
  pl_cases(list(
    err_case("NULL bin_index", list(bin_index = NULL), nm, err_msg$not_matrix),
    err_case("3-D bin_index", list(bin_index = array(0, c(3, 2, 1))), nm, err_msg$not_matrix),
    err_case("function tissue_label", list(tissue_label = function() 0), nc,
             err_incompatible("closure", "double")),
    err_case("\"2\" as n_classes", list(n_classes = "2"), nc, err_incompatible("character", "integer")),
    err_case("length-2 n_classes", list(n_classes = c(2L, 2L)), nc, err_extent(2L)),
    err_case("environment group_label", list(group_label = new.env()), nc,
             err_incompatible("environment", "double")),
    err_case("matrix smoothed_density", list(smoothed_density = matrix(1, 3, 2)),
             "Rcpp::exception", err_msg$cube),
    err_case("plain vector smoothed_density", list(smoothed_density = 1:12), nc,
             err_incompatible("NULL", "integer")),
    err_case("list smoothed_density", list(smoothed_density = list(1)), nc,
             err_incompatible("list", "double")),
    err_case("data frame a", list(a = data.frame(x = 1:2, y = 3:4)), nm, err_msg$not_matrix),
    err_case("plain vector a", list(a = c(1, 2)), nm, err_msg$not_matrix),
    err_case("character a", list(a = matrix("1", 2, 2)), nc, err_incompatible("character", "double"))
  ))
})

test_that("the first bad argument in conversion order is the one reported", {
  pl_cases(list(
    err_case("bin_index before tissue_label", list(bin_index = data.frame(x = 1), tissue_label = NULL),
             nm, err_msg$not_matrix),
    err_case("tissue_label before n_classes", list(tissue_label = NULL, n_classes = "2"), nc,
             err_incompatible("NULL", "double")),
    err_case("n_classes check before group_label", list(n_classes = -1L, group_label = c(5, NaN)),
             "std::invalid_argument", err_negative("n_classes", "-1")),
    err_case("group count before smoothed_density",
             list(group_label = c(5, NaN), smoothed_density = matrix(1)), logic, err_msg$unique_nan),
    err_case("smoothed_density before a", list(smoothed_density = array("1", c(3, 2, 2)),
                                               a = data.frame(x = 1)),
             nc, err_incompatible("character", "double")),
    err_case("a before the lookup", list(a = 1, bin_index = matrix(9, 3, 2)), nm, err_msg$not_matrix),
    # A conversion fails even when there are no items to score.
    err_case("cube conversion without items",
             list(bin_index = matrix(0, 0, 2), smoothed_density = matrix(1)),
             "Rcpp::exception", err_msg$cube)
  ))
})

test_that("negative n_classes is refused before any array is made", {
  pl_cases(list(
    err_case("n_classes -1", list(n_classes = -1L), "std::invalid_argument",
             err_negative("n_classes", "-1")),
    err_case("n_classes NA", list(n_classes = NA), "std::invalid_argument",
             err_negative("n_classes", "NA")),
    err_case("n_classes -2147483647", list(n_classes = -.Machine$integer.max),
             "std::invalid_argument", err_negative("n_classes", "-2147483647")),
    err_case("n_classes 2^31 - 1", list(n_classes = .Machine$integer.max), logic,
             err_msg$mat_too_large)
  ))
})

test_that("lookup failures come first, then the score pass's", {
  bins <- function(...) list(bin_index = matrix(c(...), 3, 2))
  pl_cases(list(
    err_case("bin_index with 1 column", list(bin_index = matrix(0, 3, 1)), oob, err_msg$mat_op),
    err_case("item 0's bin bad, bin_index with 1 column", list(bin_index = matrix(c(3, 0, 0), 3, 1)),
             oob, err_msg$cube_op),
    err_case("bin number n_bins", bins(0, 1, 2, 2, 1, 3), oob, err_msg$cube_op),
    err_case("bin number -1", bins(0, 1, -1, 2, 1, 0), oob, err_msg$cube_op),
    err_case("bin number NaN", bins(0, 1, 2, NaN, 1, 0), oob, err_msg$cube_op),
    err_case("bin number Inf", bins(Inf, 1, 2, 2, 1, 0), oob, err_msg$cube_op),
    err_case("bin number 2^32", bins(0, 1, 2, 2, 2^32, 0), oob, err_msg$cube_op),
    err_case("bin number 2^32 + 2", bins(0, 2^32 + 2, 2, 2, 1, 0), oob, err_msg$cube_op),
    err_case("density with 1 column", list(smoothed_density = array(1, c(3, 1, 2))), oob,
             err_msg$cube_op),
    err_case("density with 1 slice", list(smoothed_density = array(1, c(3, 2, 1))), oob,
             err_msg$cube_op),
    err_case("density with 1 column, bin_index with 1 column",
             list(smoothed_density = array(1, c(3, 1, 2)), bin_index = matrix(0, 3, 1)),
             oob, err_msg$mat_op),
    err_case("tissue_label too short", list(tissue_label = c(0, 1)), oob, err_msg$mat_op),
    err_case("tissue number = columns of a", list(tissue_label = c(0, 2, 0)), oob, err_msg$mat_op),
    err_case("tissue number -1", list(tissue_label = c(0, 1, -1)), oob, err_msg$mat_op),
    # Tissues are not counted here, so a NaN label meets the bounds check.
    err_case("tissue number NaN", list(tissue_label = c(0, NaN, 0)), oob, err_msg$mat_op),
    err_case("tissue number Inf", list(tissue_label = c(0, 1, Inf)), oob, err_msg$mat_op),
    err_case("tissue number 2^32", list(tissue_label = c(2^32, 1, 0)), oob, err_msg$mat_op),
    err_case("tissue number 2^32 + 1", list(tissue_label = c(2^32 + 1, 1, 0)), oob, err_msg$mat_op),
    err_case("a with 1 row", list(a = matrix(1, 1, 2)), oob, err_msg$mat_op),
    err_case("a without columns", list(a = matrix(0, 2, 0)), oob, err_msg$mat_op),
    err_case("no classes", list(n_classes = 0L), logic, err_msg$no_elements),
    err_case("no classes, nothing else readable",
             list(n_classes = 0L, bin_index = matrix(9, 3, 1), tissue_label = numeric(),
                  smoothed_density = array(0, c(0, 0, 0)), a = matrix(0, 0, 0)),
             logic, err_msg$no_elements),
    err_case("bad bin and bad tissue", c(bins(0, 1, 2, 2, 1, 7), list(tissue_label = c(5, 5, 5))),
             oob, err_msg$cube_op),
    err_case("bad bin and no classes", c(bins(0, 1, 2, 2, 1, 7), list(n_classes = 0L)),
             logic, err_msg$no_elements),
    err_case("NaN group label", list(group_label = c(5, NaN, 7)), logic, err_msg$unique_nan),
    err_case("single NaN group label", list(group_label = NaN, bin_index = matrix(0, 3, 1)),
             "ok", ""),
    err_case("bin 2.9 and -0.5, tissue 1.9 and -0.9",
             list(bin_index = matrix(c(2.9, -0.5, 0, 1, 1, 1), 3, 2), tissue_label = c(1.9, -0.9, 0)),
             "ok", ""),
    err_case("no items", list(bin_index = matrix(0, 0, 2), tissue_label = numeric(),
                              a = matrix(0, 0, 0)), "ok", "")
  ))
})
