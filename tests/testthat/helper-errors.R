# Helpers for the failure, entry-layer and console tests: small valid
# argument lists, a runner that records what a call printed and how it
# failed, and a table checker.

# Smallest inputs that exercise every argument: three items in two tissues,
# two classes, two feature groups of one feature each, three bins.
err_fit_args <- function() {
  list(item_data = matrix(0, 3, 1), tissue_label = c(0, 1, 0),
       group_label = c(2, 5), kernel_precision = diag(2),
       p = matrix(c(0.6, 0.4, 0.3, 0.7, 0.5, 0.5), 2, 3), alpha = c(1, 1),
       n_outer = 1L, n_inner = 1L, n_classes = 2L,
       bin_index = matrix(c(0, 1, 2, 2, 1, 0), 3, 2),
       bin_coords = matrix(c(0, 1, 2, 0, 0.5, 1), 3, 2), n_bins = 3L)
}

err_density <- function() array(seq(0.1, 1.2, by = 0.1), c(3, 2, 2))

err_newtissue_args <- function() {
  list(tissue_label = c(0, 1, 0), group_label = c(5, 7), n_classes = 2L,
       bin_index = matrix(c(0, 1, 2, 2, 1, 0), 3, 2),
       smoothed_density = err_density(), alpha = c(1, 1), n_iter = 2L)
}

err_predict_args <- function() {
  list(tissue_label = c(0, 1, 0), group_label = c(5, 7), n_classes = 2L,
       bin_index = matrix(c(0, 1, 2, 2, 1, 0), 3, 2),
       smoothed_density = err_density(), a = matrix(c(1, 2, 3, 4), 2, 2))
}

# args with the named elements of `changes` replaced (NULL values included).
err_with <- function(args, changes) {
  for (name in names(changes)) args[name] <- list(changes[[name]])
  args
}

# Evaluates expr with R's standard output and error console each sent to a
# file of their own. Returns the value, the error condition (or NULL) and the
# exact text written to either stream, and the messages of any warnings
# (R's own coercion of counts warns about values it turns into NA).
err_console <- function(expr) {
  out_file <- tempfile("out")
  err_file <- tempfile("err")
  out_con <- file(out_file, open = "w")
  err_con <- file(err_file, open = "w")
  sink(out_con)
  sink(err_con, type = "message")
  value <- NULL
  condition <- NULL
  warnings <- character()
  tryCatch(value <- withCallingHandlers(expr, warning = function(w) {
             warnings <<- c(warnings, conditionMessage(w))
             invokeRestart("muffleWarning")
           }),
           error = function(e) condition <<- e,
           finally = {
             sink(type = "message")
             sink()
             close(err_con)
             close(out_con)
           })
  read <- function(f) {
    n <- file.size(f)
    text <- if (n > 0) readChar(f, n, useBytes = TRUE) else ""
    unlink(f)
    text
  }
  list(value = value, condition = condition, out = read(out_file),
       err = read(err_file), warnings = warnings)
}

# First class and message of the error that calling routine `fun` (a name)
# with `args` raises; c("ok", "") when it succeeds. Output is swallowed.
err_first_class <- function(fun, args) {
  run <- err_console(do.call(fun, args))
  if (is.null(run$condition)) return(c("ok", ""))
  c(class(run$condition)[1], conditionMessage(run$condition))
}

# Checks a table of cases: each case is list(label, changes, class, message)
# applied to the baseline `base` of routine `fun`.
err_check_cases <- function(fun, base, cases) {
  for (case in cases) {
    got <- err_first_class(fun, err_with(base, case[[2]]))
    expect_identical(got, c(case[[3]], case[[4]]),
                     label = sprintf("%s: %s", fun, case[[1]]))
  }
}

err_case <- function(label, changes, class, message) {
  list(label, changes, class, message)
}

# Messages that several tables share.
err_msg <- list(
  not_matrix = "Not a matrix.",
  cube = paste0("Error converting object to arma::Cube<T>:\n",
                "Input array must have exactly 3 dimensions.\n"),
  mat_op = "Mat::operator(): index out of bounds",
  cube_op = "Cube::operator(): index out of bounds",
  unique_nan = "unique(): detected NaN",
  no_elements = "max(): object has no elements",
  mat_too_large =
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
  cube_too_large =
    "Cube::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
)

err_incompatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}

err_extent <- function(n) sprintf("Expecting a single value: [extent=%d].", n)

err_negative <- function(name, shown) {
  sprintf("%s must not be negative (got %s)", name, shown)
}

# ------------------------------------------------------------ native shim --
# The shim that calls ZEPHOR's unregistered exports takes several seconds to
# compile, so the compiler starts in the background as soon as the helpers
# load and the test that needs it waits for it.
err_shim <- new.env()

err_shim_start <- function() {
  if (!is.null(err_shim$dir) || .Platform$OS.type != "unix") return(invisible())
  src <- test_path("native", "exports_shim.cpp")
  r <- file.path(R.home("bin"), "R")
  cxx <- suppressWarnings(system2(r, c("CMD", "config", "CXX"), stdout = TRUE,
                                  stderr = FALSE))
  compiler <- strsplit(trimws(paste(cxx, collapse = " ")), " +")[[1]][1]
  if (!file.exists(src) || is.na(compiler) || !nzchar(Sys.which(compiler)))
    return(invisible())
  dir <- tempfile("shim")
  dir.create(dir)
  file.copy(src, dir)
  includes <- vapply(c("Rcpp", "RcppArmadillo"), function(p)
    system.file("include", package = p), "")
  if (!all(nzchar(includes))) return(invisible())  # headers not on the path
  cmd <- sprintf(
    "cd %s && echo $$ > pid && PKG_CPPFLAGS=%s %s CMD SHLIB -o shim.so exports_shim.cpp > build.log 2>&1; echo $? > done",
    shQuote(dir), shQuote(paste0("-I", includes, collapse = " ")), shQuote(r))
  # In a session of its own, so that a compile still running when R exits
  # (a run without the test that needs it) can be stopped as a whole.
  setsid <- Sys.which("setsid")
  shell <- if (nzchar(setsid)) c(setsid, "sh") else "sh"
  system2(shell[1], c(shell[-1], "-c", shQuote(cmd)), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  err_shim$dir <- dir
  if (nzchar(setsid)) reg.finalizer(err_shim, err_shim_stop, onexit = TRUE)
  invisible()
}

err_shim_stop <- function(shim) {
  dir <- shim$dir
  if (is.null(dir) || file.exists(file.path(dir, "done"))) return(invisible())
  pid_file <- file.path(dir, "pid")
  if (!file.exists(pid_file)) return(invisible())
  pid <- suppressWarnings(as.integer(readLines(pid_file, warn = FALSE)))
  if (length(pid) == 1L && !is.na(pid) && pid > 1L)
    system2("kill", c("-TERM", paste0("-", pid)), stdout = FALSE, stderr = FALSE)
  invisible()
}

# Path of the compiled shim, or the reason why there is none.
err_shim_path <- function(timeout = 180) {
  err_shim_start()
  dir <- err_shim$dir
  if (is.null(dir))
    return(list(path = NULL, why = "no C++ compiler or no Rcpp headers"))
  done <- file.path(dir, "done")
  started <- Sys.time()
  while (!file.exists(done) || file.size(done) == 0) {
    if (difftime(Sys.time(), started, units = "secs") > timeout)
      return(list(path = NULL, why = "the shim's compiler timed out"))
    Sys.sleep(0.05)
  }
  if (trimws(readLines(done)) != "0")
    stop("the shim did not compile:\n",
         paste(readLines(file.path(dir, "build.log")), collapse = "\n"))
  list(path = file.path(dir, "shim.so"), why = "")
}

tryCatch(err_shim_start(), error = function(e) NULL)
