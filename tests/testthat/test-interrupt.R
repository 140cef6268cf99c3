# A user interrupt during a long fit ends the call as R's interrupt, soon
# after the signal, in the density stage as in the membership updates. The
# fits run in a child R process that sends SIGINT to itself.

# What every child script starts with: its arguments (the result file, the
# file for the time of the signal, the thread count), the package, and a
# signal sent to itself after `delay` seconds, with the time written first.
child_prelude <- r"--(
args <- commandArgs(trailingOnly = TRUE)
result_file <- args[1]
stamp_file <- args[2]
suppressPackageStartupMessages(library(ZEPHOR))
zephor_threads(as.integer(args[3]))
interrupt_after <- function(delay) {
  unlink(stamp_file)
  system(sprintf("(sleep %s; date +%%s.%%N > %s; kill -INT %d) > /dev/null 2>&1 &",
                 delay, shQuote(stamp_file), Sys.getpid()))
}

since_signal <- function() {
  now <- as.numeric(Sys.time())
  while (!file.exists(stamp_file) || file.size(stamp_file) == 0) Sys.sleep(0.01)
  now - as.numeric(readLines(stamp_file))
}
)--"

# Runs one of the scripts below in a child Rscript with the given thread
# count; the script gets the file for its results and the file for the time
# of the signal.
run_child <- function(script_text, threads, stderr = FALSE, timeout = 120) {
  script <- tempfile(fileext = ".R")
  writeLines(c(child_prelude, script_text), script)
  result_file <- tempfile(fileext = ".rds")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script), shQuote(result_file),
                                             shQuote(tempfile()), threads),
                                  stdout = TRUE, stderr = stderr,
                                  env = paste0("R_LIBS=", shQuote(libs)), timeout = timeout))
  list(out = out, result_file = result_file)
}

child_script <- r"--(

# One group of 16000 bins: a single density stage takes seconds.
many_bins <- function() {
  n_items <- 50L
  n_bins <- 16000L
  list(item_data = matrix(0, n_items, 1), tissue_label = rep(0, n_items), group_label = 0,
       kernel_precision = matrix(1), p = matrix(0.5, 2, n_items), alpha = c(1, 1),
       n_outer = 1L, n_inner = 1L, n_classes = 2L,
       bin_index = matrix(as.numeric(seq_len(n_items) %% n_bins), n_items, 1),
       bin_coords = matrix(seq_len(n_bins) / n_bins, n_bins, 1), n_bins = n_bins)
}
# 100000 items and 20000 membership updates per outer iteration.
many_updates <- function() {
  n_items <- 100000L
  list(item_data = matrix(0, n_items, 1), tissue_label = rep(0:3, length.out = n_items),
       group_label = 0, kernel_precision = matrix(1), p = matrix(c(0.3, 0.7), 2, n_items),
       alpha = c(1, 1), n_outer = 3L, n_inner = 20000L, n_classes = 2L,
       bin_index = matrix(as.numeric(seq_len(n_items) %% 10), n_items, 1),
       bin_coords = matrix(1:10 / 10, 10, 1), n_bins = 10L)
}


results <- list()

args <- many_bins()
cat("<bins:")
interrupt_after(0.5)
how <- tryCatch({ do.call(ebmme_cpp_binned, args); "finished" },
                interrupt = function(e) class(e),
                error = function(e) "error")
results$bins <- list(how = how, delay = since_signal())
cat(">")

# An error handler alone lets the interrupt through.
args <- many_updates()
cat("<updates:")
interrupt_after(0.5)
how <- tryCatch(
  tryCatch({ do.call(ebmme_cpp_binned, args); "finished" },
           error = function(e) "error"),
  interrupt = function(e) class(e))
results$updates <- list(how = how, delay = since_signal())
cat(">")

# The process goes on working.
cat("<small:")
small <- ebmme_cpp_binned(matrix(0, 2, 1), c(0, 0), 1, matrix(1), matrix(1, 1, 2), 1, 1L,
                          1L, 1L, matrix(c(0, 1), 2), matrix(c(0, 1), 2), 2L)
cat(">")
results$small <- small$fs_binned
saveRDS(results, result_file)
)--"

test_that("an interrupt ends a long fit as R's interrupt within a second", {
  skip_on_os("windows")
  # On one thread, and on several (the stages then run in parallel chunks
  # and the calling thread looks for the interrupt between them).
  for (threads in c(1L, 4L)) {
    run <- run_child(child_script, threads)
    out <- run$out
    expect_null(attr(out, "status"))
    # The dots printed so far stay, without a line end; the next fit prints
    # its own dot and line end.
    expect_identical(paste(out, collapse = "\n"), "<bins:.><updates:.><small:.\n>")
    res <- readRDS(run$result_file)
    for (fit in c("bins", "updates")) {
      label <- sprintf("%s, %d threads", fit, threads)
      expect_identical(res[[fit]]$how, c("interrupt", "condition"), label = label)
      expect_lt(res[[fit]]$delay, 2, label = sprintf("seconds from signal to end (%s)", label))
      expect_gt(res[[fit]]$delay, 0, label = label)
    }
    expect_equal(as.vector(res$small), rep(0.8032653298563167, 2), tolerance = 1e-15)
  }
})

loop_child_script <- r"--(
set.seed(1)
n <- 100000L
cls <- rep(1:2, length.out = n)
x <- cbind(u = rnorm(n, c(-1, 1)[cls]), v = rnorm(n))
tissue <- rep(c("a", "b"), each = n / 2)
cat("<loop:")
# Labels as the start: the loop begins at once; each outer iteration of
# 20000 membership updates takes seconds.
interrupt_after(1)
how <- tryCatch(
  tryCatch({ zephor(x, tissue, 2, init = cls, n_inner = 20000, max_outer = 3,
                    tol = 0, verbose = FALSE); "finished" },
           error = function(e) "error"),
  interrupt = function(e) class(e))
delay <- since_signal()
cat(">")
cat("<small:")
small <- zephor(x[1:200, ], tissue[1:200], 2, init = cls[1:200], max_outer = 3,
                tol = 0, verbose = FALSE)
cat(">")
saveRDS(list(how = how, delay = delay, small = small$memberships), result_file)
)--"

test_that("an interrupt ends the native model loop as R's interrupt; the next fit works", {
  skip_on_os("windows")
  for (threads in c(1L, 4L)) {
    run <- run_child(loop_child_script, threads)
    out <- run$out
    expect_null(attr(out, "status"))
    # verbose = FALSE: nothing but the markers.
    expect_identical(paste(out, collapse = "\n"), "<loop:><small:>")
    res <- readRDS(run$result_file)
    label <- sprintf("%d threads", threads)
    expect_identical(res$how, c("interrupt", "condition"), label = label)
    expect_lt(res$delay, 2, label = sprintf("seconds from signal to end (%s)", label))
    expect_equal(dim(res$small), c(200L, 2L))
    expect_true(all(is.finite(res$small)))
  }
})

# The same for newtissue, predictlogsum and predict(), and for a time limit:
# it ends the call with R's own time-limit error, which an error handler
# catches. Every case is followed by a small call that must work.
routines_script <- r"--(

outcome <- function(expr) {
  tryCatch(tryCatch({ force(expr); "finished" },
                    error = function(e) c("error", conditionMessage(e))),
           interrupt = function(e) class(e))
}
interrupted <- function(expr, delay) {
  interrupt_after(delay)
  how <- outcome(expr)
  list(how = how, delay = since_signal())
}
timed_out <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  how <- outcome({ setTimeLimit(elapsed = 1, transient = TRUE); force(expr) })
  setTimeLimit()
  list(how = how, seconds = proc.time()[["elapsed"]] - t0)
}

set.seed(1)
n_bins <- 100L
# Few items and an unbounded number of iterations.
few <- list(tissue_label = rep(0:1, 500), group_label = 0, n_classes = 3L,
            bin_index = matrix(as.numeric(sample(0:(n_bins - 1L), 1000, TRUE)), ncol = 1),
            smoothed_density = array(runif(n_bins * 3), c(n_bins, 1, 3)),
            alpha = c(1, 1, 1), n_iter = .Machine$integer.max)
# One pass over 2e6 items of 10 classes: about half a second on one thread,
# on which it runs whatever the others use (its loops are those of
# newtissue, which runs on all of them).
n <- 2e6
many <- list(tissue_label = rep(0, n), group_label = 0, n_classes = 10L,
             bin_index = matrix(as.numeric(sample(0:(n_bins - 1L), n, TRUE)), ncol = 1),
             smoothed_density = array(runif(n_bins * 10), c(n_bins, 1, 10)),
             a = matrix(1, 10, 1))
x <- matrix(rnorm(400), 200, 2)
fit <- zephor(x, rep(c("s1", "s2"), 100), 2, max_outer = 3, verbose = FALSE)
new_x <- x[sample(200, 1e5, TRUE), ]
small <- function() predict(fit, x[1:20, ], tissue = "s9", type = "proportions", new_tissues = TRUE)
want <- small()

res <- list()
res$newtissue <- interrupted(do.call(newtissue, few), 0.5)
res$after_newtissue <- identical(small(), want)
threads <- zephor_threads(1)
res$predictlogsum <- interrupted(do.call(predictlogsum, many), 0.15)
zephor_threads(threads)
res$after_predictlogsum <- identical(small(), want)
res$predict <- interrupted(predict(fit, new_x, tissue = "new", n_iter = 1e6, new_tissues = TRUE),
                           0.5)
res$after_predict <- identical(small(), want)
res$limit_newtissue <- timed_out(do.call(newtissue, few))
res$after_limit <- identical(small(), want)
res$limit_zephor <- timed_out(zephor(matrix(rnorm(2e4), 1e4, 2), rep(1:2, 5e3), 3,
                                     init = "random", n_inner = 1e6, verbose = FALSE))
saveRDS(res, result_file)
)--"

test_that("an interrupt or a time limit ends newtissue, predictlogsum and predict() soon", {
  skip_on_os("windows")
  for (threads in c(1L, 4L)) {
    run <- run_child(routines_script, threads, stderr = TRUE, timeout = 180)
    out <- run$out
    expect_null(attr(out, "status"), label = paste(out, collapse = "\n"))
    res <- readRDS(run$result_file)
    for (what in c("newtissue", "predictlogsum", "predict")) {
      label <- sprintf("%s, %d threads", what, threads)
      expect_identical(res[[what]]$how, c("interrupt", "condition"), label = label)
      expect_lt(res[[what]]$delay, 2, label = sprintf("seconds from signal to end (%s)", label))
      expect_true(res[[paste0("after_", what)]], label = label)
    }
    for (what in c("limit_newtissue", "limit_zephor")) {
      label <- sprintf("%s, %d threads", what, threads)
      expect_identical(res[[what]]$how, c("error", "reached elapsed time limit"), label = label)
      expect_lt(res[[what]]$seconds, 3, label = label)
    }
    expect_true(res$after_limit)
  }
})
