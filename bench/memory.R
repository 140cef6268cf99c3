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

args <- commandArgs(trailingOnly = TRUE)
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
