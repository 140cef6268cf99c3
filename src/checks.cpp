// Checks shared by the three routines: the library's own failures, count
// and size checks, the memory check and distinct-value counts. They know
// nothing of R objects.
#include "zephor.h"
#include "threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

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
  double bytes = -1.0;         // -1: nothing known
  const char* what = nullptr;  // the limit that leaves the least
  void offer(double left, const char* limit) {
    if (left < 0) left = 0;
    if (bytes < 0 || left < bytes) {
      bytes = left;
      what = limit;
    }
  }
};

constexpr int path_size = 4096;

// The first number after `key` in a file of "key value" lines, or -1.
double field_of(const char* path, const char* key) {
  std::FILE* in = std::fopen(path, "r");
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

// The number a file dir/name starts with, or -1 ("max", unreadable files).
double number_in(const char* dir, const char* name) {
  char path[path_size + 64];  // dir is shorter than path_size
  std::snprintf(path, sizeof path, "%s/%s", dir, name);
  std::FILE* in = std::fopen(path, "r");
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

// A data-size limit (ulimit -d) counts the process's private writable
// memory, where every large array goes.
void data_room(MemoryRoom& room) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return;
  const double kb = field_of("/proc/self/status", "VmData:");
  if (kb < 0) return;
  room.offer(double(limit.rlim_cur) - kb * 1024.0,
             "the process's data-size limit (ulimit -d)");
}

// Memory a control group may still charge: its limit less what it uses,
// file pages that can be dropped not counted as used.
void cgroup_room(MemoryRoom& room, const char* dir, bool v2) {
  const double limit =
      number_in(dir, v2 ? "memory.max" : "memory.limit_in_bytes");
  // Unlimited groups show "max" (read as -1) or a number near 2^63.
  if (limit <= 0 || limit >= 1e18) return;
  const double used =
      number_in(dir, v2 ? "memory.current" : "memory.usage_in_bytes");
  if (used < 0) return;
  char stat[path_size + 64];
  std::snprintf(stat, sizeof stat, "%s/memory.stat", dir);
  const double inactive =
      field_of(stat, v2 ? "inactive_file" : "total_inactive_file");
  room.offer(limit - used + std::max(inactive, 0.0),
             "the memory limit of the process's control group");
}

// Comma-separated `list` holds `item`.
bool lists(const char* list, const char* item) {
  const size_t len = std::strlen(item);
  for (const char* s = list;; ++s) {
    if (std::strncmp(s, item, len) == 0 && (s[len] == ',' || s[len] == '\0'))
      return true;
    s = std::strchr(s, ',');
    if (s == nullptr) return false;
  }
}

// Where a control-group hierarchy is mounted, and which of its groups the
// mount shows at its root (a container's own group, say); empty: none.
struct CgroupMount {
  char root[path_size / 2] = "";
  char point[path_size / 2] = "";
};

// The memory hierarchies of cgroup v2 and v1, from the process's mounts.
void cgroup_mounts(CgroupMount& v2, CgroupMount& v1) {
  std::FILE* in = std::fopen("/proc/self/mountinfo", "r");
  if (in == nullptr) return;
  char line[path_size];
  while (std::fgets(line, sizeof line, in)) {
    // id parent dev root point options [tags] - type source super-options
    char root[path_size / 2], point[path_size / 2], type[64], super[1024];
    const char* dash = std::strstr(line, " - ");
    if (dash == nullptr ||
        std::sscanf(line, "%*s %*s %*s %2047s %2047s", root, point) != 2 ||
        std::sscanf(dash + 3, "%63s %*s %1023s", type, super) != 2)
      continue;
    CgroupMount* m = nullptr;
    if (std::strcmp(type, "cgroup2") == 0)
      m = &v2;
    else if (std::strcmp(type, "cgroup") == 0 && lists(super, "memory"))
      m = &v1;
    if (m == nullptr || m->point[0] != '\0') continue;
    std::strcpy(m->root, root);
    std::strcpy(m->point, point);
  }
  std::fclose(in);
}

// The limits of group `path` and of every ancestor within the mount.
void cgroup_chain(MemoryRoom& room, const CgroupMount& mount, const char* path,
                  bool v2) {
  if (mount.point[0] == '\0') return;
  const size_t root_len = std::strlen(mount.root);
  if (std::strcmp(mount.root, "/") != 0 &&
      std::strncmp(path, mount.root, root_len) == 0)
    path += root_len;
  char dir[path_size];
  int n = std::snprintf(dir, sizeof dir, "%s%s%s", mount.point,
                        path[0] == '/' ? "" : "/", path);
  if (n <= 0 || n >= path_size) return;
  const size_t base = std::strlen(mount.point);
  while (n > 0 && dir[n - 1] == '/') dir[--n] = '\0';
  for (;;) {
    cgroup_room(room, dir, v2);
    char* cut = std::strrchr(dir, '/');
    if (cut == nullptr || size_t(cut - dir) < base) break;
    *cut = '\0';
  }
}

void cgroups_room(MemoryRoom& room) {
  CgroupMount v2, v1;
  cgroup_mounts(v2, v1);
  std::FILE* in = std::fopen("/proc/self/cgroup", "r");
  if (in == nullptr) return;
  char line[path_size];
  while (std::fgets(line, sizeof line, in)) {
    // "id:controllers:path"; v2 has an empty controller list.
    line[std::strcspn(line, "\r\n")] = '\0';
    char* a = std::strchr(line, ':');
    char* b = a == nullptr ? nullptr : std::strchr(a + 1, ':');
    if (b == nullptr) continue;
    *b = '\0';
    const char* controllers = a + 1;
    if (controllers[0] == '\0')
      cgroup_chain(room, v2, b + 1, true);
    else if (lists(controllers, "memory"))
      cgroup_chain(room, v1, b + 1, false);
  }
  std::fclose(in);
}

void shown_bytes(double bytes, char* text, size_t size) {
  if (bytes >= 1e9)
    std::snprintf(text, size, "%.1f GB", bytes / 1e9);
  else
    std::snprintf(text, size, "%.0f MB", std::ceil(bytes / 1e6));
}

}  // namespace

void require_memory(double bytes, const char* reduce) {
  // Small calls never need the look-up.
  if (bytes < 64.0 * 1024 * 1024) return;
  MemoryRoom room;
  system_room(room);
  address_space_room(room);
  data_room(room);
  cgroups_room(room);
  if (room.bytes < 0 || bytes <= room.bytes) return;
  char need[32], left[32], message[512];
  shown_bytes(bytes, need, sizeof need);
  shown_bytes(room.bytes, left, sizeof left);
  std::snprintf(message, sizeof message,
                "not enough memory: the call needs %s for its results and "
                "working arrays, but %s leaves %s; use fewer %s per call",
                need, room.what, left, reduce);
  throw MemoryShortage(message);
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
  if (n <= 1) return n;
  // Labels are nearly always small whole numbers: count them with a table
  // instead of sorting millions of entries. The checks and the table run
  // over blocks of items in parallel (a count, so the same for any threads).
  constexpr double table_limit = 1 << 20;
  constexpr uword block = 1 << 16;
  const uword n_blocks = (n + block - 1) / block;
  // Two passes that wait on memory more than they compute: counted as four
  // operations an item each, they got a third of the threads they use well.
  const int t = threads_for(12.0 * n, thread_count());
  std::vector<double> tops(n_blocks, 0.0);
  std::vector<unsigned char> nan(n_blocks, 0), other(n_blocks, 0);
  for_blocks(0, n_blocks, t, [&](size_t b, int) {
    const uword i0 = b * block, i1 = std::min(n, i0 + block);
    double top = 0.0;
    bool any_nan = false, small_whole = true;
    for (uword i = i0; i < i1; ++i) {
      const double v = x[i];
      any_nan |= std::isnan(v);
      // Whole through a conversion to int, not std::trunc() (a library call
      // on the baseline target); anything outside the table, NaN included,
      // becomes 0.5, which is not whole.
      const double in = v >= 0.0 && v < table_limit ? v : 0.5;
      small_whole &= in == double(static_cast<int>(in));
      top = v > top ? v : top;
    }
    tops[b] = top;
    nan[b] = any_nan;
    other[b] = !small_whole;
  });
  double top = 0.0;
  bool small_whole = true;
  for (uword b = 0; b < n_blocks; ++b) {
    if (nan[b]) fail_logic("unique(): detected NaN");
    small_whole &= !other[b];
    top = std::max(top, tops[b]);
  }
  if (!small_whole) return sorted_distinct(x, n).size();
  const size_t span = static_cast<size_t>(top) + 1;
  // A table per worker where the labels span little, else one. The tables
  // lie a cache line apart at least: a few labels' tables would otherwise
  // share one line, which every item's store would pull between workers.
  const int tt = span <= 65536 ? t : 1;
  constexpr size_t line = 64;
  const size_t stride = (span + line - 1) / line * line + line;
  std::vector<unsigned char> seen(size_t(tt) * stride, 0);
  for_blocks(0, n_blocks, tt, [&](size_t b, int w) {
    const uword i0 = b * block, i1 = std::min(n, i0 + block);
    unsigned char* s = seen.data() + size_t(w) * stride;
    for (uword i = i0; i < i1; ++i) s[static_cast<size_t>(x[i])] = 1;
  });
  uword count = 0;
  for (size_t j = 0; j < span; ++j) {
    bool any = false;
    for (int w = 0; w < tt; ++w) any |= seen[size_t(w) * stride + j] != 0;
    count += any;
  }
  return count;
}

namespace {

uword serial_first_codes(const void* const* keys, uword n, int* codes,
                         std::vector<uword>& firsts) {
  firsts.clear();
  // A few distinct keys, mostly repeated: the last one and a short list
  // catch nearly every item; beyond the list, a hash table.
  constexpr size_t list_size = 32;
  std::vector<const void*> listed;
  std::unordered_map<const void*, int> table;
  const void* last = nullptr;
  int last_code = 0;
  for (uword i = 0; i < n; ++i) {
    const void* k = keys[i];
    if (k != last || last_code == 0) {
      int code = 0;
      if (firsts.size() <= list_size) {
        for (size_t j = 0; j < listed.size(); ++j)
          if (listed[j] == k) {
            code = int(j) + 1;
            break;
          }
      } else {
        const auto at = table.find(k);
        if (at != table.end()) code = at->second;
      }
      if (code == 0) {
        firsts.push_back(i);
        code = int(firsts.size());
        if (firsts.size() <= list_size) {
          listed.push_back(k);
        } else {
          if (table.empty())
            for (size_t j = 0; j < listed.size(); ++j)
              table.emplace(listed[j], int(j) + 1);
          table.emplace(k, code);
        }
      }
      last = k;
      last_code = code;
    }
    codes[i] = last_code;
  }
  return firsts.size();
}

}  // namespace

uword first_appearance_codes(const void* const* keys, uword n, int* codes,
                             std::vector<uword>& firsts, int threads) {
  // Labels are a few strings repeated over many items: every block of items
  // lists its own keys in the order they first appear there (and codes its
  // items by that list); the blocks' lists, taken in block order, give the
  // keys in the order of their first item, and the codes are renumbered.
  // Blocks with many keys leave it to the one serial pass.
  constexpr size_t block_keys = 16;
  const uword n_blocks = (n + item_block - 1) / item_block;
  const int t = threads_for(8.0 * n, threads);
  if (t <= 1) return serial_first_codes(keys, n, codes, firsts);
  std::vector<const void*> listed(size_t(n_blocks) * block_keys);
  std::vector<uword> first_at(size_t(n_blocks) * block_keys);
  std::vector<unsigned char> n_listed(n_blocks, 0), many(n_blocks, 0);
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    const void** l = listed.data() + size_t(blk) * block_keys;
    uword* f = first_at.data() + size_t(blk) * block_keys;
    size_t m = 0;
    const void* last = nullptr;
    int last_code = 0;
    for (uword i = i0; i < i1; ++i) {
      const void* k = keys[i];
      if (k != last || last_code == 0) {
        int code = 0;
        for (size_t j = 0; j < m; ++j)
          if (l[j] == k) {
            code = int(j) + 1;
            break;
          }
        if (code == 0) {
          if (m == block_keys) {
            many[blk] = 1;
            return;
          }
          l[m] = k;
          f[m] = i;
          code = int(++m);
        }
        last = k;
        last_code = code;
      }
      codes[i] = last_code;
    }
    n_listed[blk] = static_cast<unsigned char>(m);
  });
  for (unsigned char b : many)
    if (b) return serial_first_codes(keys, n, codes, firsts);
  // Every block's codes in the numbering of all items.
  firsts.clear();
  std::vector<const void*> all;
  std::vector<int> renumber(size_t(n_blocks) * block_keys);
  bool same = true;
  for (uword blk = 0; blk < n_blocks; ++blk) {
    const size_t at = size_t(blk) * block_keys;
    for (size_t j = 0; j < n_listed[blk]; ++j) {
      const void* k = listed[at + j];
      int code = 0;
      for (size_t c = 0; c < all.size(); ++c)
        if (all[c] == k) {
          code = int(c) + 1;
          break;
        }
      if (code == 0) {
        all.push_back(k);
        firsts.push_back(first_at[at + j]);
        code = int(all.size());
      }
      renumber[at + j] = code;
      same = same && code == int(j) + 1;
    }
  }
  if (!same)
    for_blocks(0, n_blocks, t, [&](size_t blk, int) {
      const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
      const int* r = renumber.data() + size_t(blk) * block_keys;
      for (uword i = i0; i < i1; ++i) codes[i] = r[codes[i] - 1];
    });
  return firsts.size();
}

}  // namespace zephor
