# The library's exported but unregistered symbols, called the way another
# native library would call them: resolved with dlsym() in the loaded ZEPHOR
# library by a small shim compiled for the test.

shim_call <- function(name, ...) {
  shim <- err_shim_path()
  if (is.null(shim$path)) skip(shim$why)
  if (!is.loaded(name)) dyn.load(shim$path)
  .Call(name, getLoadedDLLs()[["ZEPHOR"]][["path"]], ...)
}

test_that("the special functions and passcube are exported by ZEPHOR itself", {
  names <- c("passcube", "lgamma", "_Z7digammad", "_Z8trigammad",
             "_Z11digamma_vecN4arma3ColIdEE", "_Z9gamma_vecN4arma3ColIdEE",
             "_Z12trigamma_vecN4arma3ColIdEE", "_Z10lgamma_vecN4arma3ColIdEE",
             "ebmme_cpp_binned", "newtissue", "predictlogsum")
  files <- shim_call("shim_defined_in", names)
  zephor <- normalizePath(getLoadedDLLs()[["ZEPHOR"]][["path"]])
  expect_identical(setNames(normalizePath(files, mustWork = FALSE), names),
                   setNames(rep(zephor, length(names)), names))
})

test_that("the special functions give R's values", {
  x <- c(1, 2, 3, 4, NaN, 0.5)
  res <- shim_call("shim_special", 1, x)
  euler <- 0.57721566490153286
  expect_equal(res$digamma, -euler, tolerance = 1e-15)
  expect_equal(res$trigamma, pi^2 / 6, tolerance = 1e-15)
  expect_identical(shim_call("shim_special", 0.5, numeric())$lgamma, lgamma(0.5))
  expect_equal(shim_call("shim_special", 0.5, numeric())$lgamma, 0.5 * log(pi),
               tolerance = 1e-15)

  expect_identical(res$gamma_vec[1:4], c(1, 1, 2, 6))
  # Element by element through R's own functions; NaN stays in its place.
  expect_identical(res$digamma_vec, digamma(x))
  expect_identical(res$gamma_vec, gamma(x))
  expect_identical(res$trigamma_vec, trigamma(x))
  expect_identical(res$lgamma_vec, lgamma(x))
  expect_identical(which(is.nan(res$digamma_vec)), 5L)
  expect_identical(res$n_cols, rep(1L, 4))

  # The poles give R's non-finite values, the other elements are computed.
  poles <- suppressWarnings(shim_call("shim_special", 0, c(0, -1, 2)))
  expect_identical(poles$lgamma, Inf)
  expect_identical(poles$lgamma_vec, c(Inf, Inf, 0))
  expect_identical(poles$gamma_vec, suppressWarnings(gamma(c(0, -1, 2))))
  expect_identical(poles$digamma_vec, suppressWarnings(digamma(c(0, -1, 2))))

  empty <- shim_call("shim_special", 1, numeric())
  for (form in c("digamma_vec", "gamma_vec", "trigamma_vec", "lgamma_vec"))
    expect_identical(empty[[form]], numeric(), label = form)
  expect_identical(empty$n_cols, rep(1L, 4))
})

test_that("passcube converts a 3-D array to a cube and back", {
  x <- array(as.numeric(1:24) / 7, c(2, 3, 4),
             dimnames = list(NULL, letters[1:3], NULL))
  res <- shim_call("shim_passcube", x)
  expect_true(res$ok)
  expect_identical(res$value, list(cube = array(as.numeric(1:24) / 7, c(2, 3, 4))))

  # Integer and logical arrays come back as doubles.
  res <- shim_call("shim_passcube", array(1:6, c(1, 2, 3)))
  expect_identical(res$value, list(cube = array(as.numeric(1:6), c(1, 2, 3))))
  res <- shim_call("shim_passcube", array(c(TRUE, FALSE), c(2, 1, 1)))
  expect_identical(res$value, list(cube = array(c(1, 0), c(2, 1, 1))))
  res <- shim_call("shim_passcube", array(0, c(0, 2, 0)))
  expect_identical(res$value, list(cube = array(0, c(0, 2, 0))))

  failures <- list(
    list(matrix(1, 2, 3), "Rcpp::exception", err_msg$cube),
    list(array(1, c(1, 1, 1, 1)), "Rcpp::exception", err_msg$cube),
    list(1:5, "Rcpp::not_compatible", err_incompatible("NULL", "integer")),
    list(array("a", c(1, 1, 1)), "Rcpp::not_compatible",
         err_incompatible("character", "double")),
    list(NULL, "Rcpp::not_compatible", err_incompatible("NULL", "double")))
  for (case in failures) {
    res <- shim_call("shim_passcube", case[[1]])
    expect_identical(res, list(ok = FALSE, class = case[[2]], message = case[[3]]))
  }
})
