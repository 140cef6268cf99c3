// Threading helpers of the ZEPHOR native library.
//
// Threads come from the library's own pool (threads.cpp), not from the
// OpenMP runtime: R itself loads that runtime, so its wait policy is fixed
// before any package can choose one, its idle workers spin at every barrier,
// its end-of-region barrier waits for every worker (also one that the system
// has put aside), it ends the process when it cannot create a thread, and
// its state is unusable in a child forked after another package used it.
// The pool's workers wait briefly, then sleep; a parallel loop ends when its
// last block has run, whether or not every worker ever woke up for it; the
// pool only grows, and a thread it cannot create means fewer threads.
//
// Blocks and sums. Work is split into blocks whose size never depends on
// the thread count; workers take blocks one at a time, in any order (a
// worker that is put aside just takes fewer). A block's results depend on
// that block alone, so every element has the same bits whoever ran it.
// A sum that runs through the items (the tissue counts) is a fixed-block
// reduction: every block of item_block items writes its own partial sums,
// each from +0 in item order, and the partials are added to the total in
// block order on the calling thread. This rule also holds on one thread,
// so results are identical() for any thread count and any schedule. With
// one block the total is 0 + partial = partial, the plain sequential sum
// (partials are never -0, because they start at +0 and NaN counts as +0);
// with more blocks it may differ from a sequential sum in the last bits.
// Other sums over items (binned memberships, class weights) stay whole
// chains in item order, split across groups and classes instead.
//
// One thread runs the blocks in order on the calling thread, with no other
// thread involved; only the calling thread ever calls R.
#ifndef ZEPHOR_THREADS_H
#define ZEPHOR_THREADS_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>

#include <R_ext/Rdynload.h>

namespace zephor {

// Threads that the current call may use (1 in a forked child and where the
// library cannot start threads). Set by the entry layer when a routine
// starts, after the pool has grown to that size or as far as it could.
int thread_count();

// Reads the thread count of a call from the option "ZEPHOR.threads" and
// grows the pool to it where it can; on the calling thread, when a routine
// starts.
void take_thread_count();

// Sets up fork detection and records what the build can do; when the
// library is loaded.
void init_threads(DllInfo* dll);

// A test switch read when a routine starts: blocks are taken from the last
// to the first, so that other workers get other blocks.
bool blocks_reversed();

namespace pool {
using Task = void (*)(void* ctx, std::size_t block, int worker);
// Called by the calling thread after each block it ran; true stops the loop
// (blocks not yet taken are skipped). Never throws.
using Poll = bool (*)(void* ctx);
// Runs task(ctx, b, worker) for every b in [begin, end) on the calling
// thread (worker 0) and up to threads - 1 pool workers (1, 2, ...).
void run(std::size_t begin, std::size_t end, int threads, Task task,
         void* task_ctx, Poll poll, void* poll_ctx);
}  // namespace pool

// body(block, worker) for every block in [begin, end); after every block the
// calling thread ran, poll() may stop the loop by returning true. Bodies
// never throw: every input is validated before the parallel loops.
template <typename Body, typename PollFn>
void for_blocks(std::size_t begin, std::size_t end, int threads, Body&& body,
                PollFn&& poll) {
  using B = typename std::remove_reference<Body>::type;
  using P = typename std::remove_reference<PollFn>::type;
  if (threads > 1 && end - begin > 1) {
    pool::run(
        begin, end, threads,
        [](void* ctx, std::size_t b, int w) { (*static_cast<B*>(ctx))(b, w); },
        const_cast<void*>(static_cast<const void*>(&body)),
        [](void* ctx) -> bool { return (*static_cast<P*>(ctx))(); },
        const_cast<void*>(static_cast<const void*>(&poll)));
    return;
  }
  const bool reverse = blocks_reversed();
  for (std::size_t k = 0; k < end - begin; ++k) {
    body(reverse ? end - 1 - k : begin + k, 0);
    if (poll()) return;
  }
}

template <typename Body>
void for_blocks(std::size_t begin, std::size_t end, int threads, Body&& body) {
  for_blocks(begin, end, threads, body, [] { return false; });
}

// Elementary operations (an add, a multiply, a lookup) worth a thread: about
// a millisecond of work, so that waking a worker, which on a busy machine
// may take a scheduler tick, costs less than the work it takes over.
constexpr double work_per_thread = 1.5e6;

// Threads worth starting for `work` elementary operations: small inputs stay
// on the calling thread, mid-sized ones use fewer threads.
inline int threads_for(double work, int threads) {
  if (threads <= 1 || work < 2 * work_per_thread) return 1;
  const double useful = work / work_per_thread;
  return useful < threads ? static_cast<int>(useful) : threads;
}

// Copies (from != nullptr) or zero-fills n doubles, spread over the threads
// so that a fresh result's pages are first touched by many of them.
inline void spread_fill(const double* from, double* to, std::size_t n,
                        int threads) {
  constexpr std::size_t block = std::size_t(1) << 16;
  const int t = threads_for(double(n), threads);
  for_blocks(0, (n + block - 1) / block, t, [&](std::size_t b, int) {
    const std::size_t i0 = b * block, i1 = i0 + block < n ? i0 + block : n;
    if (from != nullptr)
      std::copy(from + i0, from + i1, to + i0);
    else
      std::fill(to + i0, to + i1, 0.0);
  });
}

// Uninitialised storage, so that its pages are first touched by the workers
// that fill them rather than zeroed by the calling thread.
template <typename T>
class Scratch {
 public:
  void reset(std::size_t n) {
    if (n != n_) {
      data_.reset(n ? new T[n] : nullptr);
      n_ = n;
    }
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t n_ = 0;
};

}  // namespace zephor

#endif
