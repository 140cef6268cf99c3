# The test suite against the installed package, stopping at the first
# failure; run by valgrind.sh and asan.sh under their tools.
# Started as R -f FILE or Rscript FILE.
args <- commandArgs(FALSE)
script <- c(sub("^--file=", "", grep("^--file=", args, value = TRUE)),
            args[which(args == "-f") + 1L])
root <- normalizePath(file.path(dirname(script[[1]]), ".."))
testthat::test_dir(file.path(root, "tests", "testthat"), package = "ZEPHOR",
                   load_package = "installed", reporter = "summary",
                   stop_on_failure = TRUE)
