# Shared set-up for the developer scripts: installs what a fresh machine
# lacks (Rcpp, RcppArmadillo, testthat; for the check of the vignette knitr,
# rmarkdown, pandoc and qpdf), then builds and installs ZEPHOR from this
# checkout. Sourced by run-tests.R, run-demo.R and run-check.R.

zephor_root <- function() {
  args <- commandArgs(FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  if (length(file) == 1L) normalizePath(file.path(dirname(file), ".."))
  else normalizePath(".")
}

# First library on the search path that we may write to; the user library
# (created on demand) otherwise.
zephor_library <- function() {
  for (lib in .libPaths()) if (file.access(lib, 2L) == 0L) return(lib)
  lib <- Sys.getenv("R_LIBS_USER")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  lib
}

# A library of this run's own, for ZEPHOR alone: the tests and the check then
# neither depend on nor disturb a copy in a shared library, where an install
# killed half-way leaves a lock (00LOCK-ZEPHOR) that refuses every later one.
zephor_private_library <- function() {
  lib <- file.path(tempdir(), "zephor-lib")
  dir.create(lib, showWarnings = FALSE)
  lib
}

zephor_missing <- function(pkgs) {
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

zephor_is_debian_root <- function() {
  identical(Sys.info()[["effective_user"]], "root") && nzchar(Sys.which("apt-get"))
}

# Debian packages by name. Recommends are left out: r-cran-rmarkdown's alone
# pull in hundreds of packages that nothing here uses.
zephor_apt_install <- function(debs) {
  message("Installing ", paste(debs, collapse = ", "), " with apt-get")
  env <- "DEBIAN_FRONTEND=noninteractive"
  system2("apt-get", c("update", "-qq"), stdout = FALSE, env = env)
  system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", debs),
          stdout = FALSE, env = env)
}

# extra: Debian packages that are programs, not R packages (pandoc, qpdf),
# put into the same apt-get call as the R packages' Debian builds.
zephor_install_dependencies <- function(pkgs = c("Rcpp", "RcppArmadillo", "testthat"),
                                        extra = character()) {
  missing <- zephor_missing(pkgs)
  if (!length(missing) && !length(extra)) return(invisible())
  # On Debian, as root, the distribution's builds are quick and known to work.
  if (zephor_is_debian_root()) {
    zephor_apt_install(c(if (length(missing)) paste0("r-cran-", tolower(missing)),
                         extra))
    missing <- zephor_missing(missing)
  }
  if (length(missing)) {
    repos <- getOption("repos")
    if (is.null(repos) || !nzchar(repos[["CRAN"]]) || repos[["CRAN"]] == "@CRAN@")
      utils::chooseCRANmirror(graphics = FALSE, ind = 1L)
    message("Installing ", paste(missing, collapse = ", "), " from CRAN")
    utils::install.packages(missing, lib = zephor_library(), quiet = TRUE)
    missing <- zephor_missing(missing)
  }
  if (length(missing))
    stop("could not install: ", paste(missing, collapse = ", "), call. = FALSE)
}

# What building and checking the vignette needs: knitr, rmarkdown, the
# pandoc program that rmarkdown calls, and qpdf, without which
# R CMD check --as-cran warns about any package that has inst/doc (building
# alone does not need it: qpdf = FALSE). The check and the demo build the
# vignette; the tests install without it.
zephor_install_vignette_tools <- function(qpdf = TRUE) {
  have_pandoc <- function()
    requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available("1.12.3")
  tools <- c("pandoc", if (qpdf) "qpdf")
  extra <- if (zephor_is_debian_root()) tools[!nzchar(Sys.which(tools))]
  zephor_install_dependencies(c("knitr", "rmarkdown"), extra)
  if (!have_pandoc())
    stop("the vignette needs pandoc (the Debian package pandoc); install it ",
         "or set RSTUDIO_PANDOC to the directory that holds it", call. = FALSE)
  if (qpdf && !nzchar(Sys.which(Sys.getenv("R_QPDF", "qpdf"))))
    stop("R CMD check --as-cran of a package with a vignette needs qpdf ",
         "(the Debian package qpdf); install it or set R_QPDF to its path",
         call. = FALSE)
}

# Builds the source package from the checkout and installs it, so that the
# checkout's src/ stays free of build products. Returns the tarball's path.
# With vignettes = TRUE the tarball carries the built vignette (inst/doc), as
# R CMD check wants it; that needs zephor_install_vignette_tools().
zephor_install <- function(root = zephor_root(), lib = zephor_library(),
                           vignettes = FALSE) {
  root <- normalizePath(root)
  force(lib)
  if (dir.exists(file.path(lib, "00LOCK-ZEPHOR"))) {
    private <- zephor_private_library()
    message("Another install of ZEPHOR holds ", file.path(lib, "00LOCK-ZEPHOR"),
            " (or was killed and left it); installing into ", private, " for this run")
    lib <- private
  }
  build_dir <- tempfile("zephor-build-")
  dir.create(build_dir)
  r <- file.path(R.home("bin"), "R")
  old <- setwd(build_dir)
  on.exit(setwd(old))
  out <- system2(r, c("CMD", "build", "--no-manual",
                      if (!vignettes) "--no-build-vignettes", shQuote(root)),
                 stdout = TRUE, stderr = TRUE)
  tarball <- list.files(build_dir, "^ZEPHOR_.*\\.tar\\.gz$", full.names = TRUE)
  if (length(tarball) != 1L) {
    writeLines(out)
    stop("R CMD build failed", call. = FALSE)
  }
  out <- system2(r, c("CMD", "INSTALL", paste0("--library=", shQuote(lib)),
                      shQuote(tarball)), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) {
    writeLines(out)
    stop("R CMD INSTALL failed", call. = FALSE)
  }
  if (!(lib %in% .libPaths())) .libPaths(c(lib, .libPaths()))
  # Child R processes started by the tests must find the same library.
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  message("Installed ZEPHOR into ", lib)
  invisible(tarball)
}
