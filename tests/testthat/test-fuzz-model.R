# The routines of the modelling layer called directly with hostile
# arguments, and the modelling functions with odd data: every call ends in
# an R error or in a result that keeps the documented promises.

test_that("fuzzed calls of the modelling layer's routines fail cleanly or answer right", {
  n <- as.integer(Sys.getenv("ZEPHOR_FUZZ_MODEL_CALLS", "1000"))
  counts <- fuzzm_calls(n, seed = 20261222L, gc_every = 500L)
  gc()
  expect_identical(counts$calls, n)
  expect_identical(counts$faults, 0L, info = paste(fuzzm_format(counts), collapse = "\n"))
  # Every routine is reached, and both outcomes occur often.
  expect_setequal(names(counts$by_routine), fuzzm_routines())
  expect_gt(counts$results, n %/% 5L)
  expect_gt(counts$errors, n %/% 5L)
})

test_that("zephor() and its methods on odd data fail in plain words or keep their promises", {
  counts <- fuzzf_calls(as.integer(Sys.getenv("ZEPHOR_FUZZ_MODEL_FITS", "150")), seed = 20261222L)
  expect_identical(counts$faults, 0L, info = paste(fuzzf_format(counts), collapse = "\n"))
  expect_gt(counts$results, 0L)
  expect_gt(counts$errors, 0L)
})

test_that("a fit with parts removed is refused by its methods in plain words", {
  fx <- fuzzm_fixture()
  fit <- suppressWarnings(zephor(fx$x, fx$tissue, 2, verbose = FALSE, max_outer = 3))
  calls <- list(
    print = function(f) utils::capture.output(print(f)),
    summary = function(f) summary(f),
    predict = function(f) predict(f, fx$x[1:3, ], fx$tissue[1:3]),
    logLik = function(f) logLik(f),
    nobs = function(f) nobs(f),
    plot = function(f) plot(f),
    as.data.frame = function(f) as.data.frame(f))
  for (part in c("converged", "settings", "grid", "classes", "objective", "n_items")) {
    damaged <- fit
    damaged[[part]] <- NULL
    for (m in names(calls))
      expect_error(calls[[m]](damaged), sprintf("not a whole fit of zephor\\(\\): part\\(s\\) %s", part),
                   info = paste(m, part))
  }
  expect_error(nobs(structure(list(), class = "zephor")), "not a whole fit")
})

test_that("a density below the smallest double gives finite smoother shares", {
  # An item without membership in a class whose density at its bin is
  # subnormal: its share must be 0, not 0 * Inf.
  p <- matrix(c(1, 0, 0, 1), 2, 2)                 # classes x items
  bins <- matrix(c(0L, 1L), 2, 1)
  dens <- array(c(1, 1e-310, 1, 1), c(2, 1, 2))    # bins x groups x classes
  shares <- .Call(ZEPHOR:::ZEPHOR_smoother_shares, p, bins, dens, 1, c(1, 1))
  expect_identical(shares, matrix(c(1, 1), 1, 2))
  # The fit where the fuzzer met it: 5 items, 3 classes and a tiny prior.
  case <- fuzzf_case(2, 604)
  fit <- suppressWarnings(do.call(zephor, c(case$args, list(verbose = FALSE, max_outer = 4))))
  expect_true(is.finite(attr(logLik(fit), "df")))
})

test_that("a count of tissues or classes beyond the data is refused before allocating, in plain words", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"))
  # Three items in one tissue but 1e8 tissues asked for: classes x tissues
  # arrays of 1.6 GB and more. Run under an address-space limit of 1.5 GB,
  # so that a call which tries to allocate them fails without harm.
  script <- tempfile(fileext = ".R")
  writeLines(r"--(
    suppressPackageStartupMessages(library(ZEPHOR))
    ns <- asNamespace("ZEPHOR")
    p <- matrix(0.5, 2, 3); bins <- matrix(0L, 3, 1); tissue <- c(1, 1, 1)
    calls <- list(
      result = quote(.Call(ns$ZEPHOR_result, p, factor(c(1, 1, 1)), n_t)),
      result_codes = quote(.Call(ns$ZEPHOR_result, p, c(1L, 1L, 1L), n_t)),
      update = quote(.Call(ns$ZEPHOR_update, bins, tissue, n_t, p, c(1, 1), 1L,
                           array(1, c(1, 1, 2)), 1, 1, NULL)),
      shard_workspace = quote(.Call(ns$ZEPHOR_shard_workspace, bins, tissue, n_t, p,
                                    c(1, 1), 1L, 1L, 1, 1)),
      # n_t classes of three items: a 2.4 GB classes x items matrix.
      class_memberships = quote(.Call(ns$ZEPHOR_class_memberships, c(1L, 1L, 1L), n_t)))
    out <- character(0)
    for (n_t in list(1L, 1e8)) for (nm in names(calls))
      out[paste(nm, n_t)] <- tryCatch({ eval(calls[[nm]]); "finished" },
                                      error = function(e) conditionMessage(e))
    saveRDS(out, commandArgs(trailingOnly = TRUE)[1])
  )--", script)
  result_file <- tempfile(fileext = ".rds")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  cmd <- sprintf("ulimit -v 1500000 && R_LIBS=%s exec %s --vanilla %s %s", shQuote(libs),
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                 shQuote(result_file))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE,
                                  timeout = 120))
  expect_null(attr(out, "status"), label = paste(out, collapse = "\n"))
  res <- readRDS(result_file)
  # A factor's levels are its tissues; a set of items may have tissues
  # without items, so there only the memory check can refuse.
  memory <- "not enough memory: the call needs "
  refused <- c(result = "n_tissues must be the number of levels of tissue",
               result_codes = memory, update = memory, shard_workspace = memory,
               class_memberships = memory)
  for (nm in names(refused)) {
    expect_identical(res[[paste(nm, 1)]], "finished", label = nm)
    expect_true(startsWith(res[[paste(nm, 1e8)]], refused[[nm]]), label = res[[paste(nm, 1e8)]])
  }
})

test_that("a fit without bins sets up its kernels without touching memory it lacks", {
  # The sanitizer build reported a reference bound to null here: the bin
  # coordinates of zero bins have no memory. The result stays as it was.
  args <- list(item_data = matrix(0, 2, 2), tissue_label = c(0, 0),
               group_label = c(7, 0, 7, 1), kernel_precision = diag(4),
               p = matrix(0, 0, 2), alpha = numeric(0), n_outer = 3L, n_inner = 3L,
               n_classes = 0L, bin_index = matrix(c(2, 0, 2, 0, 1, 2), 2),
               bin_coords = matrix(1, 3, 4), n_bins = 0)
  fit <- do.call(ebmme_cpp_binned, args)
  expect_identical(dim(fit$fs_binned), c(0L, 3L, 0L))
  expect_identical(dim(fit$all_as), c(0L, 1L, 3L))
})
