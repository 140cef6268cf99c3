# Calls too large for the process's own address-space limit are refused
# before anything is allocated, with a message that says what was needed,
# what is left and what to make smaller; arrays without elements cost no
# memory whatever their other dimensions. Run in a child R process under
# `ulimit -v`.

memory_script <- r"--(
suppressPackageStartupMessages(library(ZEPHOR))
zephor_threads(1)
caught <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  r <- tryCatch({ force(expr); "finished" }, error = function(e) e)
  list(class = if (is.character(r)) r else class(r),
       message = if (is.character(r)) "" else conditionMessage(r),
       seconds = proc.time()[["elapsed"]] - t0)
}
n <- 1e6
res <- list(
  # Results and working arrays of 2.4 GB and more each.
  newtissue = caught(newtissue(rep(0, n), 0, 300L, matrix(0, n, 1), array(1, c(1, 1, 300)),
                               rep(1, 300), 1L)),
  predictlogsum = caught(predictlogsum(rep(0, n), 0, 300L, matrix(0, n, 1),
                                       array(1, c(1, 1, 300)), matrix(1, 300, 1))),
  fit = caught(capture.output(ebmme_cpp_binned(matrix(0, 3e6, 0), rep(0, 3e6), 0, matrix(1),
                                               matrix(1, 1, 1), 1, 1L, 1L, 100L,
                                               matrix(0, 3e6, 1), matrix(0, 1, 1), 1L))),
  # A density array of 2e8 empty slices, and results of 2e8 empty slices.
  empty_density = caught(newtissue(0, 0, 2L, matrix(0, 1, 1), array(0, c(1, 0, 2e8)),
                                   c(1, 1), 1L)),
  empty_density_pred = caught(predictlogsum(0, 0, 2L, matrix(0, 1, 1), array(0, c(1, 0, 2e8)),
                                            matrix(1, 2, 1))),
  empty_items_new = caught(newtissue(numeric(0), 0, 200000000L, matrix(0, 0, 1),
                                     array(1, c(1, 1, 1)), 1, 2L)),
  empty_items_pred = caught(predictlogsum(numeric(0), 0, 200000000L, matrix(0, 0, 1),
                                          array(1, c(1, 1, 1)), matrix(0, 0, 0))),
  # A call that fits still works.
  fits = caught(predictlogsum(rep(0, 1e4), 0, 3L, matrix(0, 1e4, 1), array(1, c(1, 1, 3)),
                              matrix(1, 3, 1))))
res$peak_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmPeak", readLines("/proc/self/status"),
                                                  value = TRUE)))
saveRDS(res, commandArgs(trailingOnly = TRUE)[1])
)--"

test_that("under an address-space or data-size limit, large calls fail clearly before allocating", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"))
  script <- tempfile(fileext = ".R")
  writeLines(memory_script, script)
  result_file <- tempfile(fileext = ".rds")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  limit_kb <- 1500000
  for (limit in c("address-space limit (ulimit -v)", "data-size limit (ulimit -d)")) {
    option <- if (grepl("-v", limit, fixed = TRUE)) "-v" else "-d"
    cmd <- sprintf("ulimit %s %d && R_LIBS=%s exec %s --vanilla %s %s", option, limit_kb,
                   shQuote(libs), shQuote(rscript), shQuote(script), shQuote(result_file))
    out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE,
                                    timeout = 120))
    expect_null(attr(out, "status"), label = paste(out, collapse = "\n"))
    res <- readRDS(result_file)
    shortage <- c("std::bad_alloc", "C++Error", "error", "condition")
    reduce <- c(newtissue = "use fewer items (rows of bin_index), classes or feature groups",
                predictlogsum = "use fewer items (rows of bin_index), classes or feature groups",
                fit = "use fewer items, classes, tissues or outer iterations")
    for (what in names(reduce)) {
      r <- res[[what]]
      expect_identical(r$class, shortage, label = what)
      expect_true(startsWith(r$message, "not enough memory: the call needs "), label = r$message)
      expect_true(grepl(paste0(" GB for its results and working arrays, but the process's ",
                               limit, " leaves "), r$message, fixed = TRUE), label = r$message)
      expect_true(grepl(reduce[[what]], r$message, fixed = TRUE), label = r$message)
      expect_lt(r$seconds, 1, label = what)
    }
    for (what in c("empty_density", "empty_density_pred")) {
      expect_identical(res[[what]]$class,
                       c("std::out_of_range", "C++Error", "error", "condition"), label = what)
      expect_identical(res[[what]]$message, "Cube::operator(): index out of bounds", label = what)
    }
    for (what in c("empty_items_new", "empty_items_pred", "fits"))
      expect_identical(res[[what]]$class, "finished", label = paste(what, res[[what]]$message))
    # Nothing came near the limit.
    if (option == "-v") expect_lt(res$peak_kb, limit_kb * 0.8)
  }
})

# The control group's limit, less what the group uses (file pages it can
# drop not counted), in cgroup v1 and v2. A private mount namespace shows the
# child R process made-up control files in place of the real ones; where
# such namespaces cannot be made, the test is skipped.
test_that("the memory check counts the control group's limit", {
  skip_on_os("windows")
  unshare <- Sys.which("unshare")
  skip_if(!nzchar(unshare), "no unshare")
  skip_if_not(file.exists("/proc/self/mountinfo"))
  mounts <- readLines("/proc/self/mountinfo")
  cgroup_point <- function(type, option) {
    hit <- grepl(paste0(" - ", type, " "), mounts, fixed = TRUE) &
      (is.null(option) | grepl(paste0("[ ,]", option, "(,|$)"), mounts))
    if (!any(hit)) return(NA_character_)
    strsplit(mounts[which(hit)[1]], " ", fixed = TRUE)[[1]][5]
  }
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(ZEPHOR))", "zephor_threads(1)",
               "n <- 1e5",
               "e <- tryCatch(newtissue(rep(0, n), 0, 100L, matrix(0, n, 1),",
               "              array(1, c(1, 1, 100)), rep(1, 100), 1L), error = function(e) e)",
               "cat(if (inherits(e, 'error')) conditionMessage(e) else 'finished')"), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  rscript <- file.path(R.home("bin"), "Rscript")
  # 242 MB are needed: 100 MB are left by v1's files, 50 MB by v2's.
  versions <- list(
    v1 = list(point = cgroup_point("cgroup", "memory"),
              files = list(memory.limit_in_bytes = "2100000000",
                           memory.usage_in_bytes = "2050000000",
                           memory.stat = c("cache 1", "total_inactive_file 50000000")),
              left = "100 MB"),
    v2 = list(point = cgroup_point("cgroup2", NULL),
              files = list(memory.max = "1000000000", memory.current = "990000000",
                           memory.stat = c("anon 1", "inactive_file 40000000")),
              left = "50 MB"))
  tried <- 0L
  for (v in names(versions)) {
    ver <- versions[[v]]
    if (is.na(ver$point)) next
    fake <- tempfile()
    dir.create(fake)
    for (f in names(ver$files)) writeLines(ver$files[[f]], file.path(fake, f))
    cmd <- sprintf("mount --bind %s %s && R_LIBS=%s exec %s --vanilla %s", shQuote(fake),
                   shQuote(ver$point), shQuote(libs), shQuote(rscript), shQuote(script))
    out <- suppressWarnings(system2(unshare, c("-m", "--propagation", "private", "sh", "-c",
                                               shQuote(cmd)), stdout = TRUE, stderr = FALSE,
                                    timeout = 60))
    if (!is.null(attr(out, "status"))) next  # no private mounts here
    tried <- tried + 1L
    expect_identical(paste(out, collapse = "\n"), paste0(
      "not enough memory: the call needs 242 MB for its results and working arrays, but ",
      "the memory limit of the process's control group leaves ", ver$left, "; use fewer ",
      "items (rows of bin_index), classes or feature groups per call"), label = v)
  }
  skip_if(tried == 0L, "private mount namespaces are not available")
})
