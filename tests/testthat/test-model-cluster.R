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

# Four tissues of different sizes, three classes; the rows in tissue order
# so that per-tissue files hold the same items in the same order.
cluster_fixture <- function(n = 900, seed = 2) {
  set.seed(seed)
  cls <- sample(1:3, n, TRUE)
  x <- cbind(a = rnorm(n, 2 * cls), b = rnorm(n, -cls), c = rnorm(n) + cls)
  tissue <- sample(c("t1", "t2", "t3", "t4"), n, TRUE, prob = c(4, 3, 2, 1))
  o <- order(tissue)
  list(x = x[o, ], tissue = tissue[o])
}

expect_same_fit <- function(got, want, tol = 1e-10) {
  expect_lt(max(abs(got$memberships - want$memberships)), tol)
  expect_lt(max(abs(got$dirichlet - want$dirichlet) / want$dirichlet), tol)
  for (g in names(want$densities)) {
    # An empty class has no density (NaN) on either side.
    expect_identical(is.na(got$densities[[g]]), is.na(want$densities[[g]]))
    expect_lt(max(abs(got$densities[[g]] - want$densities[[g]]), na.rm = TRUE), tol)
  }
  expect_lt(max(abs(got$trace$objective - want$trace$objective) /
                  abs(want$trace$objective)), tol)
  expect_identical(got$iterations, want$iterations)
  expect_identical(got$class, want$class)
  expect_equal(got$df, want$df, tolerance = tol)
}

test_that("a fit on a cluster equals the fit in the session, for 1 and 2 workers", {
  d <- cluster_fixture()
  # An empty class: the third class starts with no weight and stays empty.
  init <- cbind(runif(nrow(d$x)), 0, runif(nrow(d$x)))
  init <- init / rowSums(init)
  init <- init[, c(1, 3, 2)]
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (case in list(list(init = "gmm", groups = "auto"),
                    list(init = "auto", groups = "auto"),
                    list(init = init, groups = list(1:2, 3)))) {
    # One start each, to keep the test quick (the default's starts are
    # compared below).
    fit <- function(cluster) zephor(d$x, d$tissue, 3, groups = case$groups,
                                    init = case$init, max_outer = 25, tol = 0,
                                    verbose = FALSE, cluster = cluster,
                                    n_starts = 1)
    set.seed(5)
    one <- fit(NULL)
    for (workers in 1:2) {
      set.seed(5)
      got <- fit(cl[seq_len(workers)])
      expect_same_fit(got, one)
      # The default's trial of starts runs as without a cluster.
      expect_identical(got$start_choice, one$start_choice)
      expect_identical(got$tissues, one$tissues)
      expect_identical(nrow(got$shards), 4L)
      expect_identical(sort(unique(got$shards$shard)), seq_len(workers))
    }
    if (is.matrix(case$init)) expect_identical(unname(colSums(got$memberships)[3]), 0)
  }
  expect_null(one$shards)
})

test_that("zephor_shards reads every tissue on its worker and fits it the same", {
  d <- cluster_fixture()
  dir <- tempfile("tissues")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  tissues <- sort(unique(d$tissue))
  for (t in tissues)
    write.csv(d$x[d$tissue == t, ], file.path(dir, paste0(t, ".csv")),
              row.names = FALSE)
  reader <- local({
    where <- dir
    function(tissue, ...) utils::read.csv(file.path(where, paste0(tissue, ".csv")), ...)
  })
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Every item in the subsample: the grid and the start are those of
  # zephor(), rotated onto the within-class axes (the default) or not.
  for (rotate in list(NULL, FALSE)) {
    set.seed(5)
    # A sharded fit has one start.
    one <- zephor(d$x, d$tissue, 3, max_outer = 25, tol = 0, verbose = FALSE,
                  rotate = rotate, n_starts = 1)
    set.seed(5)
    got <- zephor_shards(cl, reader, tissues, 3, max_outer = 25, tol = 0,
                         verbose = FALSE, sizes = table(d$tissue)[tissues],
                         rotate = rotate)
    # write.csv keeps 15 significant digits.
    expect_equal(got$grid$breaks, one$grid$breaks, tolerance = 1e-12)
    expect_equal(got$rotation, one$rotation, tolerance = 1e-12)
    expect_identical(is.null(got$rotation), isFALSE(rotate))
    expect_same_fit(got, one, tol = 1e-8)
    expect_identical(got$outside, one$outside)
    expect_identical(got$outside_items, one$outside_items)
  }
  expect_identical(nrow(got$grid$bin_index), 0L)
  expect_identical(got$shards$items, as.vector(table(d$tissue)[got$shards$tissue]))
  expect_identical(as.character(got$tissue), d$tissue)

  # A smaller subsample: the same items, and so the same fit, for 1 and 2
  # workers; predict() works on the result.
  fits <- lapply(1:2, function(w) {
    set.seed(5)
    zephor_shards(cl[seq_len(w)], reader, tissues, 3, max_outer = 10, tol = 0,
                  verbose = FALSE, subsample = 120, seed = 3)
  })
  expect_identical(fits[[1]]$grid$breaks, fits[[2]]$grid$breaks)
  expect_same_fit(fits[[2]], fits[[1]])
  expect_false(identical(fits[[1]]$grid$breaks, got$grid$breaks))
  pr <- predict(fits[[2]], d$x[1:20, ], tissue = d$tissue[1:20],
                type = "membership")
  expect_identical(dim(pr), c(20L, 3L))

  # The reader's faults name the tissue, the shard and the worker.
  bad <- local({
    where <- dir
    function(tissue) {
      x <- utils::read.csv(file.path(where, paste0(tissue, ".csv")))
      if (tissue == "t3") x[2, 1] <- NA
      x
    }
  })
  expect_error(zephor_shards(cl, bad, tissues, 3, verbose = FALSE),
               "failed in stage \"read\" of shard .*t3.*reader\\(\"t3\"\\) has values that are NA, NaN or infinite in column\\(s\\) 1",
               class = "zephor_shard_error")
  expect_warning(expect_message(
    zephor_shards(cl, reader, "t1", 2, max_outer = 2, verbose = FALSE),
    "1 tissue\\(s\\) for 2 workers"), "the fit stopped at max_outer = 2")
})

test_that("zephor_shards and the cluster argument check their arguments", {
  reader <- function(tissue) matrix(0, 1, 1)
  cl <- structure(list(), class = c("SOCKcluster", "cluster"))
  cases <- list(
    list(quote(zephor_shards("cl", reader, "a", 2)), "cluster must be a cluster"),
    list(quote(zephor_shards(cl, reader, "a", 2)), "cluster must be a cluster"),
    list(quote(zephor_shards(cl2, "f", "a", 2)), "reader must be a function"),
    list(quote(zephor_shards(cl2, reader, c("a", "a"), 2)), "tissues must be distinct; repeated: a"),
    list(quote(zephor_shards(cl2, reader, c("a", NA), 2)), "tissues must be a vector"),
    list(quote(zephor_shards(cl2, reader, c("a", "b"), 2, sizes = 1)), "sizes must be NULL or one number >= 0 per tissue \\(2\\)"),
    list(quote(zephor_shards(cl2, reader, "a", 2, init = "random")), "init must be \"gmm\" or \"kmeans\" here"),
    list(quote(zephor_shards(cl2, reader, "a", 2, bandwidth = "cv")), "bandwidth = \"cv\" needs the items on the driver"),
    list(quote(zephor_shards(cl2, reader, "a", 2, reader_args = 1)), "reader_args must be a list"),
    list(quote(zephor_shards(cl2, reader, "a", 2, seed = 1.5)), "seed must be one whole number"),
    list(quote(zephor(matrix(1:4, 2), 1:2, 1, cluster = "cl")), "cluster must be a cluster"),
    list(quote(zephor(matrix(rnorm(20), 10), rep(1:2, 5), 1:2, cluster = cl2)), "with a cluster, n_classes must be one count"),
    list(quote(zephor(matrix(rnorm(20), 10), rep(1:2, 5), 2, accelerate = TRUE, cluster = cl2)),
         "accelerate = TRUE is not available on a cluster"))
  cl2 <- structure(list(list()), class = c("SOCKcluster", "cluster"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_error(ns$.zephor_threads_rule(data.frame(host = "h", cores = 4L), 0),
               "must be one whole number from 1 to 1024")
  info <- data.frame(host = c("a", "a", "a", "b"), cores = c(8L, 8L, 8L, 3L))
  expect_identical(ns$.zephor_threads_rule(info), c(2L, 2L, 2L, 3L))
  withr_opt <- options(ZEPHOR.worker_threads = 5)
  on.exit(options(withr_opt), add = TRUE)
  expect_identical(ns$.zephor_threads_rule(info), rep(5L, 4))
})

test_that("a worker killed in the middle of a fit ends it with a named error; the next fit works", {
  d <- cluster_fixture(n = 20000, seed = 4)
  cl <- local_cluster()
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  pid <- parallel::clusterCall(cl, Sys.getpid)[[2]]
  # The second worker holds tissues t2 and t3 (the split of these sizes).
  killer <- sprintf("Sys.sleep(2); tools::pskill(%d, tools::SIGKILL)", pid)
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(killer)),
          wait = FALSE)
  t0 <- proc.time()[["elapsed"]]
  err <- expect_error(zephor(d$x, d$tissue, 3, max_outer = 3000, tol = 0,
                             verbose = FALSE, cluster = cl),
                      class = "zephor_shard_error")
  expect_lt(proc.time()[["elapsed"]] - t0, 60)
  expect_match(conditionMessage(err), sprintf(paste0(
    "^worker 2 \\(pid %d on .*\\) failed in stage \"[a-z]+\" of shard 2 ",
    "\\(tissues t2, t3\\): the connection to it was lost .*make a new one"), pid))
  # stopCluster() stops at the lost worker; the sockets of the others are
  # closed here rather than by the garbage collector, with a warning.
  try(parallel::stopCluster(cl), silent = TRUE)
  for (node in cl) try(close(node$con), silent = TRUE)
  cl <- local_cluster()
  keep <- seq(1, nrow(d$x), by = 10)
  set.seed(1)
  # With the default starts: a small fit gets several, on a cluster too.
  one <- zephor(d$x[keep, ], d$tissue[keep], 2, max_outer = 5, tol = 0, verbose = FALSE)
  set.seed(1)
  again <- zephor(d$x[keep, ], d$tissue[keep], 2, max_outer = 5, tol = 0, verbose = FALSE,
                  cluster = cl)
  expect_gt(one$settings$n_starts, 1L)
  expect_identical(again$settings$n_starts, one$settings$n_starts)
  expect_identical(again$start, one$start)
  expect_same_fit(again, one)
})

test_that("an interrupt of the driver stops the workers' stage; the cluster serves the next fit", {
  skip_on_os("windows")
  # The driver runs in a child process that signals itself after 2 s, in
  # the middle of a stage of a million membership updates on each worker.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(r"--(
suppressPackageStartupMessages(library(ZEPHOR))
cl <- tryCatch(parallel::makePSOCKcluster(2), error = function(e) NULL)
if (is.null(cl)) { cat("no cluster\n"); quit(status = 0) }
set.seed(1)
n <- 40000
x <- matrix(rnorm(n), n, 1)
tissue <- rep(1:2, length.out = n)
system(sprintf("(sleep 2; kill -INT %d) > /dev/null 2>&1 &", Sys.getpid()))
t0 <- proc.time()[["elapsed"]]
how <- tryCatch({
  zephor(x, tissue, 2, n_inner = 1e6, max_outer = 2, tol = 0, init = "kmeans",
         verbose = FALSE, cluster = cl)
  "finished"
}, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
t1 <- proc.time()[["elapsed"]]
f <- zephor(x[1:1000, , drop = FALSE], tissue[1:1000], 2, max_outer = 3, tol = 0,
            verbose = FALSE, cluster = cl)
t2 <- proc.time()[["elapsed"]]
left <- sum(lengths(parallel::clusterEvalQ(cl, ls(asNamespace("ZEPHOR")$.zephor_shard_store))))
parallel::stopCluster(cl)
cat(sprintf("%s %.2f %.2f %d %d\n", how, t1 - t0, t2 - t1, f$iterations, left))
)--", script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(script)), stdout = TRUE,
                                  env = paste0("R_LIBS=", shQuote(libs)),
                                  timeout = 120))
  if (identical(out, "no cluster")) skip("a local socket cluster cannot be started here")
  got <- strsplit(tail(out, 1), " ")[[1]]
  expect_identical(got[1], "interrupted")
  expect_lt(as.numeric(got[2]), 10)
  # Had the workers gone on with their stage, the next fit would wait for it.
  expect_lt(as.numeric(got[3]), 20)
  expect_identical(got[4:5], c("3", "0"))
})

test_that("memberships left on the workers are fetched, summarised and given back on request", {
  d <- cluster_fixture()
  # Tissues interleaved, so that every shard's items are scattered rows.
  set.seed(8)
  o <- sample(nrow(d$x))
  x <- d$x[o, ]
  rownames(x) <- sprintf("cell%d", o)
  tissue <- d$tissue[o]
  # Two items far beyond the others: outside the grid.
  x[c(5, 700), 1] <- c(40, -30)
  cl <- local_cluster()
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  store <- function() unlist(parallel::clusterEvalQ(
    cl, sort(ls(asNamespace("ZEPHOR")$.zephor_shard_store))))
  fit <- function(...) {
    set.seed(5)
    zephor(x, tissue, 3, max_outer = 15, tol = 0, verbose = FALSE, ...)
  }
  one <- fit(n_starts = 1)
  kept <- fit(cluster = cl, collect = FALSE, n_starts = 1)
  expect_null(kept$memberships)
  expect_null(kept$class)
  for (el in c("composition", "proportions", "dirichlet", "objective", "df"))
    expect_equal(kept[[el]], one[[el]], tolerance = 1e-10, label = el)
  expect_identical(kept$class_counts,
                   unclass(table(factor(tissue, one$tissues), one$class)),
                   ignore_attr = TRUE)
  expect_length(store(), 2L)

  # What works without the memberships, and what says where they are.
  expect_output(print(kept), "memberships on 2 worker\\(s\\) of a cluster \\(collect = FALSE\\).*class proportions")
  expect_equal(predict(kept, x[31:60, ], tissue = tissue[31:60], type = "membership"),
               predict(one, x[31:60, ], tissue = tissue[31:60], type = "membership"),
               tolerance = 1e-10)
  for (call in list(quote(fitted(kept)), quote(predict(kept)), quote(summary(kept)),
                    quote(zephor_dependence(kept, x))))
    expect_error(eval(call), "stay on the workers of its cluster \\(collect = FALSE\\).*zephor_collect\\(fit\\)",
                 label = deparse(call))

  some <- zephor_memberships(kept, c("t4", "t2"))
  rows <- which(tissue %in% c("t2", "t4"))
  expect_identical(rownames(some), as.character(rows))
  expect_equal(some, one$memberships[rows, ], tolerance = 1e-10, ignore_attr = TRUE)
  # A function of every shard's memberships, run where they are.
  per_shard <- zephor_on_shards(kept, function(m, tissue, rows, k)
    list(rows = rows, sums = rowsum(m[, k], tissue, reorder = FALSE)), k = 2)
  expect_length(per_shard, 2L)
  expect_setequal(unlist(lapply(per_shard, `[[`, "rows")), seq_len(nrow(x)))
  sums <- unlist(lapply(unname(per_shard), function(r) r$sums[, 1]))
  expect_equal(sums[one$tissues], one$composition[, 2] * as.vector(table(tissue)[one$tissues]),
               tolerance = 1e-10, ignore_attr = TRUE)

  # Several starts keep only the best one's shards; an ordinary fit on the
  # same cluster leaves kept ones alone.
  two <- fit(cluster = cl, collect = FALSE, n_starts = 2)
  invisible(fit(cluster = cl))
  expect_length(store(), 4L)
  back <- zephor_collect(kept)
  expect_equal(back$memberships, one$memberships, tolerance = 1e-10)
  expect_identical(back$class, one$class)
  expect_length(store(), 2L)
  expect_identical(zephor_memberships(back, "t1"), back$memberships[tissue == "t1", ])
  expect_error(zephor_on_shards(back, function(...) 1),
               "given back with zephor_release\\(\\)", class = "zephor_shard_error")

  # zephor_shards leaves them the same way.
  dir <- tempfile("tissues")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  for (t in unique(tissue)) saveRDS(x[tissue == t, ], file.path(dir, t))
  reader <- local({
    where <- dir
    function(t) readRDS(file.path(where, t))
  })
  sh <- lapply(c(TRUE, FALSE), function(collect) {
    set.seed(5)
    zephor_shards(cl, reader, sort(unique(tissue)), 3, max_outer = 8, tol = 0,
                  verbose = FALSE, collect = collect)
  })
  expect_equal(sh[[2]]$df, sh[[1]]$df, tolerance = 1e-12)
  expect_identical(zephor_collect(sh[[2]])$memberships, sh[[1]]$memberships)
  # The items beyond the grid, by their rows (tissue after tissue there).
  in_fit <- unlist(lapply(sort(unique(tissue)), function(t) which(tissue == t)))
  expect_identical(one$outside_items, c(5L, 700L))
  for (f in sh) expect_identical(sort(in_fit[f$outside_items]), one$outside_items)

  # Once the cluster is gone, the error says so in plain words.
  parallel::stopCluster(cl)
  expect_error(zephor_memberships(two, "t1"),
               "left on the workers of its cluster \\(collect = FALSE\\), which cannot be reached any more",
               class = "zephor_shard_error")
  cases <- list(
    list(quote(zephor(x, tissue, 2, collect = FALSE)), "collect = FALSE leaves the memberships on the workers of a cluster: give one"),
    list(quote(zephor(x, tissue, 2, collect = NA)), "collect must be TRUE or FALSE"),
    list(quote(zephor_collect(one)), "this fit holds its memberships itself"),
    list(quote(zephor_memberships(one, "t9")), "tissues not in the fit: t9"),
    list(quote(zephor_on_shards(two, "f")), "fun must be a function"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
