# A fuzz run for valgrind.sh and asan.sh: ZEPHOR_FUZZ_N calls with seed
# ZEPHOR_FUZZ_SEED, a gc() every ZEPHOR_FUZZ_GC_EVERY calls, the case being
# run kept in ZEPHOR_FUZZ_TRACE. Exits with status 1 on any fault.
# Started as R -f FILE or Rscript FILE.
args <- commandArgs(FALSE)
script <- c(sub("^--file=", "", grep("^--file=", args, value = TRUE)),
            args[which(args == "-f") + 1L])
root <- normalizePath(file.path(dirname(script[[1]]), ".."))
suppressPackageStartupMessages(library(ZEPHOR))
source(file.path(root, "tests", "testthat", "helper-fuzz.R"))
setting <- function(name, default) as.integer(Sys.getenv(name, default))
counts <- fuzz_calls(setting("ZEPHOR_FUZZ_N", "20000"), setting("ZEPHOR_FUZZ_SEED", "1"),
                     trace_file = Sys.getenv("ZEPHOR_FUZZ_TRACE", tempfile()),
                     gc_every = setting("ZEPHOR_FUZZ_GC_EVERY", "1000"))
lines <- fuzz_format(counts)
writeLines(c(lines[-1], lines[1]))  # the totals last, where the summary looks
quit(status = if (counts$faults > 0L) 1L else 0L)
