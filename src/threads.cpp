// The library's thread pool and the thread count of every call.
//
// Workers are created when a call first needs them and kept for the life of
// the process, so a call never pays for creating threads twice and the pool
// never shrinks and regrows. Before creating one, the pool checks that the
// process has address space left for its stack; where it has not, or where
// the system refuses the thread, calls run on the threads that exist, and
// the user is told once.
//
// Waiting: an idle worker spins for a short while (a loop often follows
// another within microseconds), then sleeps until it is woken for the next
// loop, so that idle workers give their cores back to other work. The
// variables OMP_WAIT_POLICY and GOMP_SPINCOUNT, which users set to tune
// OpenMP programs, are honoured in the same sense: ACTIVE spins without
// end, PASSIVE sleeps at once, GOMP_SPINCOUNT gives the spins.
#include "zephor.h"
#include "threads.h"

#include <R_ext/Rdynload.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#define ZEPHOR_POOL 1
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace zephor {

namespace {

// More threads than this are never started, whatever the option says.
constexpr int max_threads = 1024;

// Stack of a worker: the loop bodies keep a few kilobytes on it.
constexpr std::size_t worker_stack = std::size_t(1) << 20;

int call_threads = 1;
bool call_reversed = false;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

#ifdef ZEPHOR_POOL

// ------------------------------------------------------------ waiting --
// Spins before sleeping: a negative count spins without end.
long long spin_count = -2;  // not read yet
// Default wait before sleeping, in spins of about 10 to 40 ns each.
constexpr long long default_spins = 2000;

long long read_spin_count() {
  const char* spins = std::getenv("GOMP_SPINCOUNT");
  if (spins != nullptr && *spins != '\0') {
    if (!strcasecmp(spins, "infinite") || !strcasecmp(spins, "infinity"))
      return -1;
    char* end = nullptr;
    const double v = std::strtod(spins, &end);
    if (end != spins && v >= 0) {
      // libgomp's suffixes k, M, G, T.
      double scale = 1;
      switch (*end) {
        case 'k': case 'K': scale = 1e3; break;
        case 'm': case 'M': scale = 1e6; break;
        case 'g': case 'G': scale = 1e9; break;
        case 't': case 'T': scale = 1e12; break;
        default: break;
      }
      const double n = v * scale;
      return n > 4e18 ? -1 : static_cast<long long>(n);
    }
  }
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (policy != nullptr) {
    if (!strcasecmp(policy, "active")) return -1;
    if (!strcasecmp(policy, "passive")) return 0;
  }
  return default_spins;
}

// Spins until ready() or the spin count runs out; true when ready.
template <typename Ready>
bool spin_until(Ready&& ready) {
  for (long long k = 0; spin_count < 0 || k < spin_count; ++k) {
    if (ready()) return true;
    relax();
  }
  return ready();
}

// --------------------------------------------------------------- pool --
struct alignas(64) Worker {
  pthread_t thread;
  std::mutex m;
  std::condition_variable cv;
  bool sleeping = false;
  int id = 0;
};

class Pool {
 public:
  // Grows the pool to `threads` - 1 workers where it can; returns the
  // threads a call can use (the calling thread included).
  int reserve(int threads, std::string* why);
  void run(std::size_t begin, std::size_t end, int threads, pool::Task task,
           void* task_ctx, pool::Poll poll, void* poll_ctx);

 private:
  static void* main(void* arg);
  void work(int id);
  void take_blocks(int id);

  std::vector<Worker*> workers_;  // never freed: workers live as long as R

  // The loop being run. Written by the calling thread only while no worker
  // is inside (open_ false and entered_ 0), read by workers inside.
  pool::Task task_ = nullptr;
  void* task_ctx_ = nullptr;
  pool::Poll poll_ = nullptr;
  void* poll_ctx_ = nullptr;
  std::size_t begin_ = 0, count_ = 0;
  int team_ = 1;
  bool reverse_ = false;

  std::atomic<unsigned long long> generation_{0};
  std::atomic<bool> open_{false};
  std::atomic<int> entered_{0};
  alignas(64) std::atomic<std::size_t> next_{0};
  alignas(64) std::atomic<bool> stop_{false};

  std::mutex done_m_;
  std::condition_variable done_cv_;
  bool caller_waiting_ = false;
};

Pool* the_pool = nullptr;

void* Pool::main(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  the_pool->work(w->id);
  return nullptr;
}

void Pool::take_blocks(int id) {
  while (!stop_.load(std::memory_order_relaxed)) {
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count_) break;
    const std::size_t b = reverse_ ? begin_ + count_ - 1 - k : begin_ + k;
    task_(task_ctx_, b, id);
    if (id == 0 && poll_(poll_ctx_)) stop_.store(true, std::memory_order_relaxed);
  }
}

void Pool::work(int id) {
  Worker& me = *workers_[id - 1];
  unsigned long long seen = 0;
  for (;;) {
    auto posted = [&] {
      return generation_.load(std::memory_order_acquire) != seen;
    };
    if (!spin_until(posted)) {
      std::unique_lock<std::mutex> lock(me.m);
      me.sleeping = true;
      me.cv.wait(lock, posted);
      me.sleeping = false;
    }
    seen = generation_.load(std::memory_order_acquire);
    // Entering before looking at open_ means the caller, which closes the
    // loop before it waits for entered_ to reach 0, never leaves a loop
    // that a worker is still reading.
    entered_.fetch_add(1);
    if (open_.load() && id < team_) take_blocks(id);
    if (entered_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(done_m_);
      if (caller_waiting_) done_cv_.notify_one();
    }
  }
}

int Pool::reserve(int threads, std::string* why) {
  const int want = threads - 1;
  int have = static_cast<int>(workers_.size());
  if (have >= want) return threads;
  // Address space left for the stacks of the new workers, with room kept
  // for the call's own arrays.
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    double used = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      unsigned long pages = 0;
      if (std::fscanf(statm, "%lu", &pages) == 1)
        used = double(pages) * double(sysconf(_SC_PAGESIZE));
      std::fclose(statm);
    }
    const double per_worker = double(worker_stack) + 128.0 * 1024;
    const double keep = 64.0 * 1024 * 1024;
    const double room = double(as.rlim_cur) - used - keep;
    const double fits = room > 0 ? room / per_worker : 0;
    if (fits < want - have) {
      const int limit = have + static_cast<int>(fits);
      if (limit < want) {
        *why = "the address-space limit (ulimit -v) leaves room for no more";
        if (limit <= have) return have + 1;
        threads = limit + 1;
      }
    }
  }
  workers_.reserve(threads - 1);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    *why = "thread attributes could not be set up";
    return have + 1;
  }
  pthread_attr_setstacksize(&attr, worker_stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Workers block every signal, so that R's handlers run on R's thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (; have < threads - 1; ++have) {
    Worker* w = new (std::nothrow) Worker;
    if (w == nullptr) {
      *why = "memory ran out";
      break;
    }
    w->id = have + 1;
    workers_.push_back(w);
    const int rc = pthread_create(&w->thread, &attr, &Pool::main, w);
    if (rc != 0) {
      workers_.pop_back();
      delete w;
      *why = std::string("the system refused a new thread (") +
             std::strerror(rc) + ")";
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return have + 1;
}

void Pool::run(std::size_t begin, std::size_t end, int threads,
               pool::Task task, void* task_ctx, pool::Poll poll,
               void* poll_ctx) {
  task_ = task;
  task_ctx_ = task_ctx;
  poll_ = poll;
  poll_ctx_ = poll_ctx;
  begin_ = begin;
  count_ = end - begin;
  team_ = std::min<int>(threads, static_cast<int>(workers_.size()) + 1);
  reverse_ = call_reversed;
  next_.store(0, std::memory_order_relaxed);
  stop_.store(false, std::memory_order_relaxed);
  open_.store(true);
  generation_.fetch_add(1, std::memory_order_release);
  for (int w = 1; w < team_; ++w) {
    Worker& worker = *workers_[w - 1];
    std::lock_guard<std::mutex> lock(worker.m);
    if (worker.sleeping) worker.cv.notify_one();
  }
  take_blocks(0);
  open_.store(false);
  // Workers still inside finish the block they hold; the others never come.
  auto left = [&] { return entered_.load() == 0; };
  if (!spin_until(left)) {
    std::unique_lock<std::mutex> lock(done_m_);
    caller_waiting_ = true;
    done_cv_.wait(lock, left);
    caller_waiting_ = false;
  }
}

// ---------------------------------------------------------------- fork --
// Set in a child created by fork() after the library was loaded: the
// pool's workers do not exist there. A child that loads the library itself
// starts a pool of its own, which is safe: the pool never enters the OpenMP
// runtime, whose state another library may have left unusable.
volatile bool forked = false;
pid_t loaded_by = 0;

void after_fork_in_child() { forked = true; }

bool in_forked_child() {
  return forked || getpid() != loaded_by;
}

#endif  // ZEPHOR_POOL

}  // namespace

namespace pool {
void run(std::size_t begin, std::size_t end, int threads, Task task,
         void* task_ctx, Poll poll, void* poll_ctx) {
#ifdef ZEPHOR_POOL
  the_pool->run(begin, end, threads, task, task_ctx, poll, poll_ctx);
#else
  for (std::size_t b = begin; b < end; ++b) {
    task(task_ctx, b, 0);
    if (poll(poll_ctx)) return;
  }
#endif
}
}  // namespace pool

int thread_count() { return call_threads; }
bool blocks_reversed() { return call_reversed; }

// The option "ZEPHOR.threads" (set by zephor_threads()), read on the calling
// thread when a routine starts; anything but a whole number >= 1 means one.
void take_thread_count() {
  int n = 1;
  const char* order = std::getenv("ZEPHOR_BLOCK_ORDER");
  call_reversed = order != nullptr && std::strcmp(order, "reverse") == 0;
#ifdef ZEPHOR_POOL
  SEXP option = Rf_GetOption1(Rf_install("ZEPHOR.threads"));
  if (!in_forked_child() &&
      (TYPEOF(option) == INTSXP || TYPEOF(option) == REALSXP) &&
      Rf_xlength(option) == 1) {
    const double v = Rf_asReal(option);
    if (v >= 1.0) n = v < max_threads ? static_cast<int>(v) : max_threads;
  }
  if (n > 1) {
    if (spin_count == -2) spin_count = read_spin_count();
    if (the_pool == nullptr) the_pool = new Pool;
    std::string why;
    const int got = the_pool->reserve(n, &why);
    static bool told = false;
    if (got < n && !told) {
      told = true;
      REprintf("ZEPHOR: %d of %d threads could be started (%s); running on %d.\n",
               got, n, why.c_str(), got);
    }
    n = got;
  }
#endif
  call_threads = n;
}

void init_threads(DllInfo*) {
#ifdef ZEPHOR_POOL
  loaded_by = getpid();
  pthread_atfork(nullptr, nullptr, &after_fork_in_child);
#endif
  // What the build can do, for zephor_threads(info = TRUE): threads from the
  // pool, and OpenMP (which only vectorises the class loops). The namespace
  // is not sealed while its library loads.
  SEXP ns = Rf_protect(R_FindNamespace(Rf_mkString("ZEPHOR")));
  SEXP build = Rf_protect(Rf_allocVector(LGLSXP, 2));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
#ifdef ZEPHOR_POOL
  LOGICAL(build)[0] = TRUE;
#else
  LOGICAL(build)[0] = FALSE;
#endif
#ifdef _OPENMP
  LOGICAL(build)[1] = TRUE;
#else
  LOGICAL(build)[1] = FALSE;
#endif
  SET_STRING_ELT(names, 0, Rf_mkChar("threads"));
  SET_STRING_ELT(names, 1, Rf_mkChar("openmp"));
  Rf_setAttrib(build, R_NamesSymbol, names);
  Rf_defineVar(Rf_install(".zephor_build"), build, ns);
  Rf_unprotect(3);
}

}  // namespace zephor

