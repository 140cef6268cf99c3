# Runs the test suite from a fresh checkout: installs what is missing, builds
# and installs the package, runs tests/testthat against the installed copy and
# ends with one line "N passed, N failed[, N skipped]".
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "setup.R"))
zephor_install_dependencies()
root <- zephor_root()
zephor_install(root, lib = zephor_private_library())

filter <- commandArgs(TRUE)
filter <- if (length(filter)) filter[[1]] else NULL
results <- testthat::test_dir(file.path(root, "tests", "testthat"),
                              filter = filter, package = "ZEPHOR",
                              load_package = "installed",
                              stop_on_failure = FALSE,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(results)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- sum(!bad & !skipped)
failed <- sum(bad)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(skipped)))
quit(status = if (failed > 0) 1L else 0L)
