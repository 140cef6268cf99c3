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
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace zephor {

// Threads that the current call may use (1 in a forked child, and where the
// compiler has no OpenMP). Set by the entry layer when a routine starts.
int thread_count();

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

// A hint to the processor that the thread is spinning.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Progress of the lanes of an in-order sum: the number of blocks each lane
// has added so far, every counter on a cache line of its own.
class LaneProgress {
 public:
  LaneProgress(std::size_t n_lanes, std::size_t start)
      : done_(new std::atomic<std::size_t>[n_lanes * stride]) {
    for (std::size_t l = 0; l < n_lanes; ++l) done_[l * stride].store(start);
  }
  // Waits until lane l has added every block before `block`. Spins for a
  // few microseconds (a lane's turn usually comes that soon), then yields,
  // so that a worker the system has put aside gets to run.
  void wait(std::size_t l, std::size_t block) const {
    const std::atomic<std::size_t>& done = done_[l * stride];
    for (int spin = 0; done.load(std::memory_order_acquire) != block; ++spin) {
      if (spin < 4096) {
        relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
  void finish(std::size_t l, std::size_t block) {
    done_[l * stride].store(block + 1, std::memory_order_release);
  }

 private:
  static constexpr std::size_t stride = 64 / sizeof(std::atomic<std::size_t>);
  std::unique_ptr<std::atomic<std::size_t>[]> done_;
};

// body(block, worker) for every block in [begin, end), each followed by
// in_lane(block, lane) for lanes 0 to n_lanes - 1: a sum that runs through
// the blocks has its lanes (of classes, say) added in block order, by the
// worker that ran body(block) and so with the block still in its cache,
// while lane 0 of a block can already be added as lane 1 of the block
// before it is.
template <typename Body, typename InLane>
void for_blocks_in_lanes(std::size_t begin, std::size_t end, int threads,
                         std::size_t n_lanes, Body&& body, InLane&& in_lane) {
#ifdef _OPENMP
  if (threads > 1 && end - begin > 1) {
    LaneProgress lanes(n_lanes, begin);
    const long b0 = static_cast<long>(begin), b1 = static_cast<long>(end);
#pragma omp parallel for num_threads(threads) schedule(static, 1)
    for (long b = b0; b < b1; ++b) {
      body(std::size_t(b), omp_get_thread_num());
      for (std::size_t l = 0; l < n_lanes; ++l) {
        lanes.wait(l, std::size_t(b));
        in_lane(std::size_t(b), l);
        lanes.finish(l, std::size_t(b));
      }
    }
    return;
  }
#endif
  for (std::size_t b = begin; b < end; ++b) {
    body(b, 0);
    for (std::size_t l = 0; l < n_lanes; ++l) in_lane(b, l);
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
