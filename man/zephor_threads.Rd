\name{zephor_threads}
\alias{zephor_threads}
\title{Number of threads of the native routines}
\description{
  Sets or reports how many threads \code{\link{ebmme_cpp_binned}},
  \code{\link{newtissue}} and \code{\link{predictlogsum}} (and so
  \code{zephor()} and its methods) may use. No result depends on it: a fit
  on one thread and a fit on sixty-four are \code{identical()}; only the
  time changes.
}
\usage{
zephor_threads(n, info = FALSE)
}
\arguments{
  \item{n}{the number of threads: a single whole number from 1 to 1024.
    Omit it to ask for the current count.}
  \item{info}{\code{TRUE} to get a description of the threading instead
    (see Value).}
}
\details{
  The count is kept in the option \code{"ZEPHOR.threads"}, which each routine
  reads when it starts; \code{zephor_threads(n)} sets that option, and
  \code{options(ZEPHOR.threads = n)} does the same. An option that is not a
  whole number of at least 1 counts as one thread.

  \strong{The default.} When the package is loaded (and the option is not
  set already), the count is the available cores: those
  \code{parallelly::availableCores()} reports when \pkg{parallelly} is
  installed, else the same rules applied here: the CPU affinity of the
  process, a cgroup CPU quota, the option \code{mc.cores}, the allocations
  of Slurm (\env{SLURM_CPUS_PER_TASK}), PBS (\env{NCPUS},
  \env{PBS_NUM_PPN}) and SGE (\env{NSLOTS}), and two under
  \env{_R_CHECK_LIMIT_CORES_}. A worker of a socket cluster
  (\code{parallel::makePSOCKcluster()}, and so future's multisession
  workers) uses one thread, since its siblings share the cores.
  \env{ZEPHOR_NUM_THREADS} sets the count instead (at most the available
  cores); \env{OMP_THREAD_LIMIT} and \env{OMP_NUM_THREADS} (for the latter,
  the first entry of a list such as \code{"4,2"}) cap it. So
  \command{R CMD check} run with \code{OMP_THREAD_LIMIT=2} uses two. A value
  of these variables that is set but is not a whole number of at least 1 is
  ignored, with a warning at load time.

  Why every core, also on a busy machine: with threads that never wait for
  one another (see below), a thread that gets no core just takes fewer
  blocks. Measured on 15 cores with 0 to 22 busy processes beside the fit
  (load averages 6 to 24, \file{bench/load.R} in the sources), for fits of
  2e5 and 2e6 items and \code{newtissue} and \code{predictlogsum} of 5e5
  items, 15 threads were never slower than one: 2.8 to 4.6 times faster on
  the fit of 2e6 items, 3.2 to 7.4 times on \code{newtissue}, 2.3 to 4.9
  times on \code{predictlogsum}, and the fastest fixed count or within 1.25
  times of it in every case, while half the cores (8) were up to 1.6 times
  slower than the fastest. Inputs of a few
  thousand items run on one thread whatever the count. Where several
  processes share the cores on purpose (\code{mclapply} children, cluster
  workers, batch jobs), the rules above give each its share.

  \strong{Small inputs.} A stage starts a thread only for about a
  millisecond of work or more, so small calls (a few thousand items) run on
  the calling thread whatever the count, and mid-sized ones on fewer
  threads.

  \strong{How threads run.} The threads come from the package's own pool,
  created when first needed and kept for the session. Work is split into
  blocks of a fixed size that threads take one at a time, so a thread that
  the system puts aside holds up no other; sums over items are summed per
  block and the partial sums added in block order, which gives the same
  bits for any count. Idle threads wait for a few microseconds and then
  sleep, giving their cores back; \env{OMP_WAIT_POLICY} (\code{ACTIVE}:
  always spin, \code{PASSIVE}: sleep at once) and \env{GOMP_SPINCOUNT}
  change that as they do for OpenMP programs. A process that has no room
  for more threads (an address-space limit, \command{ulimit -v}, or the
  system refusing a thread) runs on those it could start, and says so once.

  A process created by \code{fork()} after the package was loaded (a worker
  of \code{parallel::mclapply}, say) runs the routines on one thread; one
  that loads the package itself starts threads of its own, safely also
  after another package used OpenMP before the fork. Results are the same.

  Only the thread that called a routine talks to R: user interrupts are
  still honoured within about a second while the other threads work.
}
\value{
  \code{zephor_threads()} returns the current count, an integer.
  \code{zephor_threads(n)} returns the previous count, invisibly.
  \code{zephor_threads(info = TRUE)} returns a list: \code{threads}, the
  current count; \code{default}, the count the rules above give now;
  \code{cores}, the available cores; \code{threaded}, whether this build can
  start threads at all; and \code{openmp}, whether it was compiled with
  OpenMP (used only to vectorise loops over classes).
}
\seealso{\code{\link{ZEPHOR-package}}}
\examples{
old <- zephor_threads(2)
zephor_threads()
zephor_threads(old)
zephor_threads(info = TRUE)$threaded
}
