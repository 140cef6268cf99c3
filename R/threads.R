# Number of threads of the native routines. The count lives in the option
# "ZEPHOR.threads", which every routine reads on the calling thread when it
# starts; no result depends on it.

zephor_threads <- function(n, info = FALSE) {
  if (!isTRUE(info) && !isFALSE(info))
    stop("info must be TRUE or FALSE", call. = FALSE)
  old <- .zephor_thread_option()
  if (info) {
    if (!missing(n)) stop("give either n or info = TRUE", call. = FALSE)
    build <- .zephor_build
    return(list(threads = old, default = .zephor_default_threads(),
                cores = .zephor_cores(), threaded = unname(build[["threads"]]),
                openmp = unname(build[["openmp"]])))
  }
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

# Cores this process may use, by the rules of parallelly::availableCores()
# (which is used when installed): the CPU affinity, cgroup CPU quotas, the
# option mc.cores, the allocations of Slurm, PBS and SGE, and R CMD check's
# limit of two.
.zephor_cores <- function() {
  if (requireNamespace("parallelly", quietly = TRUE)) {
    n <- tryCatch(parallelly::availableCores(), error = function(e) NA_integer_)
    if (length(n) == 1L && !is.na(n) && n >= 1) return(as.integer(min(n, 1024)))
  }
  cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) 0L)
  if (!cores) cores <- parallel::detectCores()
  if (is.na(cores) || cores < 1) cores <- 1L
  counts <- c(cores, .zephor_cgroup_cores())
  mc <- getOption("mc.cores")
  if (is.numeric(mc) && length(mc) == 1L && !is.na(mc) && mc >= 0)
    counts <- c(counts, max(1, mc))
  env <- Sys.getenv(c("SLURM_CPUS_PER_TASK", "NCPUS", "PBS_NUM_PPN", "NSLOTS"),
                    unset = "")
  env <- suppressWarnings(as.numeric(env[grepl("^[0-9]+$", env)]))
  counts <- c(counts, env[env >= 1])
  if (isTRUE(as.logical(Sys.getenv("_R_CHECK_LIMIT_CORES_", "false"))))
    counts <- c(counts, 2)
  as.integer(min(counts, 1024))
}

# A CPU quota of cgroup v2 (cpu.max) or v1 (cfs quota and period), in whole
# cores; none when there is no quota.
.zephor_cgroup_cores <- function() {
  read <- function(path) tryCatch(suppressWarnings(readLines(path, n = 1L)),
                                  error = function(e) character(0))
  quota <- period <- NA_real_
  v2 <- read("/sys/fs/cgroup/cpu.max")
  if (length(v2)) {
    parts <- strsplit(v2, " ", fixed = TRUE)[[1]]
    quota <- suppressWarnings(as.numeric(parts[1]))
    period <- suppressWarnings(as.numeric(parts[2]))
  } else {
    quota <- suppressWarnings(as.numeric(read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")))
    period <- suppressWarnings(as.numeric(read("/sys/fs/cgroup/cpu/cpu.cfs_period_us")))
  }
  if (length(quota) != 1L || length(period) != 1L || is.na(quota) ||
      is.na(period) || quota <= 0 || period <= 0) return(numeric(0))
  max(1, floor(quota / period))
}

# Whether this process is a worker of a socket cluster (parallel's PSOCK
# clusters, and so future's multisession workers), whose siblings share the
# cores.
.zephor_cluster_worker <- function(args = commandArgs())
  any(grepl("parallel:::.(workRSOCK|slaveRSOCK)", args))

# The count at load time: ZEPHOR_NUM_THREADS where it holds a whole number
# >= 1, else the available cores (one in a cluster worker); at most the available cores, and capped by OMP_THREAD_LIMIT and
# OMP_NUM_THREADS where they hold a count (for OMP_NUM_THREADS, a list such
# as "4,2", its first entry). With warn = TRUE, values that are set but
# unusable give a warning and are ignored.
.zephor_default_threads <- function(env = Sys.getenv(c("ZEPHOR_NUM_THREADS",
                                                       "OMP_THREAD_LIMIT",
                                                       "OMP_NUM_THREADS"),
                                                     unset = ""),
                                    cores = .zephor_cores(),
                                    worker = .zephor_cluster_worker(),
                                    warn = FALSE) {
  env <- c(env, rep("", 3))[1:3]
  names(env) <- c("ZEPHOR_NUM_THREADS", "OMP_THREAD_LIMIT", "OMP_NUM_THREADS")
  count <- function(name) {
    value <- trimws(env[[name]])
    if (!nzchar(value)) return(NA_real_)
    first <- if (name == "OMP_NUM_THREADS") sub(",.*$", "", value) else value
    n <- if (grepl("^[0-9]+$", first)) suppressWarnings(as.numeric(first)) else NA_real_
    if (is.na(n) || n < 1) {
      if (warn)
        warning(sprintf("%s=\"%s\" is not a whole number >= 1 and is ignored",
                        name, env[[name]]), call. = FALSE)
      return(NA_real_)
    }
    n
  }
  chosen <- count("ZEPHOR_NUM_THREADS")
  n <- if (!is.na(chosen)) chosen else if (worker) 1 else cores
  n <- min(n, cores)
  for (name in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    cap <- count(name)
    if (!is.na(cap)) n <- min(n, cap)
  }
  as.integer(max(1, min(n, 1024)))
}

.onLoad <- function(libname, pkgname) {
  default <- .zephor_default_threads(warn = TRUE)
  if (is.null(getOption("ZEPHOR.threads"))) options(ZEPHOR.threads = default)
}

# What the native library can do; replaced when the library loads.
.zephor_build <- c(threads = FALSE, openmp = FALSE)
