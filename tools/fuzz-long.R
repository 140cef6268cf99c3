# Long fuzz run of the three exported routines against the installed package.
#
# Usage: Rscript tools/fuzz-long.R [calls] [seed]
#   calls  number of calls (default 100000)
#   seed   run seed (default: drawn from the clock and printed)
# The case being run is kept in a trace file, so that a crash can be replayed
# with fuzz_case(seed, i) from tests/testthat/helper-fuzz.R. Exits with status
# 1 when any call ends in a fault.

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1]]) else 100000L
seed <- if (length(args) >= 2L) as.integer(args[[2]]) else
  as.integer(as.numeric(Sys.time()) %% 1e6)
stopifnot(!is.na(n), n >= 0L, !is.na(seed))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script[[1]]), "..")) else getwd()
suppressPackageStartupMessages(library(ZEPHOR))
source(file.path(root, "tests", "testthat", "helper-fuzz.R"))

trace <- Sys.getenv("ZEPHOR_FUZZ_TRACE",
                    file.path(dirname(tempdir()), sprintf("ZEPHOR-fuzz-%d.trace", seed)))
cat(sprintf("fuzz: %d calls, seed %d, trace %s\n", n, seed, trace))
counts <- fuzz_calls(n, seed, trace_file = trace, gc_every = 1000L, torture_every = 250L)
invisible(gc())
writeLines(fuzz_format(counts))
unlink(trace)
quit(status = if (counts$faults > 0L) 1L else 0L)
