# The fit sharded over a local socket cluster against the fit in one
# session with the same total threads: time per outer iteration, bytes sent
# and received per iteration, and the time of shipping the shards.
#
#   Rscript bench/cluster.R [ITEMS] [TOTAL_THREADS] [REPS]   (2e6 8 3)
#
# For every repetition, in turn: the fit in the session on TOTAL_THREADS
# threads, then on 2 and on 4 workers with TOTAL_THREADS / workers threads
# each (over parallel's default sockets, mode cluster, and over sockets
# without Nagle's delay, mode cluster-nodelay), all from the same grid and
# start (5 outer iterations, tol = 0);
# also the stages in this process without a cluster (modes local-1 and
# local-2: the local backend with one and two shards).
# Data: bench/simulate.R (12 features, groups 9:10 and 11:12 in pairs, 10
# classes, 8 tissues). Prints one CSV line per fit and a summary of medians.

options(warn = 1)
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script_path), "simulate.R"))
argv <- commandArgs(trailingOnly = TRUE)
n_items <- if (length(argv) >= 1) as.numeric(argv[1]) else 2e6
total <- if (length(argv) >= 2) as.integer(argv[2]) else 8L
reps <- if (length(argv) >= 3) as.integer(argv[3]) else 3L
suppressPackageStartupMessages(library(ZEPHOR))
ns <- asNamespace("ZEPHOR")
n_outer <- 5L

d <- simulate_bench(n_items)
x <- d$item_data
colnames(x) <- paste0("f", seq_len(ncol(x)))
tissue <- factor(d$tissue_label)
groups <- unname(split(seq_len(12), bench_group_label))
truth <- max.col(t(d$p), ties.method = "first")
rm(d)
invisible(gc())

# The grid, kernel and start of zephor(), built once for every fit.
sc <- ns$.zephor_scaling(x)
z <- ns$.zephor_standardise(x, sc)
names(groups) <- ns$.zephor_group_names(groups, x)
bw <- ns$.zephor_default_bandwidth(z, groups)
range <- ns$.zephor_grid_range(z, bw)
br <- ns$.zephor_bins(NULL, range, groups, bw)
bw <- pmax(bw, ns$.zephor_bin_width(range, br))
grid <- ns$.zephor_make_grid(z, groups, range, br)
rm(z)
setup <- ns$.zephor_setup(grid, bw, tissue, 10L, rep(1, 10))
p0 <- ns$.zephor_soften(truth, 10L)
invisible(gc())

per_iteration <- function(run) median(run$seconds[-1])
rows <- list()
line <- function(...) {
  r <- data.frame(...)
  rows[[length(rows) + 1L]] <<- r
  cat(paste(unlist(r), collapse = ","), "\n")
  flush(stdout())
}
cat("rep,mode,workers,threads,per_iteration_s,ship_s,sent_per_iteration,received_per_iteration,ship_bytes,max_abs_p_diff\n")
ref <- NULL
for (rep in seq_len(reps)) {
  zephor_threads(total)
  run <- ns$.zephor_run(setup, p0, 10L, n_outer, 0, FALSE)
  if (is.null(ref)) ref <- run$native$p
  line(rep = rep, mode = "session", workers = 0L, threads = total,
       per_iteration_s = per_iteration(run), ship_s = 0, sent = 0,
       received = 0, ship = 0, diff = 0)
  rm(run)
  # The same stages in this process (the local backend of one and of two
  # shards): what the stages cost against the native loop, before any
  # cluster.
  for (n_s in 1:2) {
    run <- ns$.zephor_run_sharded(setup, p0, 10L, n_outer, 0, FALSE, n_s)
    line(rep = rep, mode = sprintf("local-%d", n_s), workers = 0L,
         threads = total, per_iteration_s = per_iteration(run), ship_s = 0,
         sent = 0, received = 0, ship = 0,
         diff = max(abs(run$native$p - ref)))
    rm(run)
  }
  # parallel's default sockets, and sockets without Nagle's delay on both
  # ends (what parallelly::makeClusterPSOCK sets by default): a reply of a
  # few hundred kB otherwise waits about 40 ms for the driver's delayed
  # acknowledgement on every round.
  for (w in c(2L, 4L)) for (no_delay in c(FALSE, TRUE)) {
    cl <- if (no_delay) {
      old_opt <- options(socketOptions = "no-delay")
      made <- parallel::makePSOCKcluster(w, rscript_args = c(
        "-e", shQuote("options(socketOptions = 'no-delay')")))
      options(old_opt)
      made
    } else parallel::makePSOCKcluster(w)
    t0 <- proc.time()[["elapsed"]]
    run <- ns$.zephor_run_cluster(cl, setup, p0, 10L, n_outer, 0, FALSE,
                                  FALSE, levels(tissue), count = TRUE,
                                  threads = max(1L, total %/% w))
    t_all <- proc.time()[["elapsed"]] - t0
    b <- run$bytes
    it <- b$stage %in% c("accumulate", "update")
    line(rep = rep, mode = if (no_delay) "cluster-nodelay" else "cluster",
         workers = w,
         threads = max(1L, total %/% w),
         per_iteration_s = per_iteration(run),
         ship_s = t_all - sum(run$seconds),
         sent = sum(b$sent[it]) / n_outer,
         received = sum(b$received[it]) / n_outer,
         ship = sum(b$sent[b$stage == "load"]),
         diff = max(abs(run$native$p - ref)))
    rm(run)
    parallel::stopCluster(cl)
    invisible(gc())
  }
}
res <- do.call(rbind, rows)
med <- aggregate(cbind(per_iteration_s, ship_s, sent, received, ship, diff) ~
                   mode + workers + threads, res, median)
base <- med$per_iteration_s[med$mode == "session"]
med$overhead <- med$per_iteration_s / base
cat("\nmedians over", reps, "repetitions,", format(n_items, scientific = TRUE),
    "items, uptime:", system("uptime", intern = TRUE), "\n")
print(med, row.names = FALSE)
