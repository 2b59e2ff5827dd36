// Named fault points (see fault_point.h).
#include "platform/fault_point.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Rule {
  int skip;   // checks still to pass
  int times;  // checks still to fail; PLATFORM_FAULT_FOREVER: no end
  int err;
  uint64_t fired;
};

// The table lives as long as the program: checks may run from threads that
// outlive static destruction.
std::mutex &table_lock() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::map<std::string, Rule> &table() {
  static auto *t = new std::map<std::string, Rule>;
  return *t;
}
// Rules in the table; checks read it first, without the lock.
std::atomic<int> g_armed{0};

}  // namespace

int platform_fault_check(const char *name) {
  if (g_armed.load(std::memory_order_acquire) == 0 || !name) return 0;
  std::lock_guard<std::mutex> g(table_lock());
  auto it = table().find(name);
  if (it == table().end()) return 0;
  Rule &r = it->second;
  if (r.skip > 0) {
    r.skip--;
    return 0;
  }
  if (r.times == 0) return 0;
  if (r.times > 0) r.times--;
  r.fired++;
  return r.err;
}

int platform_fault_arm(const char *name, int skip, int times, int err) {
  if (!name || !*name || skip < 0 || times == 0 || times < PLATFORM_FAULT_FOREVER || err >= 0 || err < -4095)
    return -EINVAL;
  std::lock_guard<std::mutex> g(table_lock());
  table()[name] = Rule{skip, times, err, 0};
  g_armed.store(int(table().size()), std::memory_order_release);
  return 0;
}

void platform_fault_disarm(const char *name) {
  if (!name) return;
  std::lock_guard<std::mutex> g(table_lock());
  table().erase(name);
  g_armed.store(int(table().size()), std::memory_order_release);
}

void platform_fault_disarm_all(void) {
  std::lock_guard<std::mutex> g(table_lock());
  table().clear();
  g_armed.store(0, std::memory_order_release);
}

uint64_t platform_fault_fired(const char *name) {
  if (!name) return 0;
  std::lock_guard<std::mutex> g(table_lock());
  auto it = table().find(name);
  return it == table().end() ? 0 : it->second.fired;
}

int platform_fault_armed(void) { return g_armed.load(std::memory_order_acquire); }
