# The fit sharded by tissue over a local socket cluster. Every cluster here
# has two workers and is stopped however the test ends.

# A local cluster of n workers, or a skip where none can start; the caller
# stops it (on.exit) however the test ends.
local_cluster <- function(n = 2L) {
  cl <- tryCatch(parallel::makePSOCKcluster(n, timeout = 120),
                 error = function(e) NULL)
  if (is.null(cl)) skip("a local socket cluster cannot be started here")
  cl
}

ns <- asNamespace("ZEPHOR")

test_that("shards are whole tissues, balanced by items, the same every time", {
  split <- ns$.zephor_shard_split
  cases <- list(
    list(sizes = c(10, 50, 20, 20, 5), workers = 3,
         shards = list(c(1L, 3L), 2L, 4:5)),
    list(sizes = c(5, 5, 5, 5), workers = 2, shards = list(c(1L, 3L), c(2L, 4L))),
    list(sizes = c(100, 1, 1, 1), workers = 2, shards = list(1L, 2:4)),
    list(sizes = c(7, 3), workers = 4, shards = list(1L, 2L)),
    list(sizes = 9, workers = 1, shards = list(1L)))
  for (case in cases) {
    got <- split(case$sizes, case$workers)
    expect_identical(got, case$shards, info = paste(case$sizes, collapse = " "))
    expect_identical(sort(unlist(got)), seq_along(case$sizes))
  }
  # No shard holds more than the most even split allows by a tissue.
  set.seed(3)
  sizes <- rpois(40, 200)
  load <- vapply(split(sizes, 6), function(s) sum(sizes[s]), 0)
  expect_lt(max(load) - min(load), max(sizes))
  expect_message(ns$.zephor_shard_plan(c(7, 3), 4),
                 "2 tissue\\(s\\) for 4 workers.*2 worker\\(s\\) stay idle")
})

test_that("the backend runs stages on the workers and names a failing shard", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  dir <- tempfile("shards")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  set.seed(1)
  for (t in c("s1", "s2", "s3"))
    saveRDS(matrix(rnorm(20), 10, 2, dimnames = list(NULL, c("u", "v"))),
            file.path(dir, paste0(t, ".rds")))
  reader <- local({
    d <- dir
    function(t) readRDS(file.path(d, paste0(t, ".rds")))
  })
  info <- ns$.zephor_cluster_setup(cl, threads = 2)
  expect_identical(info$threads, c(2L, 2L))
  expect_false(any(info$pid == Sys.getpid()))
  b <- ns$.zephor_cluster_backend(cl, list(c("s1", "s3"), "s2"), info = info)
  tissues <- list(list(tissues = c("s1", "s3")), list(tissues = "s2"))
  r <- b$run("read", list(reader = reader, reader_args = list()), tissues)
  expect_identical(lapply(r, `[[`, "sizes"), list(c(10L, 10L), 10L))

  # An error in a stage names the worker and the shard's tissues, and the
  # cluster stays usable.
  err <- expect_error(
    b$run("read", list(reader = function(t) if (t == "s2") stop("no file for ", t)
                        else matrix(1, 2, 2), reader_args = list()), tissues),
    class = "zephor_shard_error")
  expect_match(conditionMessage(err), paste0(
    "worker 2 \\(pid ", info$pid[2], " on .*\\) failed in stage \"read\" of ",
    "shard 2 \\(tissue s2\\): no file for s2"))
  expect_error(b$run("read", list()), "cannot go on after an earlier failure",
               class = "zephor_shard_error")
  b$close()
  b <- ns$.zephor_cluster_backend(cl, list(c("s1", "s3"), "s2"), info = info)
  err <- expect_error(
    b$run("read", list(reader = function(t) "text", reader_args = list()),
          tissues), class = "zephor_shard_error")
  expect_match(conditionMessage(err),
               "reader\\(\"s1\"\\) must return a numeric matrix")
  b$close()
  expect_equal(parallel::clusterEvalQ(cl, length(ls(asNamespace("ZEPHOR")$.zephor_shard_store))),
               list(0L, 0L))
})
