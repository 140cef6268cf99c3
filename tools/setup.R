# Shared set-up for the developer scripts: installs what a fresh machine
# lacks (Rcpp, RcppArmadillo, testthat), then builds and installs ZEPHOR from
# this checkout. Sourced by run-tests.R, run-demo.R and run-check.R.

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

zephor_missing <- function(pkgs) {
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

zephor_install_dependencies <- function(pkgs = c("Rcpp", "RcppArmadillo", "testthat")) {
  missing <- zephor_missing(pkgs)
  if (!length(missing)) return(invisible())
  # On Debian, as root, the distribution's builds are quick and known to work.
  is_root <- identical(Sys.info()[["effective_user"]], "root")
  if (is_root && nzchar(Sys.which("apt-get"))) {
    debs <- paste0("r-cran-", tolower(missing))
    message("Installing ", paste(debs, collapse = ", "), " with apt-get")
    system2("apt-get", c("update", "-qq"), stdout = FALSE)
    system2("apt-get", c("install", "-y", "-qq", debs),
            env = "DEBIAN_FRONTEND=noninteractive", stdout = FALSE)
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

# Builds the source package from the checkout and installs it, so that the
# checkout's src/ stays free of build products. Returns the tarball's path.
zephor_install <- function(root = zephor_root(), lib = zephor_library()) {
  root <- normalizePath(root)
  force(lib)
  build_dir <- tempfile("zephor-build-")
  dir.create(build_dir)
  r <- file.path(R.home("bin"), "R")
  old <- setwd(build_dir)
  on.exit(setwd(old))
  out <- system2(r, c("CMD", "build", "--no-manual", "--no-build-vignettes",
                      shQuote(root)), stdout = TRUE, stderr = TRUE)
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
