# What the modelling layer, zephor(), adds in R to every outer iteration,
# against one native outer iteration.
#
#   Rscript bench/model.R [--items 2e6] [--reps 5] [--threads 1] [--out FILE] [--quick]
#
# Data: bench/simulate.R (12 features in 10 groups, 10 classes, 8 tissues),
# on the grid of bench/run.R (128 bins for one feature, 11 x 11 for a pair).
# One outer iteration of zephor() is one native call of ebmme_cpp_binned
# with n_outer = 1 and n_inner = 10 (timed through the layer's own wrapper,
# which also swallows the progress dots), followed by R code: the posterior
# mean proportions, the objective, the convergence criterion and a progress
# line. Each piece is timed directly by calling the layer's internal
# functions on the result of a native call, so that the figure does not
# drown in the noise of the native call; the progress line is timed with
# verbose output, written to the null device. Every time is the median of
# --reps samples after a warm-up.
#
# Rows (same columns as bench/results.csv):
#   model_native      one native outer iteration (floor of model_overhead)
#   model_objective   proportions and objective
#   model_convergence change of the proportions and criterion
#   model_progress    one progress line
#   model_overhead    the three together against model_native (target 0.2x)
#   model_call_iteration  one outer iteration inside one call of
#                     ebmme_cpp_binned with n_outer = 4
#   model_loop_iteration  one outer iteration of the native loop of zephor()
#                     (4 per call, its objective and criterion included),
#                     against model_call_iteration: the loop must be no
#                     slower, so that the objective costs nothing beyond
#                     the noise (the two alternate; medians of --reps pairs)
# --quick runs 2e4 items and writes bench/results-model-quick.csv unless
# --out is given. --threads sets the native routines' thread count ("all":
# every core); the R layer runs on one thread whatever it is, so its share
# grows with the count.

options(warn = 1, width = 200)

script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
bench_dir <- normalizePath(dirname(script_path))
source(file.path(bench_dir, "simulate.R"))

argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), argv)
  if (!is.na(i) && i < length(argv)) return(argv[i + 1])
  hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1]) else default
}
quick <- "--quick" %in% argv
n_items <- as.numeric(opt("items", if (quick) "2e4" else "2e6"))
reps <- as.integer(opt("reps", if (quick) "3" else "5"))
out <- opt("out", file.path(bench_dir, if (quick) "results-model-quick.csv"
                                       else "results-model.csv"))
if (is.na(n_items) || n_items < 100) stop("--items must be a number >= 100")
if (is.na(reps) || reps < 1) stop("--reps must be a positive whole number")

suppressPackageStartupMessages(library(ZEPHOR))
threads <- opt("threads", "1")
zephor_threads(if (threads == "all") ZEPHOR:::.zephor_default_threads() else as.integer(threads))
layer <- asNamespace("ZEPHOR")
need <- c(".zephor_setup", ".zephor_native", ".zephor_prop",
          ".zephor_objective", ".zephor_criterion", ".zephor_progress")
missing <- need[!vapply(need, exists, logical(1), envir = layer, inherits = FALSE)]
if (length(missing))
  stop("the installed ZEPHOR lacks ", paste(missing, collapse = ", "),
       "; this benchmark times the modelling layer's internal functions")

n_inner <- 10L
n_bins <- 128L
clock <- function() as.numeric(Sys.time())
null_con <- file(nullfile(), open = "w")

# Seconds per call of fun: m calls per sample, so that a sample of a cheap
# call lasts at least 0.1 s; median of reps samples after one warm-up.
time_call <- function(fun, reps) {
  t0 <- clock()
  fun()
  once <- clock() - t0
  m <- if (once >= 0.1) 1 else min(1e5, ceiling(0.1 / max(once, 1e-7)))
  samples <- vapply(seq_len(reps), function(r) {
    invisible(gc())
    t0 <- clock()
    for (j in seq_len(m)) fun()
    (clock() - t0) / m
  }, numeric(1))
  median(samples)
}

cat(sprintf("ZEPHOR %s, modelling layer per outer iteration, %s\n",
            as.character(packageVersion("ZEPHOR")), format(Sys.time(), "%Y-%m-%d %H:%M")))
cat(sprintf("%s, %s cores (nproc), load average %s\n", R.version.string,
            trimws(system("nproc", intern = TRUE)),
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))

d <- simulate_bench(n_items, n_bins = n_bins, seed = 1L)
tissue <- factor(d$tissue_label + 1)
side <- floor(sqrt(n_bins))
n_breaks <- ifelse(lengths(d$groups)[d$group_label] == 1L, n_bins, side)
grid <- bin_features(d$item_data, d$groups, n_breaks = n_breaks)
# Bandwidths of two bins, like the benchmark's kernel.
setup <- layer$.zephor_setup(grid, 2 * grid$bin_width, tissue, d$n_classes)
p0 <- d$p
rm(d)
invisible(gc())
cat(sprintf("%s items, %d features, %d classes, %d tissues, n_inner %d, %d reps, %d threads\n",
            formatC(n_items, format = "g"), ncol(grid$bin_coords),
            setup$n_classes, setup$n_tissues, n_inner, reps, zephor_threads()))

native <- function() layer$.zephor_native(setup, p0, 1L, n_inner, null_con)
fit <- native()
t_native <- time_call(native, reps)

# One outer iteration of the native loop (objective, criterion and trace
# included) against one inside a single call of ebmme_cpp_binned, both over
# k iterations per call, alternated; medians of reps pairs.
k <- 4L
el <- function(expr) system.time(expr)[["elapsed"]]
in_call <- function() el(layer$.zephor_native(setup, p0, k, n_inner, null_con)) / k
in_loop <- function() el(layer$.zephor_run(setup, p0, n_inner, k, 0, FALSE)) / k
in_call(); in_loop()
pairs <- vapply(seq_len(reps), function(r) {
  invisible(gc())
  c(in_call(), in_loop())
}, numeric(2))
t_call <- median(pairs[1, ])
t_loop <- median(pairs[2, ])

prop <- layer$.zephor_prop(fit$a)
prev_prop <- prop + 1e-3
objective <- c(-1e6, -1e6 + 1)
prop_change <- c(NA, 1e-3)
seconds <- c(1, 2)
max_outer <- 100L

t_objective <- time_call(function() {
  pr <- layer$.zephor_prop(fit$a)
  layer$.zephor_objective(fit, setup, pr)
}, reps)
t_convergence <- time_call(function() {
  ch <- max(abs(prop - prev_prop))
  layer$.zephor_criterion(2L, objective, c(NA, ch))
}, reps)
crit <- c(NA, layer$.zephor_criterion(2L, objective, prop_change))
t_progress <- time_call(function() {
  sink(null_con)
  on.exit(sink())
  layer$.zephor_progress(2L, objective, crit, seconds, max_outer, 1e-5)
}, reps)

t_layer <- t_objective + t_convergence + t_progress
row <- function(stage, time, floor = NA_real_, target = "-", limit = NA) {
  ratio <- time / floor
  data.frame(stage = stage, size = n_items, n_bins = n_bins, time = time,
             floor = floor, unit = "s", ratio = ratio, target = target,
             pass = if (is.na(limit)) NA else ratio <= limit,
             stringsAsFactors = FALSE)
}
res <- rbind(row("model_native", t_native),
             row("model_objective", t_objective),
             row("model_convergence", t_convergence),
             row("model_progress", t_progress),
             row("model_overhead", t_layer, t_native, "<= 0.2x", 0.2),
             row("model_call_iteration", t_call),
             row("model_loop_iteration", t_loop, t_call, "<= 1x", 1))

shown <- data.frame(stage = res$stage, time = sprintf("%.4g ms", 1e3 * res$time),
                    floor = ifelse(is.na(res$floor), "", sprintf("%.4g ms", 1e3 * res$floor)),
                    ratio = ifelse(is.na(res$ratio), "", sprintf("%.3g", res$ratio)),
                    target = res$target,
                    pass = ifelse(is.na(res$pass), "", ifelse(res$pass, "yes", "NO")))
cat("\n")
print(shown, row.names = FALSE, right = TRUE)
if (file.exists(out)) {
  prev <- read.csv(out, stringsAsFactors = FALSE)
  both <- merge(prev[, c("stage", "time")], res[, c("stage", "time")],
                by = "stage", suffixes = c(".prev", ".now"))
  if (nrow(both)) {
    cat("\nChange against the previous results:\n")
    print(data.frame(stage = both$stage,
                     before = sprintf("%.4g ms", 1e3 * both$time.prev),
                     now = sprintf("%.4g ms", 1e3 * both$time.now),
                     change = sprintf("%+.1f%%", 100 * (both$time.now / both$time.prev - 1))),
          row.names = FALSE, right = TRUE)
  }
}
tmp <- paste0(out, ".tmp")
write.csv(res, tmp, row.names = FALSE)
invisible(file.rename(tmp, out))
cat(sprintf("\nwrote %s\n", out))
