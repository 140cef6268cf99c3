# Benchmark of the fit, the new-tissue inference and the predictive log-sums
# on simulated data (bench/simulate.R).
#
#   Rscript bench/run.R [--sizes 2e4,2e5,2e6] [--reps 5] [--out FILE] [--quick]
#
# --quick runs small sizes only (a smoke run of well under a minute) and
# writes bench/results-quick.csv unless --out is given, so that a quick run
# never overwrites the full baseline in bench/results.csv.
#
# The routines have no stage timers, so stage times are differences of whole
# calls (K extra steps, K chosen per size so the difference stands out of the
# noise of the fixed part):
#   density stage      = (fit(n_outer = 1 + K, n_inner = 0) - fit(1, 0)) / K
#   membership update  = (fit(1, K) - fit(1, 0)) / K
#   newtissue iteration = (newtissue(n_iter = K) - newtissue(0)) / K
#   predictlogsum      = one whole call
# Every time is the median of --reps samples after one excluded warm-up (a
# stage time the median of the differences of neighbouring samples), and is
# set against a floor timed in the same run on arrays of the same size:
#   update          R's `*` of two classes x items matrices     (target 1.5x)
#   density stage   R's %*% (classes x bins) by (bins x bins), once per group,
#                   summed over the groups                       (target 2x)
#   newtissue iter  R's exp() of a classes x items matrix        (target 2x)
#   predictlogsum   the same exp()                               (target 3x)
# Rows without a target, for reading the others: fit_fixed = fit(1, 0) less
# one density stage (conversions, kernel weights, result), newtissue_fixed =
# newtissue(0) (conversions, density lookup, log-likelihoods, result), and
# fs_alloc = R's array(0, ...) of the shape of the "fs" result that newtissue
# and predictlogsum return (items x groups x classes, ten times a classes x
# items matrix).
# Peak memory of a fit is measured per size in a fresh process (bench/memory.R)
# against the size of the fit's arguments and result (target 1.5x plus the
# kernel weights, n_groups x n_bins^2 doubles). Growth: the log-log slope of
# every stage time against n_items over the sizes (target 0.9 to 1.1), and of
# the density stage against n_bins = 64, 128, 256 at 2000 items (near 2).
# If the output file exists, the change against it is printed before it is
# replaced.

options(warn = 1, width = 200)

script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
bench_dir <- normalizePath(dirname(script_path))
source(file.path(bench_dir, "simulate.R"))

parse_options <- function(argv) {
  opts <- list(quick = FALSE)
  i <- 1
  while (i <= length(argv)) {
    a <- argv[i]
    if (a == "--quick") {
      opts$quick <- TRUE
      i <- i + 1
      next
    }
    if (grepl("^--(sizes|out|reps)=", a)) {
      key <- sub("^--([a-z]+)=.*$", "\\1", a)
      val <- sub("^[^=]*=", "", a)
      i <- i + 1
    } else if (a %in% c("--sizes", "--out", "--reps")) {
      if (i == length(argv)) stop("option ", a, " needs a value")
      key <- substring(a, 3)
      val <- argv[i + 1]
      i <- i + 2
    } else {
      stop("unknown option ", a,
           " (known: --sizes LIST, --reps N, --out FILE, --quick)")
    }
    opts[[key]] <- val
  }
  if (is.null(opts$sizes)) opts$sizes <- if (opts$quick) "2e3,6e3,2e4" else "2e4,2e5,2e6"
  if (is.null(opts$reps)) opts$reps <- if (opts$quick) "3" else "5"
  if (is.null(opts$out)) {
    opts$out <- file.path(bench_dir, if (opts$quick) "results-quick.csv" else "results.csv")
  }
  opts$sizes <- sort(as.numeric(strsplit(opts$sizes, ",", fixed = TRUE)[[1]]))
  opts$reps <- as.integer(opts$reps)
  if (anyNA(opts$sizes) || any(opts$sizes < 10)) stop("--sizes must be numbers of at least 10")
  if (is.na(opts$reps) || opts$reps < 1) stop("--reps must be a positive whole number")
  opts
}

opts <- parse_options(commandArgs(trailingOnly = TRUE))
suppressPackageStartupMessages(library(ZEPHOR))
# The stages against single-threaded floors, on one thread; bench/threads.R
# measures them on several.
zephor_threads(1)

bins_sweep <- c(64L, 128L, 256L)
n_bins_main <- 128L
mem_outer <- 2L
mem_inner <- 2L
seed <- 1L
# Shortest sample: cheap calls are repeated back to back up to this time.
sample_min_time <- if (opts$quick) 0.05 else 0.1

# ---------------------------------------------------------------- timing --

null_con <- file(nullfile(), open = "w")
clock <- function() as.numeric(Sys.time())

# One sample: m back-to-back calls, in seconds per call. The fit's progress
# dots go to the null device; the sink is set outside the timed region.
sample_time <- function(fun, m = 1) {
  invisible(gc())
  sink(null_con)
  on.exit(sink())
  t0 <- clock()
  for (j in seq_len(m)) fun()
  (clock() - t0) / m
}

# Calls per sample so that a sample lasts at least min_time; the call made to
# find out is the excluded warm-up.
calls_per_sample <- function(fun, min_time = sample_min_time) {
  t <- sample_time(fun)
  if (t >= min_time) 1 else min(1e5, ceiling(min_time / max(t, 1e-7)))
}

# Time per call of every function in funs, one row per sample, warm-up
# excluded. The samples of the different functions are interleaved, so that
# a stage time taken as the difference of two neighbouring samples sees the
# same state of the (shared) machine in both.
sample_times <- function(funs, reps) {
  m <- vapply(funs, calls_per_sample, 0)
  times <- matrix(NA_real_, reps, length(funs), dimnames = list(NULL, names(funs)))
  for (r in seq_len(reps)) {
    for (k in seq_along(funs)) times[r, k] <- sample_time(funs[[k]], m[k])
  }
  times
}

# Median over the samples of (with - without) / k: the time of one step.
step_time <- function(times, with, without, k) {
  median(times[, with] - times[, without]) / k
}

# Number of extra steps k for a differenced stage time: enough that the k
# steps weigh about twice the base call, so that the noise of the base call
# does not swamp them; at most 10, or 100 when the base call is cheap. base
# and one_step are the calls without and with one extra step; the first call
# is a warm-up.
pilot_steps <- function(base, one_step) {
  m <- calls_per_sample(base)
  invisible(sample_time(one_step, m))
  t_base <- sample_time(base, m)
  t_step <- sample_time(one_step, m) - t_base
  cap <- if (t_base < 0.05) 100 else 10
  as.integer(min(cap, max(1, ceiling(2 * t_base / max(t_step, 1e-6)))))
}

# ------------------------------------------------------------------ calls --


newtissue_call <- function(d, fs, n_iter) {
  n_iter <- as.integer(n_iter)
  function() newtissue(d$tissue_label, d$group_label, d$n_classes,
                       d$bin_index, fs, d$alpha, n_iter)
}

predict_call <- function(d, fs, a) {
  function() predictlogsum(d$tissue_label, d$group_label, d$n_classes,
                           d$bin_index, fs, a)
}

density_floor_call <- function(d) {
  w <- kernel_matrices(d)
  bw <- matrix(runif(d$n_classes * d$n_bins), d$n_classes)
  function() for (wg in w) bw %*% wg
}

quiet <- function(fun) {
  sink(null_con)
  on.exit(sink())
  fun()
}

# ------------------------------------------------------------ per size --

row <- function(stage, size, n_bins, time, floor, unit, ratio, target, limit_lo, limit_hi) {
  data.frame(stage = stage, size = size, n_bins = n_bins, time = time,
             floor = floor, unit = unit, ratio = ratio, target = target,
             pass = if (is.na(ratio)) NA else ratio >= limit_lo & ratio <= limit_hi,
             stringsAsFactors = FALSE)
}

time_row <- function(stage, size, n_bins, time, floor, limit) {
  row(stage, size, n_bins, time, floor, "s", time / floor,
      sprintf("<= %gx", limit), -Inf, limit)
}

info_row <- function(stage, size, n_bins, time) {
  row(stage, size, n_bins, time, NA_real_, "s", NA_real_, "-", NA, NA)
}

measure_size <- function(n, reps) {
  d <- simulate_bench(n, n_bins = n_bins_main, seed = seed)
  fit0 <- fit_call(d, 1, 0)

  # Pilot calls: choose the step counts, and give the fitted densities and
  # posteriors that newtissue and predictlogsum score.
  k_outer <- pilot_steps(fit0, fit_call(d, 2, 0))
  k_inner <- pilot_steps(fit0, fit_call(d, 1, 1))
  fitted <- quiet(fit_call(d, 1, 1))
  fs <- fitted$fs_binned
  a <- fitted$a
  rm(fitted)
  nt0 <- newtissue_call(d, fs, 0)
  k_iter <- pilot_steps(nt0, newtissue_call(d, fs, 1))

  m_a <- matrix(runif(d$n_classes * n), d$n_classes)
  m_b <- matrix(runif(d$n_classes * n), d$n_classes)
  m_x <- matrix(runif(d$n_classes * n, -30, 0), d$n_classes)

  funs <- list(
    fit0 = fit0,
    fit_outer = fit_call(d, 1 + k_outer, 0),
    fit_inner = fit_call(d, 1, k_inner),
    nt0 = nt0,
    nt_iter = newtissue_call(d, fs, k_iter),
    predict = predict_call(d, fs, a),
    floor_prod = function() m_a * m_b,
    floor_matmul = density_floor_call(d),
    floor_exp = function() exp(m_x),
    fs_alloc = function() array(0, c(n, length(d$groups), d$n_classes))
  )
  times <- sample_times(funs, reps)
  t <- apply(times, 2, median)
  cat(sprintf("  steps: density K = %d, update K = %d, newtissue K = %d\n",
              k_outer, k_inner, k_iter))

  density <- step_time(times, "fit_outer", "fit0", k_outer)
  update <- step_time(times, "fit_inner", "fit0", k_inner)
  iter <- step_time(times, "nt_iter", "nt0", k_iter)
  rbind(
    time_row("density", n, n_bins_main, density, t[["floor_matmul"]], 2),
    time_row("update", n, n_bins_main, update, t[["floor_prod"]], 1.5),
    time_row("newtissue_iter", n, n_bins_main, iter, t[["floor_exp"]], 2),
    time_row("predictlogsum", n, n_bins_main, t[["predict"]], t[["floor_exp"]], 3),
    info_row("fit_fixed", n, n_bins_main, t[["fit0"]] - density),
    info_row("newtissue_fixed", n, n_bins_main, t[["nt0"]]),
    info_row("fs_alloc", n, n_bins_main, t[["fs_alloc"]])
  )
}

measure_density_bins <- function(n, n_bins, reps) {
  d <- simulate_bench(n, n_bins = n_bins, seed = seed)
  fit0 <- fit_call(d, 1, 0)
  k_outer <- pilot_steps(fit0, fit_call(d, 2, 0))
  times <- sample_times(list(fit0 = fit0, fit_outer = fit_call(d, 1 + k_outer, 0),
                            floor_matmul = density_floor_call(d)), reps)
  density <- step_time(times, "fit_outer", "fit0", k_outer)
  time_row("density_bins", n, n_bins, density, median(times[, "floor_matmul"]), 2)
}

measure_memory <- function(n) {
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript,
                 c(shQuote(file.path(bench_dir, "memory.R")), format(n, scientific = FALSE),
                   n_bins_main, seed, mem_outer, mem_inner),
                 stdout = TRUE,
                 env = c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
                         # Large blocks always mapped, so that freed memory
                         # leaves the resident size and only live data count.
                         "MALLOC_MMAP_THRESHOLD_=65536"))
  line <- grep("^MEM ", out, value = TRUE)
  if (length(line) != 1) {
    warning("memory run for ", n, " items gave no result")
    return(NULL)
  }
  v <- strsplit(line, " ", fixed = TRUE)[[1]]
  for (extra in grep("^MEM ", out, value = TRUE, invert = TRUE)) cat("  ", extra, "\n", sep = "")
  baseline_kb <- as.numeric(v[2])
  peak_kb <- as.numeric(v[3])
  io <- as.numeric(v[4])
  if (v[5] != "TRUE") cat("  (peak high-water mark could not be reset: it includes the data generation)\n")
  used <- (peak_kb - baseline_kb) * 1024
  n_groups <- length(unique(bench_group_label))
  cache <- n_groups * n_bins_main^2 * 8
  limit <- 1.5 + cache / io
  row("memory", n, n_bins_main, used / 2^20, io / 2^20, "MB", used / io,
      sprintf("<= %.3fx", limit), -Inf, limit)
}

# Exponent of the time against a size: least-squares slope on log-log axes.
slope <- function(x, y) {
  ok <- is.finite(y) & y > 0
  if (sum(ok) < 2) return(NA_real_)
  unname(coef(lm(log(y[ok]) ~ log(x[ok])))[2])
}

# -------------------------------------------------------------- reporting --

fmt_num <- function(x, unit) {
  ifelse(is.na(x), "",
         ifelse(unit == "s", sprintf("%.4g ms", x * 1e3),
                ifelse(unit == "MB", sprintf("%.4g MB", x), sprintf("%.4g", x))))
}

print_table <- function(res) {
  shown <- data.frame(
    stage = res$stage,
    size = ifelse(is.na(res$size), "", formatC(res$size, format = "g")),
    n_bins = ifelse(is.na(res$n_bins), "", res$n_bins),
    time = fmt_num(res$time, res$unit),
    floor = fmt_num(res$floor, res$unit),
    ratio = ifelse(is.na(res$ratio), "", sprintf("%.3g", res$ratio)),
    target = res$target,
    pass = ifelse(is.na(res$pass), "", ifelse(res$pass, "yes", "NO")),
    stringsAsFactors = FALSE)
  print(shown, row.names = FALSE, right = TRUE)
}

row_key <- function(res) paste(res$stage, res$size, res$n_bins, sep = "|")

print_change <- function(prev, res) {
  prev$key <- row_key(prev)
  res$key <- row_key(res)
  both <- merge(prev, res, by = "key", suffixes = c(".prev", ".now"), sort = FALSE)
  both <- both[order(match(both$key, res$key)), ]
  if (!nrow(both)) {
    cat("\nNo rows in common with the previous results.\n")
    return(invisible())
  }
  # Times and memory compare by their values, exponents by their difference.
  is_slope <- is.na(both$time.now)
  change <- ifelse(is_slope, sprintf("%+.3f", both$ratio.now - both$ratio.prev),
                   sprintf("%+.1f%%", 100 * (both$time.now / both$time.prev - 1)))
  shown <- data.frame(
    stage = both$stage.now,
    size = ifelse(is.na(both$size.now), "", formatC(both$size.now, format = "g")),
    n_bins = ifelse(is.na(both$n_bins.now), "", both$n_bins.now),
    before = ifelse(is_slope, sprintf("%.3f", both$ratio.prev), fmt_num(both$time.prev, both$unit.now)),
    now = ifelse(is_slope, sprintf("%.3f", both$ratio.now), fmt_num(both$time.now, both$unit.now)),
    change = change,
    pass = paste(ifelse(both$pass.prev %in% TRUE, "yes", ifelse(is.na(both$pass.prev), "-", "NO")),
                 ifelse(both$pass.now %in% TRUE, "yes", ifelse(is.na(both$pass.now), "-", "NO")),
                 sep = " -> "),
    stringsAsFactors = FALSE)
  cat("\nChange against the previous results:\n")
  print(shown, row.names = FALSE, right = TRUE)
}

# ------------------------------------------------------------------- main --

started <- clock()
cat(sprintf("ZEPHOR %s benchmark, %s\n", as.character(packageVersion("ZEPHOR")),
            format(Sys.time(), "%Y-%m-%d %H:%M")))
cat(sprintf("%s, %s cores (nproc), BLAS %s\n", R.version.string,
            trimws(system("nproc", intern = TRUE)), basename(extSoftVersion()[["BLAS"]])))
load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
cat(sprintf("load average %s (other work on the machine shows up as noise)\n", load_average()))
cat(sprintf("sizes %s items, %d bins per group, %d reps\n",
            paste(formatC(opts$sizes, format = "g"), collapse = ", "), n_bins_main, opts$reps))

prev <- if (file.exists(opts$out)) read.csv(opts$out, stringsAsFactors = FALSE) else NULL

results <- list()
for (n in opts$sizes) {
  cat(sprintf("\n%s items\n", formatC(n, format = "g")))
  t0 <- clock()
  results[[length(results) + 1]] <- measure_size(n, opts$reps)
  mem <- measure_memory(n)
  if (!is.null(mem)) results[[length(results) + 1]] <- mem
  cat(sprintf("  %.1f s\n", clock() - t0))
}
res <- do.call(rbind, results)

n_mid <- opts$sizes[ceiling(length(opts$sizes) / 2)]
# The smoothing is the part of the stage that grows with the bins; at many
# items the per-item work (binning, likelihoods) hides it, so the sweep runs
# at a small number of items.
n_sweep <- 2000
cat(sprintf("\ndensity stage against bins at %s items\n", formatC(n_sweep, format = "g")))
t0 <- clock()
bins <- do.call(rbind, lapply(bins_sweep, function(b) measure_density_bins(n_sweep, b, opts$reps)))
cat(sprintf("  %.1f s\n", clock() - t0))

# The floor column of these rows holds the floor's own exponent: R's loops
# too grow faster than linearly once the arrays leave the caches.
slopes <- list()
for (st in c("density", "update", "newtissue_iter", "predictlogsum")) {
  r <- res[res$stage == st, ]
  slopes[[st]] <- row(paste0("exponent_items:", st), NA, n_bins_main, NA,
                      slope(r$size, r$floor), "", slope(r$size, r$time),
                      "0.9..1.1", 0.9, 1.1)
}
slopes$bins <- row("exponent_bins:density", n_sweep, NA, NA, slope(bins$n_bins, bins$floor), "",
                   slope(bins$n_bins, bins$time), "1.8..2.2", 1.8, 2.2)
res <- rbind(res, bins, do.call(rbind, slopes))
rownames(res) <- NULL

cat("\n")
print_table(res)
if (!is.null(prev)) print_change(prev, res)

tmp <- paste0(opts$out, ".tmp")
write.csv(res, tmp, row.names = FALSE)
invisible(file.rename(tmp, opts$out))
cat(sprintf("\nwrote %s (%.0f s in all, load average now %s)\n", opts$out,
            clock() - started, load_average()))
