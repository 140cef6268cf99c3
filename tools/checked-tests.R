# The test suite against the installed package, stopping at the first
# failure; run by valgrind.sh and asan.sh under their tools.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script[[1]]), ".."))
testthat::test_dir(file.path(root, "tests", "testthat"), package = "ZEPHOR",
                   load_package = "installed", reporter = "summary",
                   stop_on_failure = TRUE)
