# The main job: installs what is missing, builds and installs the package,
# then runs its demo (a fit on simulated data, with a report and figures).
local({
  args <- commandArgs(FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  here <- if (length(file) == 1L) dirname(file) else "tools"
  source(file.path(here, "setup.R"))
})
zephor_install_dependencies(c("Rcpp", "RcppArmadillo"))
zephor_install()
demo("zephor", package = "ZEPHOR", ask = FALSE, echo = FALSE)
