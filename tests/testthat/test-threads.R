# Every result has the same bits for any thread count; the count follows the
# environment at load time and zephor_threads(); forked children work.

test_that("results are identical on 1, 2, 3 and 7 threads", {
  cases <- list(
    tissues = thr_case(1, 30000L, 6L, 5L),
    one_tissue = thr_case(2, 20000L, 4L, 1L, groups = c(4, 4)),
    many_groups = thr_case(3, 9000L, 3L, 3L, groups = c(1:8, 9, 9), nan_item = FALSE),
    # one group of 6000 bins: kernel weights computed row by row
    wide = thr_case(4, 5000L, 3L, 2L, n_bins = 6000L, groups = 1))
  for (name in names(cases)) {
    n_outer <- if (name == "wide") 1L else 2L
    one <- thr_results(cases[[name]], 1L, n_outer)
    expect_named(one$fit, c("p", "f", "alpha", "lb", "df", "d2f", "d2f_inv", "a",
                            "fs_binned", "all_as"))
    for (threads in c(2L, 3L, 7L)) {
      other <- thr_results(cases[[name]], threads, n_outer)
      for (routine in names(one))
        for (key in names(one[[routine]]))
          expect_identical(other[[routine]][[key]], one[[routine]][[key]],
                           label = sprintf("%s %s$%s on %d threads", name, routine,
                                           key, threads))
    }
  }
})

test_that("errors are the same on several threads", {
  old <- zephor_threads(4L)
  on.exit(zephor_threads(old))
  d <- thr_case(5, 12000L, 3L, 2L)
  d$bin_index[9000, 2] <- d$n_bins  # one bin number out of range, late
  expect_error(utils::capture.output(ebmme_cpp_binned(
    d$item_data, d$tissue_label, d$group_label, d$kernel_precision, d$p, d$alpha,
    1L, 1L, d$n_classes, d$bin_index, d$bin_coords, d$n_bins)),
    "Mat::operator(): index out of bounds", fixed = TRUE, class = "std::out_of_range")
  dens <- array(0.5, c(d$n_bins - 1L, 3L, 3L))
  expect_error(predictlogsum(d$tissue_label, d$group_label, 3L, d$bin_index, dens,
                             matrix(1, 3, 2)),
               "Cube::operator(): index out of bounds", fixed = TRUE)
})

test_that("zephor_threads() sets and reports the count, and refuses bad ones", {
  old <- zephor_threads()
  on.exit(options(ZEPHOR.threads = old))
  expect_true(is.integer(old) && old >= 1L)
  expect_identical(withVisible(zephor_threads(3))$visible, FALSE)
  expect_identical(zephor_threads(2L), 3L)
  expect_identical(zephor_threads(), 2L)
  for (bad in list(0, -1, 2.5, NA, NA_real_, Inf, "2", c(1, 2), numeric(0), TRUE, 1025))
    expect_error(zephor_threads(bad), "^n must be", label = deparse(bad))
  expect_identical(zephor_threads(), 2L)
  # An option set by hand to something unusable means one thread.
  options(ZEPHOR.threads = "many")
  expect_identical(zephor_threads(), 1L)
})

test_that("the default is the available cores, capped by the environment", {
  cores <- ZEPHOR:::.zephor_default_threads(env = character(0))
  expect_gte(cores, 1L)
  cases <- list(
    list(env = c("1", "", ""), want = 1L),
    list(env = c("", "2", ""), want = min(cores, 2L)),
    list(env = c("", "", "3,1"), want = min(cores, 3L)),
    list(env = c("5", "4", "6"), want = min(cores, 4L)),
    list(env = c("abc", "0", "-2"), want = cores),
    list(env = c("", "", "100000"), want = cores))
  for (case in cases)
    expect_identical(ZEPHOR:::.zephor_default_threads(env = case$env), case$want,
                     label = paste(case$env, collapse = "|"))
  # At load time, in a fresh process.
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  got <- system2(rscript, c("--vanilla", "-e", shQuote("cat(ZEPHOR::zephor_threads())")),
                 stdout = TRUE, env = c(paste0("R_LIBS=", shQuote(libs)), "OMP_THREAD_LIMIT=2"),
                 timeout = 60)
  others <- Sys.getenv(c("ZEPHOR_NUM_THREADS", "OMP_NUM_THREADS"), unset = "")
  want <- ZEPHOR:::.zephor_default_threads(env = c(others[1], "2", others[2]))
  expect_identical(got, as.character(want))
  expect_lte(want, 2L)
})

test_that("forked children fit after a multi-threaded fit in the parent", {
  skip_on_os("windows")
  # In a child process with a time limit, so that a hang fails the test
  # instead of stopping the suite.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(ZEPHOR))",
    sprintf("source(%s)", shQuote(test_path("helper-random.R"))),
    sprintf("source(%s)", shQuote(test_path("helper-threads.R"))),
    "d <- thr_case(6, 20000L, 4L, 3L)",
    "parent <- thr_results(d, 4L)",
    "kids <- parallel::mclapply(1:2, function(i) thr_results(d, 4L), mc.cores = 2L)",
    "cat(length(kids), vapply(kids, identical, logical(1), parent), '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE,
                                  stderr = FALSE, env = paste0("R_LIBS=", shQuote(libs)),
                                  timeout = 120))
  expect_null(attr(out, "status"))
  expect_identical(trimws(out), "2 TRUE TRUE")
})

test_that("a fit without feature groups reads only the columns that p has", {
  # Nothing checks the shape of p then; make valgrind and make asan see any
  # read past its last column.
  old <- zephor_threads()
  on.exit(zephor_threads(old))
  for (threads in c(1L, 4L)) {
    zephor_threads(threads)
    utils::capture.output(fit <- ebmme_cpp_binned(
      matrix(0, 9000, 1), rep(0, 9000), numeric(0), matrix(1), matrix(0.5, 2, 3), c(1, 1),
      1L, 0L, 2L, matrix(0, 9000, 1), matrix(0, 1, 1), 1L))
    expect_identical(fit$f, matrix(1, 9000, 2))
    expect_identical(dim(fit$fs_binned), c(1L, 0L, 2L))
  }
})
