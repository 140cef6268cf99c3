# Small calls of every routine, valid and failing, run once normally and once
# under gctorture(TRUE); the two outcomes must be identical. A native object
# that is not protected while R allocates gets collected under gctorture and
# shows up here as a changed result or a crash.
#
# Usage: Rscript tools/gctorture.R        (the installed package ZEPHOR)

suppressPackageStartupMessages(library(ZEPHOR))

set.seed(42)
int_cube <- array(sample(1:9, 12 * 3 * 4, replace = TRUE), c(12, 3, 4))
dbl_cube <- array(as.double(int_cube), dim(int_cube))
n_items <- 9
bins <- matrix(sample(0:11, n_items * 3, replace = TRUE), n_items, 3)
tissues <- rep(c(0, 1, 2), length.out = n_items)
pred_a <- matrix(seq(0.5, 6, by = 0.5), 4, 3)

new_args <- function(cube, bin_index = bins, ...) {
  utils::modifyList(list(tissue_label = tissues, group_label = c(0, 1, 5),
                         n_classes = 4L, bin_index = bin_index,
                         smoothed_density = cube, alpha = c(1, 2, 0.5, 1),
                         n_iter = 3L), list(...))
}
pred_args <- function(cube, bin_index = bins, ...) {
  utils::modifyList(list(tissue_label = tissues, group_label = c(0, 1, 5),
                         n_classes = 4L, bin_index = bin_index,
                         smoothed_density = cube, a = pred_a), list(...))
}
fit_args <- function(...) {
  n <- 6
  p <- matrix(stats::runif(2 * n), 2, n)
  utils::modifyList(list(item_data = matrix(0, n, 1), tissue_label = c(0, 0, 1, 1, 0, 1),
                         group_label = c(0, 1, 1), kernel_precision = diag(c(1, 2, 3)),
                         p = sweep(p, 2, colSums(p), "/"), alpha = c(1, 1.5),
                         n_outer = 2L, n_inner = 2L, n_classes = 2L,
                         bin_index = matrix(c(0, 1, 2, 3, 1, 0, 2, 2, 3, 0, 1, 1), n, 2),
                         bin_coords = matrix(c(0, 1, 2, 3.5, 0, 1, 0, 1, 2, 2, 1, 0), 4, 3),
                         n_bins = 4L), list(...))
}

# Small arrays live in R's size-class pools: a copy collected too early is
# handed out again at the next allocation of the same class (here the item
# densities, whose size equals that of the cube) and overwritten.
small_cases <- function(n_bins) {
  cube <- array(seq_len(n_bins * 4) %% 5L + 1L, c(n_bins, 2, 2))
  bin_index <- matrix(rev(seq_len(n_bins * 2) - 1) %% n_bins, n_bins, 2)
  base <- list(tissue_label = rep(0:1, length.out = n_bins), group_label = c(0, 1),
               n_classes = 2L, bin_index = bin_index, smoothed_density = cube)
  list(
    list(sprintf("newtissue, small integer cube (%d bins)", n_bins), "newtissue",
         c(base, list(alpha = c(1, 2), n_iter = 2L))),
    list(sprintf("predictlogsum, small integer cube (%d bins)", n_bins), "predictlogsum",
         c(base, list(a = matrix(c(1, 2, 3, 4), 2, 2)))))
}

cases <- c(small_cases(1L), small_cases(2L), small_cases(4L), list(
  # Coerced copies (integer, logical, raw, complex) must stay alive for the
  # whole call; the double cube is read in place.
  list("newtissue, double cube", "newtissue", new_args(dbl_cube)),
  list("newtissue, integer cube", "newtissue", new_args(int_cube)),
  list("newtissue, integer cube made inline", "newtissue",
       new_args(array(rep(1:3, length.out = 144), c(12, 3, 4)))),
  list("newtissue, logical cube and integer bins", "newtissue",
       new_args(array(TRUE, c(12, 3, 4)), bin_index = matrix(as.integer(bins), n_items))),
  list("newtissue, raw cube, integer labels", "newtissue",
       new_args(array(as.raw(1:144), c(12, 3, 4)), tissue_label = as.integer(tissues))),
  list("predictlogsum, double cube", "predictlogsum", pred_args(dbl_cube)),
  list("predictlogsum, integer cube", "predictlogsum", pred_args(int_cube)),
  list("predictlogsum, complex cube, integer a", "predictlogsum",
       pred_args(array(complex(real = as.double(int_cube)), dim(int_cube)),
                 a = matrix(1:12, 4, 3))),
  list("fit", "ebmme_cpp_binned", fit_args()),
  list("fit, integer and logical arguments", "ebmme_cpp_binned",
       fit_args(kernel_precision = diag(1:3), bin_coords = matrix(0:11, 4, 3),
                bin_index = matrix(as.integer(c(0, 1, 2, 3, 1, 0, 2, 2, 3, 0, 1, 1)), 6),
                p = matrix(c(TRUE, FALSE), 2, 6), tissue_label = c(0L, 0L, 1L, 1L, 0L, 1L))),
  list("fit, no outer iterations", "ebmme_cpp_binned", fit_args(n_outer = 0L)),
  # Failing calls: the condition is built while R allocates.
  list("newtissue, cube without dim", "newtissue", new_args(as.double(int_cube))),
  list("newtissue, matrix as cube", "newtissue", new_args(matrix(1, 12, 3))),
  list("newtissue, bin out of range", "newtissue", new_args(int_cube, bin_index = bins + 12)),
  list("newtissue, character bins", "newtissue", new_args(int_cube, bin_index = matrix("0", 9, 3))),
  list("newtissue, NA classes", "newtissue", new_args(int_cube, n_classes = NA)),
  list("predictlogsum, data frame bins", "predictlogsum",
       pred_args(int_cube, bin_index = as.data.frame(bins))),
  list("predictlogsum, NaN group label", "predictlogsum",
       pred_args(int_cube, group_label = c(0, NaN))),
  list("predictlogsum, no classes", "predictlogsum", pred_args(int_cube, n_classes = 0L)),
  list("fit, tissue out of range after a dot", "ebmme_cpp_binned",
       fit_args(tissue_label = c(0, 0, 1, 1, 0, 3))),
  list("fit, too few rows of bin_coords", "ebmme_cpp_binned",
       fit_args(bin_coords = matrix(0, 2, 3))),
  list("fit, negative bins", "ebmme_cpp_binned", fit_args(n_bins = -1L)),
  list("fit, two counts", "ebmme_cpp_binned", fit_args(n_inner = 1:2))
))

outcome <- function(routine, args, torture) {
  fn <- getExportedValue("ZEPHOR", routine)
  sink_con <- file(nullfile(), open = "w")
  sink(sink_con)
  sink(sink_con, type = "message")
  on.exit({
    gctorture(FALSE)
    sink(type = "message")
    sink()
    close(sink_con)
  })
  tryCatch({
    if (torture) gctorture(TRUE)
    value <- do.call(fn, args)
    gctorture(FALSE)
    list(value = value)
  }, error = function(e) {
    gctorture(FALSE)
    list(class = class(e), message = conditionMessage(e),
         call = deparse(conditionCall(e)))
  })
}

failures <- 0L
t0 <- proc.time()[["elapsed"]]
for (case in cases) {
  name <- case[[1]]
  before <- serialize(case[[3]], NULL)
  plain <- outcome(case[[2]], case[[3]], FALSE)
  tortured <- outcome(case[[2]], case[[3]], TRUE)
  ok <- identical(plain, tortured) && identical(before, serialize(case[[3]], NULL))
  kind <- if (is.null(plain$value)) paste("error", plain$class[1]) else "result"
  cat(sprintf("%-9s %-45s %s\n", if (ok) "ok" else "MISMATCH", name, kind))
  if (!ok) failures <- failures + 1L
}
invisible(gc())
cat(sprintf("gctorture: %d cases, %d mismatches (%.1f s)\n", length(cases), failures,
            proc.time()[["elapsed"]] - t0))
quit(status = if (failures) 1L else 0L)
