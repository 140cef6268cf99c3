# Number of threads of the native routines. The count lives in the option
# "ZEPHOR.threads", which every routine reads on the calling thread when it
# starts; no result depends on it.

zephor_threads <- function(n) {
  old <- .zephor_thread_option()
  if (missing(n)) return(old)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || !is.finite(n) ||
      n != round(n) || n < 1)
    stop("n must be a single whole number >= 1 (the number of threads)",
         call. = FALSE)
  if (n > 1024)
    stop("n must be at most 1024 (the number of threads)", call. = FALSE)
  options(ZEPHOR.threads = as.integer(n))
  invisible(old)
}

# The option as the native routines read it: anything but a whole number
# >= 1 counts as one thread.
.zephor_thread_option <- function() {
  n <- getOption("ZEPHOR.threads")
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) return(1L)
  as.integer(min(n, 1024))
}

# Cores this process may run on, capped by ZEPHOR_NUM_THREADS,
# OMP_THREAD_LIMIT and OMP_NUM_THREADS where they hold a count (for
# OMP_NUM_THREADS, a list such as "4,2", its first entry).
.zephor_default_threads <- function(env = Sys.getenv(c("ZEPHOR_NUM_THREADS",
                                                       "OMP_THREAD_LIMIT",
                                                       "OMP_NUM_THREADS"),
                                                     unset = "")) {
  cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) 0L)
  if (!cores) cores <- parallel::detectCores()
  if (is.na(cores) || cores < 1) cores <- 1L
  for (value in env) {
    first <- sub("^\\s*([0-9]+).*$", "\\1", value)
    if (grepl("^[0-9]+$", first)) {
      cap <- suppressWarnings(as.numeric(first))
      if (!is.na(cap) && cap >= 1) cores <- min(cores, cap)
    }
  }
  as.integer(min(cores, 1024))
}

.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("ZEPHOR.threads")))
    options(ZEPHOR.threads = .zephor_default_threads())
}
