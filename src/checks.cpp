// Checks shared by the three routines: the library's own failures, count
// and size checks, the memory check and distinct-value counts. They know
// nothing of R objects.
#include "zephor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// ------------------------------------------------------------- memory --

namespace {

// What limits the memory of this process, and how much it leaves.
struct MemoryRoom {
  double bytes = -1.0;   // -1: nothing known
  std::string what;      // the limit that leaves the least
  void offer(double left, const std::string& limit) {
    if (left < 0) left = 0;
    if (bytes < 0 || left < bytes) {
      bytes = left;
      what = limit;
    }
  }
};

// The first number after `key` in a file of "key value" lines, or -1.
double field_of(const std::string& path, const char* key) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) return -1.0;
  char line[512];
  double value = -1.0;
  const size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, in))
    if (std::strncmp(line, key, len) == 0 &&
        std::sscanf(line + len, " %lf", &value) == 1)
      break;
  std::fclose(in);
  return value;
}

// The single number a file holds, or -1 ("max" and unreadable files).
double number_in(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) return -1.0;
  double value = -1.0;
  if (std::fscanf(in, "%lf", &value) != 1) value = -1.0;
  std::fclose(in);
  return value;
}

// Linux's estimate of the memory it can still hand out (allocations beyond
// it may be granted lazily and end in the out-of-memory killer), the
// physical memory elsewhere.
void system_room(MemoryRoom& room) {
  const double kb = field_of("/proc/meminfo", "MemAvailable:");
  if (kb > 0) {
    room.offer(kb * 1024.0, "the memory the system has available");
    return;
  }
  room.offer(double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGE_SIZE)),
             "the physical memory");
}

// An address-space limit (ulimit -v) counts every mapping of the process.
void address_space_room(MemoryRoom& room) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return;
  const double kb = field_of("/proc/self/status", "VmSize:");
  if (kb < 0) return;
  room.offer(double(limit.rlim_cur) - kb * 1024.0,
             "the process's address-space limit (ulimit -v)");
}

// Memory a control group may still charge: its limit less what it uses,
// file pages that can be dropped not counted as used. Every group from the
// process's own up to the root limits it.
void cgroup_room(MemoryRoom& room, const std::string& dir, const char* limit_file,
                 const char* usage_file, const char* inactive_key) {
  const double limit = number_in(dir + "/" + limit_file);
  // Unlimited groups show "max" (read as -1) or a number near 2^63.
  if (limit <= 0 || limit >= 1e18) return;
  const double used = number_in(dir + "/" + usage_file);
  if (used < 0) return;
  const double inactive = field_of(dir + "/memory.stat", inactive_key);
  room.offer(limit - used + std::max(inactive, 0.0),
             "the memory limit of the process's control group");
}

// Comma-separated `list` holds `item`.
bool lists(const std::string& list, const char* item) {
  for (size_t s = 0; s <= list.size();) {
    size_t e = list.find(',', s);
    if (e == std::string::npos) e = list.size();
    if (list.compare(s, e - s, item) == 0) return true;
    s = e + 1;
  }
  return false;
}

// Where a control-group hierarchy is mounted, and which of its groups the
// mount shows at its root (a container's own group, say).
struct CgroupMount {
  std::string root, point;
};

// The memory hierarchies of cgroup v2 and v1, from the process's mounts.
void cgroup_mounts(CgroupMount& v2, CgroupMount& v1) {
  std::FILE* in = std::fopen("/proc/self/mountinfo", "r");
  if (in == nullptr) return;
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    // id parent dev root point options [tags] - type source super-options
    char root[1024], point[1024], type[64], super[1024];
    const char* dash = std::strstr(line, " - ");
    if (dash == nullptr ||
        std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2 ||
        std::sscanf(dash + 3, "%63s %*s %1023s", type, super) != 2)
      continue;
    if (std::strcmp(type, "cgroup2") == 0 && v2.point.empty())
      v2 = CgroupMount{root, point};
    else if (std::strcmp(type, "cgroup") == 0 && lists(super, "memory") &&
             v1.point.empty())
      v1 = CgroupMount{root, point};
  }
  std::fclose(in);
}

// The limits of group `path` and of its ancestors within the mount.
void cgroup_chain(MemoryRoom& room, const CgroupMount& mount, std::string path,
                  bool v2) {
  if (mount.point.empty()) return;
  const std::string& root = mount.root;
  if (root != "/" && path.compare(0, root.size(), root) == 0)
    path = path.substr(root.size());
  if (path.empty() || path[0] != '/') path = "/" + path;
  for (;;) {
    const std::string dir = mount.point + (path == "/" ? "" : path);
    if (v2)
      cgroup_room(room, dir, "memory.max", "memory.current", "inactive_file");
    else
      cgroup_room(room, dir, "memory.limit_in_bytes", "memory.usage_in_bytes",
                  "total_inactive_file");
    if (path == "/") break;
    const size_t cut = path.find_last_of('/');
    path = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
  }
}

void cgroups_room(MemoryRoom& room) {
  CgroupMount v2, v1;
  cgroup_mounts(v2, v1);
  std::FILE* in = std::fopen("/proc/self/cgroup", "r");
  if (in == nullptr) return;
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    // "id:controllers:path"; v2 has an empty controller list.
    std::string entry(line);
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
      entry.pop_back();
    const size_t a = entry.find(':'), b = entry.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = entry.substr(a + 1, b - a - 1);
    const std::string path = entry.substr(b + 1);
    if (controllers.empty())
      cgroup_chain(room, v2, path, true);
    else if (lists(controllers, "memory"))
      cgroup_chain(room, v1, path, false);
  }
  std::fclose(in);
}

std::string shown_bytes(double bytes) {
  char text[64];
  if (bytes >= 1e9)
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  else
    std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
  return text;
}

}  // namespace

void require_memory(double bytes, const char* reduce) {
  // Small calls never need the look-up.
  if (bytes < 64.0 * 1024 * 1024) return;
  MemoryRoom room;
  system_room(room);
  address_space_room(room);
  cgroups_room(room);
  if (room.bytes < 0 || bytes <= room.bytes) return;
  throw MemoryShortage("not enough memory: the call needs " +
                       shown_bytes(bytes) + " for its results and working "
                       "arrays, but " + room.what + " leaves " +
                       shown_bytes(room.bytes) + "; use fewer " + reduce +
                       " per call");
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
