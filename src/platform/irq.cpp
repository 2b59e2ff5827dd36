/*
 * Delivers interrupts for simulated devices, with one thread per interrupt line. A raise only
 * marks the line pending; the line's thread waits until its gate is open, then calls the installed
 * handlers with the line lock released. Freeing a handler or synchronizing waits on the same
 * condition variable until the delivery in progress has ended. The table lock covers lookups only
 * and is dropped before a line lock is taken.
 */
#include "platform/irq.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_check.h"
#include "platform/bus_fault.h"
#include "platform/thread.h"

namespace {

// The argument doubles as the handler's identity: it must be unique on a line, and freeing looks
// it up.
struct Handler {
  platform_irq_handler_t fn;
  void *arg;
  unsigned long flags;
  std::string name;
};

// The number, owner and gate are set before the thread starts and stay fixed; the mutex guards the
// flags, handler list and statistics.
struct Line {
  int irq = 0;
  std::string owner;
  int (*gate)(void *) = nullptr;
  void *gate_ctx = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool running = false;
  bool stop = false;
  uint64_t generation = 0;  // deliveries finished
  std::vector<Handler> handlers;
  platform_irq_stats stats{};
  std::thread thread;
  std::thread::id thread_id;
};

std::mutex g_mu;
// Shared ownership keeps a line valid for a caller that looked it up just before it was destroyed.
std::map<int, std::shared_ptr<Line>> g_lines;
// Numbers only count up, so a destroyed line's number does not come to mean a newer line.
int g_next_irq = 32;
thread_local int t_in_handler = 0;

std::shared_ptr<Line> find(int irq) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_lines.find(irq);
  return it == g_lines.end() ? nullptr : it->second;
}

bool gate_open(Line &l) { return !l.gate || l.gate(l.gate_ctx); }

void run_line(std::shared_ptr<Line> lp) {
  Line &l = *lp;
  char tname[PLATFORM_THREAD_NAME_MAX + 1];
  snprintf(tname, sizeof tname, "irq/%d-%s", l.irq, l.owner.c_str());
  platform_thread_set_name(tname);
  std::unique_lock<std::mutex> lk(l.mu);
  for (;;) {
    // The gate may read model state; it never takes a line lock.
    l.cv.wait(lk, [&] { return l.stop || (l.pending && gate_open(l)); });
    if (l.stop) break;
    // Cleared before the handlers run, so a raise during them causes another delivery. Raises
    // coalesce: three before the thread wakes count as raised 3, delivered 1.
    l.pending = false;
    if (l.handlers.empty()) {
      l.stats.lost++;
      continue;
    }
    // The copy lets handlers be added or removed while the calls below run unlocked.
    std::vector<Handler> hs = l.handlers;
    l.running = true;
    lk.unlock();
    int handled = 0;
    t_in_handler = 1;
    for (const Handler &h : hs) {
      platform_atomic_enter(PLATFORM_ATOMIC_IRQ, h.name.c_str());
      // Every handler is called even after one has claimed the interrupt, since several sources
      // may share the line.
      handled |= h.fn(l.irq, h.arg) ? 1 : 0;
      platform_atomic_exit(PLATFORM_ATOMIC_IRQ);
    }
    t_in_handler = 0;
    lk.lock();
    l.running = false;
    l.generation++;
    l.stats.delivered++;
    if (handled)
      l.stats.handled++;
    else
      l.stats.unhandled++;
    l.cv.notify_all();
  }
}

}  // namespace

int platform_irq_line_create(const char *owner, int (*gate)(void *ctx), void *ctx) {
  auto l = std::make_shared<Line>();
  l->owner = owner ? owner : "";
  l->gate = gate;
  l->gate_ctx = ctx;
  {
    std::lock_guard<std::mutex> g(g_mu);
    l->irq = g_next_irq++;
    g_lines[l->irq] = l;
  }
  // The thread holds its own reference; the id is published under the lock.
  std::lock_guard<std::mutex> lk(l->mu);
  l->thread = std::thread(run_line, l);
  l->thread_id = l->thread.get_id();
  return l->irq;
}

void platform_irq_line_destroy(int irq) {
  std::shared_ptr<Line> l;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_lines.find(irq);
    if (it == g_lines.end()) return;
    l = it->second;
    // Out of the table first, so no new lookup can reach the line while it shuts down.
    g_lines.erase(it);
  }
  {
    std::lock_guard<std::mutex> lk(l->mu);
    if (!l->handlers.empty())
      platform_bus_fault(PLATFORM_FAULT_IRQ, "irq %d destroyed with %zu handler(s) installed", irq,
                         l->handlers.size());
    l->stop = true;
    l->cv.notify_all();
  }
  // Joined without the line lock, which the thread needs in order to see the stop flag and leave.
  // The caller must not be the line's own thread.
  l->thread.join();
}

void platform_irq_kick(int irq) {
  auto l = find(irq);
  if (!l) return;
  std::lock_guard<std::mutex> lk(l->mu);
  // The wait evaluates the gate only when woken, so a change in the gate's state needs this call.
  // It does not mark the line pending.
  l->cv.notify_all();
}

int platform_request_irq(int irq, platform_irq_handler_t handler, unsigned long flags,
                         const char *name, void *arg) {
  auto l = find(irq);
  if (!l || !handler) return -EINVAL;
  std::lock_guard<std::mutex> lk(l->mu);
  for (const Handler &h : l->handlers) {
    if (h.arg == arg) return -EBUSY;
    // Sharing needs the flag on both sides: one handler without it keeps the line exclusive.
    if (!(h.flags & PLATFORM_IRQF_SHARED) || !(flags & PLATFORM_IRQF_SHARED)) return -EBUSY;
  }
  l->handlers.push_back(Handler{handler, arg, flags, name ? name : ""});
  l->cv.notify_all();
  return 0;
}

void platform_free_irq(int irq, void *arg) {
  auto l = find(irq);
  if (!l) return;
  std::unique_lock<std::mutex> lk(l->mu);
  bool found = false;
  for (auto it = l->handlers.begin(); it != l->handlers.end(); ++it) {
    if (it->arg == arg) {
      l->handlers.erase(it);
      found = true;
      break;
    }
  }
  if (!found) {
    lk.unlock();
    platform_bus_fault(PLATFORM_FAULT_IRQ, "free_irq(%d): no handler with argument %p", irq, arg);
    return;
  }
  // Waiting here would never end, because only this thread can clear the running flag. The handler
  // is already off the list by now.
  if (std::this_thread::get_id() == l->thread_id) {
    lk.unlock();
    platform_bus_fault(PLATFORM_FAULT_IRQ, "free_irq(%d) called from its own interrupt handler", irq);
    return;
  }
  // A delivery that copied the old handler list may still be calling it.
  l->cv.wait(lk, [&] { return !l->running; });
}

void platform_synchronize_irq(int irq) {
  auto l = find(irq);
  if (!l) return;
  std::unique_lock<std::mutex> lk(l->mu);
  // From inside a handler this returns at once, as waiting for its own delivery would deadlock.
  if (std::this_thread::get_id() == l->thread_id) return;
  l->cv.wait(lk, [&] { return !l->running; });
}

// Handlers never run on the raising thread. With the gate closed the mark stays until a later
// wake-up finds it open.
void platform_irq_raise(int irq) {
  auto l = find(irq);
  if (!l) return;
  std::lock_guard<std::mutex> lk(l->mu);
  l->stats.raised++;
  l->pending = true;
  l->cv.notify_all();
}

int platform_irq_get_stats(int irq, platform_irq_stats *out) {
  auto l = find(irq);
  if (!l || !out) return -EINVAL;
  std::lock_guard<std::mutex> lk(l->mu);
  *out = l->stats;
  return 0;
}

// The flag is per thread, so it reads 1 only in code called from a handler on a line's thread.
int platform_in_irq_thread(void) { return t_in_handler; }
