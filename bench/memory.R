# Peak memory of one fit, run by bench/run.R in a fresh process per size so
# that earlier sizes leave no high-water mark behind.
#
#   Rscript bench/memory.R N_ITEMS N_BINS SEED N_OUTER N_INNER
#
# Prints one line "MEM baseline_kb peak_kb io_bytes hwm_reset" where
# baseline_kb is the resident size before the data are created, peak_kb the
# high-water mark during the fit, io_bytes the size of the fit's arguments
# plus its result, and hwm_reset whether the high-water mark could be reset
# after the data were made (otherwise the data generation's own peak counts).

#   Rscript bench/memory.R predict N_ITEMS TYPE TISSUE
#
# Peak memory of predict() on a fit (see predict_memory() below).

# predict() of N_ITEMS new items (6 features, 4 classes) against a fit of
# 5000 items, TYPE "membership" or "class", TISSUE "known" (a tissue of the
# fit) or "new". Prints one line "PREDICT type tissue items before_kb
# peak_kb input_bytes result_bytes seconds": the resident size just before
# the call (input and fit already made, high-water mark reset there), the
# high-water mark during the call, the sizes of newdata and of the result,
# and the call's elapsed time.
predict_memory <- function(n_items, type, tissue) {
  suppressPackageStartupMessages(library(ZEPHOR))
  status_kb <- function(key) {
    s <- readLines("/proc/self/status")
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", s[startsWith(s, paste0(key, ":"))]))
  }
  draw <- function(n, prop) {
    cls <- sample(4L, n, replace = TRUE, prob = prop)
    means <- matrix(c(0, 2, 0, 2, -2, 0, 2, 0, 1, 1, -1, 2,
                      0, 1, 2, 3, 1, -1, 0, 1, -1, 1, 2, -2), 4, 6)
    x <- matrix(rnorm(n * 6), n, 6) + means[cls, ]
    colnames(x) <- paste0("m", 1:6)
    x
  }
  set.seed(1)
  fit <- zephor(draw(5000, c(0.4, 0.3, 0.2, 0.1)), rep(c("a", "b"), 2500), 4,
                verbose = FALSE)
  # Items kept inside the fit's grid: clamped, not warned about.
  x <- draw(n_items, c(0.1, 0.2, 0.3, 0.4))
  for (f in seq_len(ncol(x))) {
    b <- fit$grid$breaks[[f]]
    x[, f] <- pmin(pmax(x[, f], b[1]), b[length(b)])
  }
  lab <- if (tissue == "known") "a" else "new"
  args <- list(fit, x, lab, type = type)
  if ("new_tissues" %in% names(formals(ZEPHOR:::predict.zephor)))
    args$new_tissues <- TRUE
  invisible(gc())
  before <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  t0 <- proc.time()[["elapsed"]]
  res <- do.call(predict, args)
  seconds <- proc.time()[["elapsed"]] - t0
  peak <- status_kb("VmHWM")
  cat(sprintf("PREDICT %s %s %.0f %.0f %.0f %.0f %.0f %.2f\n", type, tissue,
              n_items, before, peak, as.numeric(object.size(x)),
              as.numeric(object.size(res)), seconds))
}

#   Rscript bench/memory.R zephor N_ITEMS [THREADS] [MAX_OUTER]
#
# Peak memory of zephor() with its defaults on the bench/simulate.R data (12
# features, groups 9:10 and 11:12 in pairs, 10 classes, 8 tissues), max_outer
# outer iterations (default 3: the peak is reached by the first). Prints one
# line "ZEPHOR items threads input_bytes peak_over_input_bytes per_item
# unavoidable_per_item ratio result_bytes seconds": the high-water mark over
# the resident size just before the call (input made, high-water mark reset
# there), per item, against the arrays a fit cannot avoid (p, one items x
# classes working array and the bins: 8 (2 K + G) bytes per item), and their
# ratio (target: at most 2).
zephor_memory <- function(n_items, threads, max_outer) {
  suppressPackageStartupMessages(library(ZEPHOR))
  zephor_threads(threads)
  status_kb <- function(key) {
    s <- readLines("/proc/self/status")
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", s[startsWith(s, paste0(key, ":"))]))
  }
  script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
  source(file.path(dirname(script), "simulate.R"))
  d <- simulate_bench(n_items)
  x <- d$item_data
  colnames(x) <- paste0("f", seq_len(ncol(x)))
  tissue <- d$tissue_label
  groups <- unname(split(seq_len(12), bench_group_label))
  rm(d)
  invisible(gc())
  before <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(zephor(x, tissue, 10, groups = groups,
                                 max_outer = max_outer, tol = 0,
                                 verbose = FALSE))
  seconds <- proc.time()[["elapsed"]] - t0
  peak <- status_kb("VmHWM")
  over <- 1024 * (peak - before)
  unavoidable <- 8 * (2 * 10 + length(groups))
  cat(sprintf("ZEPHOR %.0f %d %.0f %.0f %.1f %d %.2f %.0f %.1f\n", n_items,
              threads, as.numeric(object.size(x)) + as.numeric(object.size(tissue)),
              over, over / n_items, unavoidable, over / n_items / unavoidable,
              as.numeric(object.size(fit)), seconds))
}

args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1], "zephor")) {
  zephor_memory(as.numeric(args[2]),
                if (length(args) >= 3) as.integer(args[3]) else 1L,
                if (length(args) >= 4) as.integer(args[4]) else 3L)
  quit(save = "no")
}
if (identical(args[1], "predict")) {
  predict_memory(as.numeric(args[2]), args[3], args[4])
  quit(save = "no")
}
n_items <- as.numeric(args[1])
n_bins <- as.integer(args[2])
seed <- as.integer(args[3])
n_outer <- as.integer(args[4])
n_inner <- as.integer(args[5])

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "simulate.R"))
suppressPackageStartupMessages(library(ZEPHOR))

status_kb <- function(key) {
  s <- readLines("/proc/self/status")
  line <- s[startsWith(s, paste0(key, ":"))]
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

invisible(gc())
baseline <- status_kb("VmRSS")

d <- simulate_bench(n_items, n_bins = n_bins, seed = seed)
true_class <- d$truth$class
true_prop <- d$truth$prop
d$truth <- NULL
args_fit <- fit_args(d, n_outer, n_inner)
rm(d)
invisible(gc())

# Writing 5 to clear_refs resets VmHWM to the current resident size, so the
# temporaries of the data generation do not count as the fit's peak.
reset <- tryCatch({
  cat("5", file = "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE)

sink(nullfile())
res <- do.call(ebmme_cpp_binned, args_fit)
sink()
peak <- status_kb("VmHWM")

io <- sum(vapply(args_fit, function(x) as.numeric(object.size(x)), 0)) +
  as.numeric(object.size(res))
cat(sprintf("MEM %.0f %.0f %.0f %s\n", baseline, peak, io, reset))

# Check against the known truth, after the peak has been read.
acc <- mean(max.col(t(res$p), ties.method = "first") == true_class)
prop_fit <- sweep(res$a, 2, colSums(res$a), "/")
cat(sprintf(paste("fit (%d outer, %d inner): most likely class = true class for %.1f%% of items,",
                  "tissue proportions off by %.3f on average\n"),
            n_outer, n_inner, 100 * acc, mean(abs(prop_fit - true_prop))))
