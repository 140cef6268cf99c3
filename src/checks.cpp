// Checks shared by the three routines: the library's own failures, count
// and size checks, the memory check and distinct-value counts. They know
// nothing of R objects.
#include "zephor.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace zephor {

// ------------------------------------------------------------ failures --

void fail_bounds(const char* message) {
  arma::arma_stop_bounds_error(message);
  throw std::out_of_range(message);  // not reached
}

void fail_logic(const char* message) {
  arma::arma_stop_logic_error(message);
  throw std::logic_error(message);  // not reached
}

void require_count(const char* name, int value) {
  if (value >= 0) return;
  const std::string shown =
      value == NA_INTEGER ? std::string("NA") : std::to_string(value);
  throw std::invalid_argument(std::string(name) + " must not be negative (got " +
                              shown + ")");
}

void check_mat_size(double n_rows, double n_cols) {
  if (n_rows * n_cols > double(ARMA_MAX_UWORD))
    fail_logic(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
}

void check_cube_size(double n_rows, double n_cols, double n_slices) {
  if (n_rows * n_cols * n_slices > double(ARMA_MAX_UWORD))
    fail_logic(
        "Cube::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
}

// Memory the system can still hand out: Linux's estimate of available memory
// where there is one (allocations beyond it may be granted lazily and end in
// the out-of-memory killer), the physical memory otherwise.
static double available_memory() {
  if (std::FILE* info = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    double kb = -1.0;
    while (std::fgets(line, sizeof line, info))
      if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
    std::fclose(info);
    if (kb > 0) return kb * 1024.0;
  }
  return double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGE_SIZE));
}

void require_memory(double bytes) {
  // Small calls never need the look-up.
  if (bytes < 64.0 * 1024 * 1024) return;
  const double available = available_memory();
  if (available > 0 && bytes > available) throw std::bad_alloc();
}

// Distinct values of two or more entries are not defined with a NaN among
// them, as in the array library.
static void refuse_nan(const double* x, uword n) {
  if (n < 2) return;
  for (uword i = 0; i < n; ++i)
    if (std::isnan(x[i])) fail_logic("unique(): detected NaN");
}

// Sorted distinct values, equal values (both infinities included) counted
// once, as == sees them.
std::vector<double> sorted_distinct(const double* x, uword n) {
  refuse_nan(x, n);
  std::vector<double> values(x, x + n);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end(),
                           [](double a, double b) { return a == b; }),
               values.end());
  return values;
}

uword count_distinct(const double* x, uword n) {
  refuse_nan(x, n);
  if (n <= 1) return n;
  // Labels are nearly always small whole numbers: count them with a table
  // instead of sorting millions of entries.
  constexpr double table_limit = 1 << 20;
  double top = 0.0;
  bool small_whole = true;
  for (uword i = 0; i < n && small_whole; ++i) {
    const double v = x[i];
    small_whole = v >= 0.0 && v < table_limit && v == std::trunc(v);
    if (v > top) top = v;
  }
  if (!small_whole) return sorted_distinct(x, n).size();
  std::vector<unsigned char> seen(static_cast<size_t>(top) + 1, 0);
  uword count = 0;
  for (uword i = 0; i < n; ++i) {
    unsigned char& s = seen[static_cast<size_t>(x[i])];
    count += (s == 0);
    s = 1;
  }
  return count;
}

}  // namespace zephor
