# Long fuzz run of the routines of the modelling layer and of the modelling
# functions, against the installed package.
#
# Usage: Rscript tools/fuzz-model.R [calls] [seed]
#   calls  number of routine calls (default ZEPHOR_FUZZ_N or 20000; a tenth
#          as many calls of the modelling functions)
#   seed   run seed (default ZEPHOR_FUZZ_SEED, or drawn from the clock)
# asan.sh and valgrind.sh start it as R -f FILE, with the environment.
# The case about to run is kept in a trace file, so that a crash can be
# replayed with fuzzm_case(seed, i) (or fuzzf_case(seed, i) for the
# functions) from tests/testthat/helper-fuzz-model.R. Exits with status 1
# when any call ends in a fault.

args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(if (length(args) >= 1L) args[[1]] else Sys.getenv("ZEPHOR_FUZZ_N", "20000"))
seed <- as.integer(if (length(args) >= 2L) args[[2]] else
  Sys.getenv("ZEPHOR_FUZZ_SEED", as.integer(as.numeric(Sys.time()) %% 1e6)))
stopifnot(!is.na(n), n >= 0L, !is.na(seed))

all_args <- commandArgs(FALSE)
script <- c(sub("^--file=", "", grep("^--file=", all_args, value = TRUE)),
            all_args[which(all_args == "-f") + 1L])
root <- if (length(script)) normalizePath(file.path(dirname(script[[1]]), "..")) else getwd()
suppressPackageStartupMessages(library(ZEPHOR))
source(file.path(root, "tests", "testthat", "helper-fuzz.R"))
source(file.path(root, "tests", "testthat", "helper-fuzz-model.R"))

trace <- Sys.getenv("ZEPHOR_FUZZ_TRACE",
                    file.path(dirname(tempdir()), sprintf("ZEPHOR-fuzz-model-%d.trace", seed)))
cat(sprintf("fuzz-model: %d calls, seed %d, trace %s\n", n, seed, trace))
counts <- fuzzm_calls(n, seed, trace_file = trace, gc_every = 1000L)
writeLines(fuzzm_format(counts))
faults <- counts$faults
if (exists("fuzzf_calls")) {
  fcounts <- fuzzf_calls(max(1L, n %/% 10L), seed, trace_file = trace)
  writeLines(fuzzf_format(fcounts))
  faults <- faults + fcounts$faults
}
peak <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
if (length(peak)) cat("fuzz-model: peak memory", sub("^VmHWM:\\s*", "", peak), "\n")
unlink(trace)
quit(status = if (faults > 0L) 1L else 0L)
