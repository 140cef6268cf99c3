# The main job: installs what is missing, builds and installs the package,
# then runs its demo (a fit on simulated data, with a report and figures).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "setup.R"))
zephor_install_dependencies(c("Rcpp", "RcppArmadillo"))
zephor_install()
# The figures must outlive this R process, so they do not go to tempdir().
if (!nzchar(Sys.getenv("ZEPHOR_DEMO_DIR")))
  Sys.setenv(ZEPHOR_DEMO_DIR = file.path(getwd(), "zephor-demo"))
demo("zephor", package = "ZEPHOR", ask = FALSE, echo = FALSE)
