// A data log on the log tests' fake pipeline with a groomer control object
// over it, and a fake of what the gc reaches outside the log: the LEB map's
// status per EB, the device's write mode, the channel failure and the agent
// threads' wake-ups (counted).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

#include "../log/log_object_support.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/port/shim/kqor_config.h"

namespace agentstest {

using logtest::kEbBytes;
using logtest::kPageBytes;
using logtest::kUnits;

struct FakeWorld {
  qor_gc_ops ops{};
  std::map<uint16_t, int> status; // LEB map status by EB (absent: 0)
  int mode = 0, mode_reason = 0;
  std::vector<std::pair<int, int>> mode_sets; // (reduced, reason)
  std::atomic<int> channel_failed{0}, groomer_wakes{0}, selector_wakes{0}, scanner_wakes{0};
  uint32_t md_blocks = 0;
  uint16_t destager = QOR_LEB_NONE;

  FakeWorld() {
    ops.ctx = this;
    ops.eb_status = [](void *c, uint16_t eb) -> int {
      auto &s = self(c)->status;
      auto it = s.find(eb);
      return it == s.end() ? 0 : it->second;
    };
    ops.write_mode = [](void *c, int *reason) -> int {
      *reason = self(c)->mode_reason;
      return self(c)->mode;
    };
    ops.set_reduced_write = [](void *c, int reduced, int reason) -> int {
      FakeWorld *w = self(c);
      w->mode_sets.push_back({reduced, reason});
      w->mode = reduced ? 1 : 0;
      w->mode_reason = reduced ? reason : 0;
      return 0;
    };
    ops.fail_channel_quiet = [](void *c) { self(c)->channel_failed++; };
    ops.cached_md_blocks = [](void *c) -> uint32_t { return self(c)->md_blocks; };
    ops.destager_eb = [](void *c) -> uint16_t { return self(c)->destager; };
    ops.wake_groomer = [](void *c) { self(c)->groomer_wakes++; };
    ops.wake_selector = [](void *c) { self(c)->selector_wakes++; };
    ops.wake_scanner = [](void *c) { self(c)->scanner_wakes++; };
  }
  static FakeWorld *self(void *c) { return static_cast<FakeWorld *>(c); }
};

// A log of `ebs` EBs: EBs 1..order_count in log order, the others erased;
// the gc initialised, a scanner and a selector present, the log RUNNING.
struct GcLog {
  logtest::ObjLog t;
  FakeWorld world;
  qor_gc *gc = nullptr;
  int scanner_token = 0, selector_token = 0;

  explicit GcLog(uint32_t ebs = 16, uint16_t order_count = 10) : t(ebs) {
    std::vector<uint16_t> order;
    for (uint16_t eb = 1; eb <= order_count; eb++) order.push_back(eb);
    t.attach(order);
    EXPECT_EQ(qor_gc_alloc(&t.log, &world.ops, &gc), 0);
    EXPECT_EQ(qor_gc_init(gc, 0), 0);
    gc->scanner = &scanner_token;
    gc->selector = &selector_token;
    run();
  }
  ~GcLog() {
    qor_gc_halt(gc);
    qor_gc_free(&gc);
  }
  qor_log *log() { return &t.log; }
  qor_leb_record &rec(uint16_t eb) { return t.log.lebs.lebs[eb]; }
  void run() { t.force_state(QOR_LOG_RUNNING); }
  void set_proc(uint16_t eb, uint32_t s) { rec(eb).proc_state = s; }
  void set_valid(uint16_t eb, uint32_t v) { rec(eb).valid_units = v; }
  std::vector<uint16_t> queue(qor_gc_queue q) {
    uint16_t buf[256];
    const uint32_t n = qor_gc_queue_list(gc, q, buf, 256);
    return std::vector<uint16_t>(buf, buf + n);
  }
  uint32_t row_flags(uint16_t eb) { return t.rows[eb].flags; }
};

} // namespace agentstest
