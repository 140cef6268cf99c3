# R CMD check --as-cran of the built package (network checks off); prints
# the check's status line and fails when it reports an error, warning or note.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "setup.R"))
zephor_install_dependencies()
zephor_install_vignette_tools()
tarball <- zephor_install(lib = zephor_private_library(), vignettes = TRUE)
check_dir <- tempfile("zephor-check-")
dir.create(check_dir)
env <- c("_R_CHECK_CRAN_INCOMING_REMOTE_=false", "_R_CHECK_CRAN_INCOMING_=false",
         "_R_CHECK_FORCE_SUGGESTS_=false", "_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false",
         "_R_CHECK_SYSTEM_CLOCK_=0")
out <- system2(file.path(R.home("bin"), "R"),
               c("CMD", "check", "--as-cran", "--no-manual",
                 paste0("--output=", shQuote(check_dir)), shQuote(tarball)),
               stdout = TRUE, stderr = TRUE, env = env)
writeLines(out)
status <- grep("^Status:", out, value = TRUE)
if (!length(status) || !identical(status[[length(status)]], "Status: OK"))
  quit(status = 1L)
