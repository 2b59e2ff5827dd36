// Kernel log capture of the platform stand-in (see klog.h).
#include "platform/klog.h"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Keeps an in-memory log: a bounded queue of finished lines plus at most one unfinished line, all
// in one shared record behind one mutex. Writers cut text at line ends, give each finished line
// the next sequence number and a generation, and then wake waiters. Readers copy matching lines
// out under the lock, chosen by generation or by sequence number. Helpers ending in _locked need
// the mutex already held; it is not recursive, so code holding it must not call the public
// functions.
struct klog_line {
  uint64_t seq;
  uint64_t gen;
  std::string text;
};

struct klog_state {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<klog_line> lines;
  // Neither trimming nor clearing resets this, so marks taken earlier stay comparable.
  uint64_t next_seq = 0;
  uint64_t gen = 0;
  uint64_t dropped = 0;
  size_t limit = 1000000;
  bool mirror = false;
  // Text of a line not ended yet, the generation it belongs to and the
  // thread writing it.
  bool has_pending = false;
  std::string pending;
  uint64_t pending_gen = 0;
  std::thread::id pending_owner;
};

// Built on first use, which C++ makes thread-safe, so logging also works during static
// initialisation.
klog_state &state() {
  static klog_state *s = new klog_state;  // never destroyed: used at exit too
  return *s;
}

void push_line_locked(klog_state &s, uint64_t gen, std::string text) {
  if (s.mirror) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
  }
  s.lines.push_back(klog_line{s.next_seq++, gen, std::move(text)});
  while (s.lines.size() > s.limit) {
    s.lines.pop_front();
    s.dropped++;
  }
}

// The flag decides, not the text length, so an empty line is kept too.
void close_pending_locked(klog_state &s) {
  if (!s.has_pending)
    return;
  s.has_pending = false;
  push_line_locked(s, s.pending_gen, std::move(s.pending));
  // A moved-from string has unspecified content, and the next line is appended to it.
  s.pending.clear();
}

// Accepts exactly one digit: "<6>" matches, "<12>" does not.
bool starts_with_level(const char *text, size_t len) {
  return len >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '9' && text[2] == '>';
}

std::vector<std::string> collect_locked(klog_state &s, bool by_gen, uint64_t key) {
  std::vector<std::string> out;
  for (const klog_line &l : s.lines) {
    if (by_gen ? l.gen == key : l.seq >= key)
      out.push_back(l.text);
  }
  // An open line will be numbered next_seq or later, so it lies after every mark handed out.
  if (s.has_pending && (by_gen ? s.pending_gen == key : true))
    out.push_back(s.pending);
  return out;
}

}  // namespace

void platform_klog_write(const char *text, size_t len) {
  if (!text || len == 0)
    return;
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  std::thread::id self = std::this_thread::get_id();
  // After "a", the same thread's "b\n" gives "ab", but "<6>b\n" gives "a" and "<6>b".
  if (s.has_pending && (s.pending_owner != self || starts_with_level(text, len)))
    close_pending_locked(s);
  size_t pos = 0;
  // For "ab\ncd" the first pass closes "ab" and moves to 3; the second leaves "cd" pending. Text
  // ending in a newline stops at len and opens no empty line.
  while (pos < len) {
    const void *nl = std::memchr(text + pos, '\n', len - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) : len;
    if (!s.has_pending) {
      s.has_pending = true;
      s.pending_gen = s.gen;
      s.pending_owner = self;
    }
    s.pending.append(text + pos, end - pos);
    if (!nl)
      break;
    close_pending_locked(s);
    pos = end + 1;
  }
  // Partial text wakes waiters as well, because they search the pending line.
  s.cv.notify_all();
}

uint64_t platform_klog_begin_load(void) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  close_pending_locked(s);
  return ++s.gen;
}

uint64_t platform_klog_generation(void) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.gen;
}

std::vector<std::string> platform_klog_lines(uint64_t generation) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return collect_locked(s, true, generation);
}

uint64_t platform_klog_mark(void) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  // A line still being written gets its number when it ends, so it counts
  // as written after the mark; it is not cut here.
  return s.next_seq;
}

std::vector<std::string> platform_klog_lines_since(uint64_t mark) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return collect_locked(s, false, mark);
}

// Searches a copy without holding the lock; a line with several matches counts once.
size_t platform_klog_count_since(uint64_t mark, const char *needle) {
  size_t n = 0;
  for (const std::string &l : platform_klog_lines_since(mark))
    if (l.find(needle) != std::string::npos)
      n++;
  return n;
}

bool platform_klog_wait_for(uint64_t mark, const char *needle, int timeout_ms) {
  klog_state &s = state();
  std::unique_lock<std::mutex> g(s.mu);
  // Fixed once, so wakeups by unrelated lines do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (const std::string &l : collect_locked(s, false, mark))
      if (l.find(needle) != std::string::npos)
        return true;
    if (s.cv.wait_until(g, deadline) == std::cv_status::timeout) {
      // A matching line may arrive between the timeout and getting the mutex back, so look once
      // more.
      for (const std::string &l : collect_locked(s, false, mark))
        if (l.find(needle) != std::string::npos)
          return true;
      return false;
    }
  }
}

void platform_klog_set_mirror(bool on) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.mirror = on;
}

void platform_klog_set_limit(size_t max_lines) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  // Zero becomes 1, so the newest line is always kept.
  s.limit = max_lines ? max_lines : 1;
  while (s.lines.size() > s.limit) {
    s.lines.pop_front();
    s.dropped++;
  }
}

uint64_t platform_klog_dropped(void) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.dropped;
}

void platform_klog_clear(void) {
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  // Lines cleared here are not added to the dropped count.
  s.lines.clear();
  s.has_pending = false;
  s.pending.clear();
}

// A line of the platform's own: never a continuation of pending text.
static void klog_printf_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void klog_printf_line(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  klog_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  close_pending_locked(s);
  // vsnprintf returns the untruncated length: for 600 the line keeps the 511 characters that fit.
  push_line_locked(s, s.gen, std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
  s.cv.notify_all();
}

void platform_klog_backtrace(void) {
  void *frames[64];
  int n = backtrace(frames, 64);
  char **names = backtrace_symbols(frames, n);
  klog_printf_line("Backtrace of thread (%d frames):", n);
  // Frame 0 is this function itself.
  for (int i = 1; i < n; i++)
    klog_printf_line("  #%d %p %s", i - 1, frames[i], names ? names[i] : "?");
  // The array and its strings are one allocation, so a single free releases both.
  std::free(names);
}

void platform_fatal_failure(const char *file, int line) {
  klog_printf_line("Failed at %s:%d", file ? file : "?", line);
}

void platform_panic(const char *module, const char *reason) {
  // Must come before the lock below, since it takes the same mutex.
  klog_printf_line("PANIC: %s: %s", module ? module : "?", reason ? reason : "");
  klog_state &s = state();
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The last lines of the log explain the panic: show them even when the
    // mirror is off.
    if (!s.mirror) {
      // With 20 lines printing starts at index 4; the size test avoids unsigned wraparound for
      // short logs.
      size_t first = s.lines.size() > 16 ? s.lines.size() - 16 : 0;
      for (size_t i = first; i < s.lines.size(); i++) {
        std::fwrite(s.lines[i].text.data(), 1, s.lines[i].text.size(), stderr);
        std::fputc('\n', stderr);
      }
    }
    std::fflush(stderr);
  }
  std::abort();
}
