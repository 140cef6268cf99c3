# A large fit through zephor(): how much of its time goes to the native
# iterations, and how big the fit object is.
#
#   Rscript bench/large.R [--items 1e6] [--seed 1] [--out FILE]
#
# Data: 6 features, each its own group, 4 classes of Gaussians with
# overlapping means, 4 tissues of different class mixes; zephor() with its
# defaults (verbose off). The time inside the native fit is the time spent
# in the native iterations, measured by wrapping them in the package's
# namespace for this process only (see below); everything else (checks,
# bandwidths, binning, the start, the R side of every outer iteration, the
# result) is "outside". Also reported: the start alone, the size of the fit
# object and the time to saveRDS() it. One line per figure, and a CSV row
# appended to --out (default: none).

options(warn = 1)
argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), argv)
  if (!is.na(i) && i < length(argv)) argv[i + 1] else default
}
n_items <- as.numeric(opt("items", "1e6"))
seed <- as.integer(opt("seed", "1"))
out <- opt("out", "")

suppressPackageStartupMessages(library(ZEPHOR))
ns <- asNamespace("ZEPHOR")

# Four Gaussian classes over six features in four tissues (bench/simulate.R).
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=",
  commandArgs(), value = TRUE)[1]))), "simulate.R"), local = TRUE)
simulate_large <- simulate_gauss6

d <- simulate_large(n_items, seed)

# Where the outer iterations run in one native call, that call is the
# native part (.zephor_run is a thin wrapper of it); in older builds, where R
# steps them, the native part is the calls of ebmme_cpp_binned.
native_seconds <- 0
native_calls <- 0L
wrapped <- if (exists("ZEPHOR_fit_model", envir = ns)) ".zephor_run" else
  "ebmme_cpp_binned"
orig <- get(wrapped, envir = ns)
timed <- function(...) {
  t0 <- proc.time()[["elapsed"]]
  on.exit({
    native_seconds <<- native_seconds + proc.time()[["elapsed"]] - t0
    native_calls <<- native_calls + 1L
  })
  orig(...)
}
unlockBinding(wrapped, ns)
assign(wrapped, timed, envir = ns)
lockBinding(wrapped, ns)

load <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                         collapse = " ")
cat(sprintf("ZEPHOR %s, %s items, 6 features, 4 classes, %d threads, load %s\n",
            as.character(packageVersion("ZEPHOR")),
            formatC(n_items, format = "g"), zephor_threads(), load()))

# The start alone, as zephor() makes it (same seed as the fit below).
xs <- d$x
set.seed(seed)
t0 <- proc.time()[["elapsed"]]
p0 <- if ("verbose" %in% names(formals(ns$.zephor_start)))
  ns$.zephor_start("kmeans", "kmeans", xs, 4L, verbose = FALSE) else
  ns$.zephor_start("kmeans", "kmeans", xs, 4L)
t_start <- proc.time()[["elapsed"]] - t0
rm(p0)
invisible(gc())

set.seed(seed)
t0 <- proc.time()[["elapsed"]]
fit <- zephor(d$x, d$tissue, 4, verbose = FALSE)
t_total <- proc.time()[["elapsed"]] - t0
share <- (t_total - native_seconds) / t_total

size_mb <- as.numeric(object.size(fit)) / 2^20
f <- tempfile(fileext = ".rds")
t0 <- proc.time()[["elapsed"]]
saveRDS(fit, f)
t_save <- proc.time()[["elapsed"]] - t0
unlink(f)

cat(sprintf("zephor()     %7.2f s  (%d outer iterations, %s)\n", t_total,
            fit$iterations, if (fit$converged) "converged" else "not converged"))
cat(sprintf("native fit   %7.2f s  in %d calls of %s\n", native_seconds,
            native_calls, wrapped))
cat(sprintf("outside      %7.2f s  = %.1f%% of the whole (target <= 25%%)\n",
            t_total - native_seconds, 100 * share))
cat(sprintf("start alone  %7.2f s\n", t_start))
cat(sprintf("fit object   %7.1f MB, saveRDS %.2f s; elements: %s\n", size_mb,
            t_save, paste(names(fit), collapse = " ")))
cat(sprintf("load after   %s\n", load()))
if (nzchar(out)) {
  row <- data.frame(version = as.character(packageVersion("ZEPHOR")),
                    items = n_items, total = t_total, native = native_seconds,
                    share_outside = share, start = t_start,
                    iterations = fit$iterations, object_mb = size_mb,
                    save = t_save, load = load(), stringsAsFactors = FALSE)
  write.table(row, out, sep = ",", row.names = FALSE,
              col.names = !file.exists(out), append = file.exists(out))
}
