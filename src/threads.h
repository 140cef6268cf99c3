// Threading helpers of the ZEPHOR native library.
//
// Work is split across independent cells only (items, groups, bins, classes);
// a sum over items is never split into partial sums, so every result has the
// same bits for any thread count. With one thread the blocks run in order on
// the calling thread and no OpenMP construct is entered at all, which also
// keeps a forked child (whose copy of the OpenMP thread pool is unusable) out
// of the runtime.
#ifndef ZEPHOR_THREADS_H
#define ZEPHOR_THREADS_H

#include <algorithm>
#include <cstddef>
#include <memory>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace zephor {

// Threads that the current call may use (1 in a forked child, and where the
// compiler has no OpenMP). Set by the entry layer when a routine starts.
int thread_count();

// Index of the calling worker within a parallel region: 0 outside one.
inline int worker_index() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// body(block, worker) for every block in [begin, end). Bodies never throw:
// every input is validated before the parallel loops.
template <typename Body>
void for_blocks(std::size_t begin, std::size_t end, int threads, Body&& body) {
#ifdef _OPENMP
  if (threads > 1 && end - begin > 1) {
    const long b0 = static_cast<long>(begin), b1 = static_cast<long>(end);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long b = b0; b < b1; ++b) body(std::size_t(b), omp_get_thread_num());
    return;
  }
#endif
  for (std::size_t b = begin; b < end; ++b) body(b, 0);
}

// As for_blocks, and then in_order(block) for every block in block order, by
// the worker that ran body(block): sums over items that run through these
// blocks keep their item order while the bodies of later blocks go on.
template <typename Body, typename InOrder>
void for_blocks_ordered(std::size_t begin, std::size_t end, int threads,
                        Body&& body, InOrder&& in_order) {
#ifdef _OPENMP
  if (threads > 1 && end - begin > 1) {
    const long b0 = static_cast<long>(begin), b1 = static_cast<long>(end);
#pragma omp parallel for num_threads(threads) schedule(static, 1) ordered
    for (long b = b0; b < b1; ++b) {
      body(std::size_t(b), omp_get_thread_num());
#pragma omp ordered
      in_order(std::size_t(b));
    }
    return;
  }
#endif
  for (std::size_t b = begin; b < end; ++b) {
    body(b, 0);
    in_order(b);
  }
}

// Threads worth starting for `work` elementary operations: small inputs stay
// on the calling thread, where starting threads costs more than it saves.
inline int threads_for(double work, int threads) {
  constexpr double per_thread = 32768.0;
  if (threads <= 1 || work < 2 * per_thread) return 1;
  const double useful = work / per_thread;
  return useful < threads ? static_cast<int>(useful) : threads;
}

// Copies (from != nullptr) or zero-fills n doubles, spread over the threads
// so that a fresh result's pages are first touched by many of them.
inline void spread_fill(const double* from, double* to, std::size_t n,
                        int threads) {
  constexpr std::size_t block = std::size_t(1) << 16;
  const int t = threads_for(double(n) / 4, threads);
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
