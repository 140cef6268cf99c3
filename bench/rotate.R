# Cost of the rotation: the default (rotated) fit against the same fit on
# the features with single-feature groups, interleaved repetitions, medians.
#
#   Rscript bench/rotate.R [n] [p] [reps]
#
# Also times the rotation itself (covariance and eigenvectors) and taking
# all items onto the axes (.zephor_rotate_items), which predict() does per
# chunk.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1]) else 2e5
p <- if (length(args) >= 2L) as.integer(args[2]) else 10L
reps <- if (length(args) >= 3L) as.integer(args[3]) else 3L
suppressPackageStartupMessages(library(ZEPHOR))
ns <- asNamespace("ZEPHOR")
set.seed(1)
cls <- sample(1:5, n, TRUE)
x <- matrix(rnorm(n * p), n) + cls %o% seq(0.2, 2, length.out = p)
x <- x %*% matrix(runif(p * p, -0.5, 1), p)
colnames(x) <- paste0("f", seq_len(p))
tis <- sample(letters[1:8], n, TRUE)
sc <- ns$.zephor_scaling(x)
z <- ns$.zephor_standardise(x, sc)
res <- NULL
for (r in seq_len(reps)) {
  t_rot <- system.time(rot <- ns$.zephor_rotation(z, sc, cls, colnames(x)))
  t_items <- system.time(ns$.zephor_rotate_items(x, rot))
  set.seed(r)
  t_on <- system.time(zephor(x, tis, 5, verbose = FALSE, max_outer = 30,
                             tol = 0))
  set.seed(r)
  t_off <- system.time(zephor(x, tis, 5, rotate = FALSE, groups = NULL,
                              verbose = FALSE, max_outer = 30, tol = 0))
  res <- rbind(res, c(rotation = t_rot[["elapsed"]],
                      rotate_items = t_items[["elapsed"]],
                      fit_rotated = t_on[["elapsed"]],
                      fit_features = t_off[["elapsed"]]))
}
cat(sprintf("%g items x %d features, 5 classes, 30 outer iterations\n", n, p))
print(res)
med <- apply(res, 2L, stats::median)
print(med)
cat(sprintf("rotated / features: %.2f\n", med[["fit_rotated"]] /
              med[["fit_features"]]))
cat(system("uptime", intern = TRUE), "\n")
