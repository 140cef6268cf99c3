# The main job: installs what is missing, builds and installs the package,
# then runs its demo (a fit on simulated data, with a report and figures).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "setup.R"))
zephor_install_dependencies(c("Rcpp", "RcppArmadillo"))
# The vignette goes into the installed package where its tools (knitr,
# rmarkdown, pandoc) can be installed; elsewhere the package installs without
# it and says so.
with_vignette <- tryCatch({
  zephor_install_vignette_tools(qpdf = FALSE)
  TRUE
}, error = function(e) {
  message("Installing without the vignette: ", conditionMessage(e))
  FALSE
})
if (with_vignette) {
  with_vignette <- tryCatch({
    zephor_install(vignettes = TRUE)
    TRUE
  }, error = function(e) {
    message("Building the vignette failed (", conditionMessage(e),
            "); installing without it")
    FALSE
  })
}
if (!with_vignette) zephor_install()
if (with_vignette)
  message('The vignette is installed: vignette("getting-started", package = "ZEPHOR")')
# The figures must outlive this R process, so they do not go to tempdir().
if (!nzchar(Sys.getenv("ZEPHOR_DEMO_DIR")))
  Sys.setenv(ZEPHOR_DEMO_DIR = file.path(getwd(), "zephor-demo"))
demo("zephor", package = "ZEPHOR", ask = FALSE, echo = FALSE)
