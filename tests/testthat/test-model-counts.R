# Counts of the modelling layer are refused beyond their documented maxima
# (and below 1) before any work, with a message giving the range and the
# value; none is ever coerced to NA with a warning.

test_that("bad counts of zephor(), predict() and bin_features() are refused with their messages", {
  d <- model_small_data(n = 40)
  base <- list(x = d$x, tissue = d$tissue, n_classes = 2, verbose = FALSE)
  fit <- zephor(d$x, d$tissue, 2, max_outer = 3, verbose = FALSE)
  zephor_call <- function(...) do.call(zephor, utils::modifyList(base, list(...)))
  predict_call <- function(...) predict(fit, d$x, tissue = "new", new_tissues = TRUE, ...)
  in_range <- function(what, top) sprintf("%s must be one whole number >= 1 and at most %s", what, top)
  cases <- list(
    list(quote(zephor_call(n_inner = 2^31)), paste0(in_range("n_inner", "1,000,000"), ", got 2,147,483,648")),
    list(quote(zephor_call(n_inner = 1e6 + 1)), paste0(in_range("n_inner", "1,000,000"), ", got 1,000,001")),
    list(quote(zephor_call(n_inner = Inf)), paste0(in_range("n_inner", "1,000,000"), ", got Inf")),
    list(quote(zephor_call(n_inner = NA_real_)), in_range("n_inner", "1,000,000")),
    list(quote(zephor_call(n_inner = -3)), paste0(in_range("n_inner", "1,000,000"), ", got -3")),
    list(quote(zephor_call(n_inner = 2.5)), paste0(in_range("n_inner", "1,000,000"), ", got 2.5")),
    list(quote(zephor_call(n_inner = "10")), in_range("n_inner", "1,000,000")),
    list(quote(zephor_call(max_outer = 2^31)), paste0(in_range("max_outer", "1,000,000"), ", got 2,147,483,648")),
    list(quote(zephor_call(max_outer = 1e7)), paste0(in_range("max_outer", "1,000,000"), ", got 10,000,000")),
    list(quote(zephor_call(n_starts = 10001)), paste0(in_range("n_starts", "10,000"), ", got 10,001")),
    list(quote(zephor_call(n_starts = 2^31)), paste0(in_range("n_starts", "10,000"), ", got 2,147,483,648")),
    list(quote(zephor_call(n_classes = 2^31)),
         "n_classes must be one whole number between 1 and 40 (the number of items), got 2,147,483,648"),
    list(quote(zephor_call(bins = 2^31)), "bins must be at most 100,000 per axis, got 2,147,483,648"),
    list(quote(zephor_call(bins = c(10, 1e5 + 1))), "bins must be at most 100,000 per axis, got 100,001"),
    list(quote(predict_call(n_iter = 2^31)), paste0(in_range("n_iter", "1,000,000"), ", got 2,147,483,648")),
    list(quote(predict_call(n_iter = .Machine$integer.max)),
         paste0(in_range("n_iter", "1,000,000"), ", got 2,147,483,647")),
    list(quote(bin_features(d$x, n_breaks = 2^31)), "n_breaks must be at most 100,000 per axis, got 2147483648"))
  for (case in cases) {
    warned <- 0L
    err <- withCallingHandlers(tryCatch(eval(case[[1]]), error = function(e) e),
                               warning = function(w) {
                                 warned <<- warned + 1L
                                 invokeRestart("muffleWarning")
                               })
    label <- deparse(case[[1]])
    expect_s3_class(err, "error")
    expect_false(inherits(err, "C++Error"), label = label)
    expect_identical(conditionMessage(err), case[[2]], label = label)
    expect_identical(warned, 0L, label = label)
  }
  # The maxima themselves are accepted.
  expect_identical(zephor_call(max_outer = 1e6)$settings$max_outer, 1000000L)
})
