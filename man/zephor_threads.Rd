\name{zephor_threads}
\alias{zephor_threads}
\title{Number of threads of the native routines}
\description{
  Sets or reports how many threads \code{\link{ebmme_cpp_binned}},
  \code{\link{newtissue}} and \code{\link{predictlogsum}} (and so
  \code{zephor()} and its methods) may use. No result depends on it: every
  sum keeps its item order, so a fit on one thread and a fit on sixty-four
  are \code{identical()}; only the time changes.
}
\usage{
zephor_threads(n)
}
\arguments{
  \item{n}{the number of threads: a single whole number from 1 to 1024.
    Omit it to ask for the current count.}
}
\details{
  The count is kept in the option \code{"ZEPHOR.threads"}, which each routine
  reads when it starts; \code{zephor_threads(n)} sets that option, and
  \code{options(ZEPHOR.threads = n)} does the same. An option that is not a
  whole number of at least 1 counts as one thread.

  When the package is loaded (and the option is not set already), the count
  is the number of cores this process may run on (its CPU affinity, else
  \code{parallel::detectCores()}), capped by each of the environment
  variables \env{ZEPHOR_NUM_THREADS}, \env{OMP_THREAD_LIMIT} and
  \env{OMP_NUM_THREADS} that holds a whole number (for
  \env{OMP_NUM_THREADS}, the first entry of a list such as \code{"4,2"}).
  So \command{R CMD check} run with \code{OMP_THREAD_LIMIT=2} uses two.

  Small calls run on the calling thread whatever the count, where starting
  threads would cost more than it saves. A process forked from the one that
  loaded the package (a worker of \code{parallel::mclapply}, say) runs the
  routines on one thread, because the thread pool of the OpenMP runtime does
  not survive a fork; its results are the same. A build without OpenMP
  always uses one thread.

  Only the thread that called a routine talks to R: user interrupts are
  still honoured within about a second while the other threads work.

  The threads meet at the end of every stage of work, so one of them that
  the system puts aside holds up the others: on a machine busy with other
  work (another R session computing, say), fewer threads than cores can be
  much faster than all of them.
}
\value{
  \code{zephor_threads()} returns the current count, an integer.
  \code{zephor_threads(n)} returns the previous count, invisibly.
}
\seealso{\code{\link{ZEPHOR-package}}}
\examples{
old <- zephor_threads(2)
zephor_threads()
zephor_threads(old)
}
