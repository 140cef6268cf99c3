# A user interrupt in the middle of a long fit must unwind every native
# object: the fit below would run for hours, SIGINT arrives after a delay.
suppressPackageStartupMessages(library(ZEPHOR))
set.seed(1)
n <- 200
nb <- 300
p <- matrix(runif(2 * n), 2, n)
p <- sweep(p, 2, colSums(p), "/")
args <- list(matrix(0, n, 1), rep(0:1, length.out = n), c(0, 1), diag(2), p, c(1, 1),
             100000L, 2L, 2L, matrix(sample(0:(nb - 1), 2 * n, TRUE), n, 2),
             matrix(runif(nb * 2), nb, 2), as.integer(nb))
system(sprintf("(sleep %s; kill -INT %d) >/dev/null 2>&1 &",
               Sys.getenv("ZEPHOR_INTERRUPT_DELAY", "2"), Sys.getpid()))
sink(nullfile())
outcome <- tryCatch({
  do.call(ebmme_cpp_binned, args)
  "finished"
}, interrupt = function(i) "interrupted", error = function(e) conditionMessage(e))
sink()
invisible(gc())
cat("interrupt: the fit ended as", outcome, "\n")
quit(status = if (identical(outcome, "interrupted")) 0L else 1L)
