# Every result has the same bits for any thread count and any order in which
# workers take blocks; the count follows the environment at load time and
# zephor_threads(); forked children work; a process short of room for
# threads runs on fewer.

test_that("results are identical on 1, 2, 3 and 7 threads, whoever runs which block", {
  cases <- list(
    tissues = thr_case(1, 30000L, 6L, 5L),
    one_tissue = thr_case(2, 20000L, 4L, 1L, groups = c(4, 4)),
    many_groups = thr_case(3, 9000L, 3L, 3L, groups = c(1:8, 9, 9), nan_item = FALSE),
    # one group of 6000 bins: kernel weights computed row by row
    wide = thr_case(4, 5000L, 3L, 2L, n_bins = 6000L, groups = 1),
    # more tissues than items in a block: one run per item
    many_tissues = thr_case(7, 12000L, 3L, 1L))
  cases$many_tissues$tissue_label <- as.numeric((seq_len(12000L) * 7L) %% 3000L)
  on.exit(Sys.unsetenv("ZEPHOR_BLOCK_ORDER"), add = TRUE)
  for (name in names(cases)) {
    n_outer <- if (name == "wide") 1L else 2L
    Sys.unsetenv("ZEPHOR_BLOCK_ORDER")
    one <- thr_results(cases[[name]], 1L, n_outer)
    expect_named(one$fit, c("p", "f", "alpha", "lb", "df", "d2f", "d2f_inv", "a",
                            "fs_binned", "all_as"))
    # Workers take blocks as they come; the test switch makes them take the
    # blocks from the last, so that every block meets another worker (and
    # one thread adds its partial sums in another order of blocks).
    for (order in c("", "reverse"))
      for (threads in c(if (order == "reverse") 1L, 2L, 3L, 7L)) {
        Sys.setenv(ZEPHOR_BLOCK_ORDER = order)
        other <- thr_results(cases[[name]], threads, n_outer)
        for (routine in names(one))
          for (key in names(one[[routine]]))
            expect_identical(other[[routine]][[key]], one[[routine]][[key]],
                             label = sprintf("%s %s$%s on %d threads %s", name, routine,
                                             key, threads, order))
      }
  }
})

test_that("tissue counts: one block is the plain sum, more blocks are within 1e-12", {
  old <- zephor_threads()
  on.exit(zephor_threads(old))
  # 2048 items are one block; 2049 and 7000 make a second block of one item
  # and four blocks. With 701 tissues the counts are summed by tissue after
  # each block rather than item by item.
  for (n_items in c(1500L, 2048L, 2049L, 7000L, 7001L)) {
    d <- thr_case(10 + n_items, n_items, 3L, 3L, n_bins = 12L, groups = c(1, 2, 2))
    if (n_items == 7001L) d$tissue_label <- as.numeric((seq_len(n_items) * 7L) %% 701L)
    args <- d[c("item_data", "tissue_label", "group_label", "kernel_precision", "p",
                "alpha")]
    args <- c(args, list(n_outer = 2L, n_inner = 3L), d[c("n_classes", "bin_index",
                                                         "bin_coords", "n_bins")])
    ref <- do.call(ref_fit, args)
    ref_nt <- ref_newtissue(d$tissue_label, d$group_label, d$n_classes, d$bin_index,
                            ref$fs_binned, ref$alpha, 4L)
    for (threads in c(1L, 4L)) {
      got <- thr_results(d, threads)
      label <- sprintf("%d items on %d threads", n_items, threads)
      if (n_items <= 2048L) {
        expect_identical(got$fit, ref, label = label)
        expect_identical(got$newtissue, ref_nt, label = label)
      } else {
        expect_equal(got$fit, ref, tolerance = 1e-12, label = label)
        expect_equal(got$newtissue, ref_nt, tolerance = 1e-12, label = label)
      }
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

test_that("the default is the available cores, set or capped by the environment", {
  default <- function(env, cores = 8L, worker = FALSE, warn = FALSE)
    ZEPHOR:::.zephor_default_threads(env = env, cores = cores, worker = worker, warn = warn)
  cases <- list(
    list(env = c("", "", ""), want = 8L),
    list(env = c("", "", ""), cores = 1L, want = 1L),
    list(env = c("6", "", ""), want = 6L),
    list(env = c("20", "", ""), want = 8L),
    list(env = c("", "2", ""), want = 2L),
    list(env = c("", "", "3,1"), want = 3L),
    list(env = c("5", "4", "6"), want = 4L),
    list(env = c("", "", "100000"), want = 8L),
    list(env = c("", "", ""), worker = TRUE, want = 1L),
    list(env = c("3", "", ""), worker = TRUE, want = 3L))
  for (case in cases)
    expect_identical(default(case$env, if (is.null(case$cores)) 8L else case$cores,
                             isTRUE(case$worker)),
                     case$want, label = paste(c(case$env, case$cores, case$worker),
                                              collapse = "|"))
  # Values that are set but unusable are ignored, with a warning each.
  expect_identical(suppressWarnings(default(c("abc", "0", "-2"))), 8L)
  for (bad in list(c("abc", "", ""), c("", "0", ""), c("", "", "x,2"), c("2.5", "", "")))
    expect_warning(default(bad, warn = TRUE), "is not a whole number >= 1 and is ignored",
                   label = paste(bad, collapse = "|"))
  expect_silent(default(c("", "", ""), warn = TRUE))

  # Cores as parallelly counts them: mc.cores and R CMD check's limit.
  old <- options(mc.cores = 2L)
  expect_lte(ZEPHOR:::.zephor_cores(), 2L)
  options(old)
  expect_false(ZEPHOR:::.zephor_cluster_worker(c("R", "--vanilla")))
  # A worker of a socket cluster leaves the cores to its siblings.
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  libs <- .libPaths()
  parallel::clusterCall(cl, .libPaths, libs)
  expect_identical(parallel::clusterEvalQ(cl, ZEPHOR::zephor_threads())[[1]], 1L)

  info <- zephor_threads(info = TRUE)
  expect_named(info, c("threads", "default", "cores", "threaded", "openmp"))
  expect_identical(info$threads, zephor_threads())
  expect_true(is.logical(info$openmp) && length(info$openmp) == 1L)
  if (.Platform$OS.type == "unix") expect_true(info$threaded)
  expect_error(zephor_threads(2, info = TRUE), "either n or info")
  expect_error(zephor_threads(info = NA), "info must be TRUE or FALSE")

  # At load time, in a fresh process.
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  got <- system2(rscript, c("--vanilla", "-e", shQuote("cat(ZEPHOR::zephor_threads())")),
                 stdout = TRUE, env = c(paste0("R_LIBS=", shQuote(libs)), "OMP_THREAD_LIMIT=2"),
                 timeout = 60)
  expect_true(got %in% c("1", "2"))
  err <- tempfile()
  got <- system2(rscript, c("--vanilla", "-e", shQuote("cat(ZEPHOR::zephor_threads())")),
                 stdout = TRUE, stderr = err, timeout = 60,
                 env = c(paste0("R_LIBS=", shQuote(libs)), "ZEPHOR_NUM_THREADS=lots",
                         "OMP_THREAD_LIMIT=", "OMP_NUM_THREADS="))
  expect_match(paste(readLines(err), collapse = "\n"),
               "ZEPHOR_NUM_THREADS=\"lots\" is not a whole number >= 1 and is ignored")
})

# Runs an R script in a fresh process with this library path and a time
# limit, so that a hang fails the test instead of stopping the suite.
thr_child <- function(lines, timeout = 120, prefix = "") {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("source(%s)", shQuote(test_path("helper-random.R"))),
               sprintf("source(%s)", shQuote(test_path("helper-threads.R"))),
               lines), script)
  err <- tempfile()
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  cmd <- sprintf("%sR_LIBS=%s exec %s --vanilla %s", prefix, shQuote(libs), rscript,
                 shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE,
                                  stderr = err, timeout = timeout))
  list(out = trimws(out), status = attr(out, "status"), err = readLines(err))
}

test_that("forked children fit after a multi-threaded fit in the parent", {
  skip_on_os("windows")
  got <- thr_child(c(
    "suppressPackageStartupMessages(library(ZEPHOR))",
    "d <- thr_case(6, 20000L, 4L, 3L)",
    "parent <- thr_results(d, 4L)",
    "kids <- parallel::mclapply(1:2, function(i) thr_results(d, 4L), mc.cores = 2L)",
    "cat(length(kids), vapply(kids, identical, logical(1), parent), '\\n')"))
  expect_null(got$status)
  expect_identical(got$out, "2 TRUE TRUE")
})

test_that("forked children fit when another library used OpenMP before the fork", {
  skip_on_os("windows")
  # A stand-in for another package's OpenMP code, run in the parent before
  # the library is loaded (then first loaded in the children).
  dir <- tempfile("omp-shim-")
  dir.create(dir)
  writeLines(c("#include <R.h>", "#include <Rinternals.h>", "#include <omp.h>",
               "SEXP omp_shim(SEXP threads) {",
               "  double s = 0;",
               "  #pragma omp parallel for num_threads(INTEGER(threads)[0]) reduction(+:s)",
               "  for (int i = 0; i < 4000000; ++i) s += 1.0 / (1.0 + i);",
               "  return Rf_ScalarReal(s);",
               "}"), file.path(dir, "omp_shim.c"))
  writeLines(c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)"),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "omp_shim.c"),
                   stdout = TRUE, stderr = TRUE)
  setwd(old)
  shim <- file.path(dir, paste0("omp_shim", .Platform$dynlib.ext))
  if (!file.exists(shim)) skip("no OpenMP compiler for the shim")
  got <- thr_child(c(
    sprintf("dyn.load(%s)", shQuote(shim)),
    "invisible(.Call('omp_shim', 4L))",
    "d <- thr_case(6, 20000L, 4L, 3L)",
    "kids <- parallel::mclapply(1:2, function(i) {",
    "  suppressPackageStartupMessages(library(ZEPHOR))",
    "  thr_results(d, 4L)",
    "}, mc.cores = 2L)",
    "suppressPackageStartupMessages(library(ZEPHOR))",
    "parent <- thr_results(d, 4L)",
    "cat(length(kids), vapply(kids, identical, logical(1), parent), '\\n')"),
    timeout = 60)
  expect_null(got$status)
  expect_identical(got$out, "2 TRUE TRUE")
})

test_that("idle workers sleep, and the wait settings of OpenMP programs are honoured", {
  skip_on_os("windows")
  # The CPU time the process uses while R sleeps after a threaded fit: idle
  # workers that kept spinning would use about a second per worker.
  run <- c("suppressPackageStartupMessages(library(ZEPHOR))",
           "d <- thr_case(9, 20000L, 4L, 3L)",
           "many <- thr_results(d, 4L)",
           "t0 <- proc.time()",
           "Sys.sleep(1)",
           "idle <- sum((proc.time() - t0)[c('user.self', 'sys.self')])",
           "cat(identical(many, thr_results(d, 1L)), idle < 0.3, '\\n')")
  for (setting in c("", "OMP_WAIT_POLICY=passive", "GOMP_SPINCOUNT=0", "GOMP_SPINCOUNT=10k")) {
    got <- thr_child(run, timeout = 60, prefix = if (nzchar(setting)) paste0(setting, " ") else "")
    expect_null(got$status, label = setting)
    expect_identical(got$out, "TRUE TRUE", label = setting)
  }
  # ACTIVE keeps the workers spinning, as asked.
  got <- thr_child(run, timeout = 60, prefix = "OMP_WAIT_POLICY=ACTIVE ")
  expect_identical(got$out, "TRUE FALSE")
})

test_that("a process without room for every thread fits on fewer, and says so once", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"))
  run <- c("suppressPackageStartupMessages(library(ZEPHOR))",
           "d <- thr_case(8, 12000L, 4L, 3L)",
           "one <- thr_results(d, 1L)",
           "peak <- grep('^VmPeak', readLines('/proc/self/status'), value = TRUE)")
  probe <- thr_child(c(run, "cat(as.numeric(gsub('[^0-9]', '', peak)))"))
  expect_null(probe$status)
  peak_kb <- as.numeric(probe$out)
  # Room for a few thread stacks, far fewer than 200 (the OpenMP runtime
  # ended the whole process here).
  limit <- sprintf("ulimit -v %.0f && ", peak_kb + 70 * 1024)
  got <- thr_child(c(run, "many <- thr_results(d, 200L)", "again <- thr_results(d, 200L)",
                     "cat(identical(many, one), identical(again, one))"), prefix = limit)
  expect_null(got$status)
  expect_identical(got$out, "TRUE TRUE")
  told <- grep("threads could be started", got$err, value = TRUE)
  expect_length(told, 1L)
  expect_match(told, "^ZEPHOR: [0-9]+ of 200 threads could be started \\(the address-space limit")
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
