// A fake pipeline for the data log object: it records what the log asks of
// it (registration, layout, append-point requests, record appends, client
// state, per-EB upkeep) and answers from settable values. Record appends
// complete at once, or are kept until the test completes them.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/log/object/qor_log_object.h"
#include "log_test_support.h"

namespace logtest {

struct Record {
  uint8_t opcode;
  uint64_t addr;
  std::vector<uint8_t> data;
};

struct FakePipe {
  qor_log_pipe_ops ops{};
  qor_log_channel ch{};
  std::vector<uint16_t> unusable;
  // Registration and layout.
  const qor_log_channel_ops *table = nullptr;
  qor_log *registered = nullptr;
  uint32_t layout[4] = {};
  // Append point: requests seen, the EB the pipeline appended to before.
  std::vector<uint64_t> append_points;
  uint16_t appending = QOR_LOG_NO_EB;
  int set_point_error = 0;
  // Records.
  std::mutex mu;
  std::vector<Record> records;
  bool hold_completions = false;
  int append_error = 0;  // refuse the next appends with this
  int complete_with = 0; // status of completions
  std::vector<std::pair<void (*)(void *, int), void *>> pending;
  // States.
  std::atomic<int32_t> client{QOR_CLIENT_ATTACHING};
  std::atomic<int32_t> channel{NORWYN_CHANNEL_RUNNING};
  std::atomic<int> client_sets{0};
  std::vector<uint16_t> eq_resets, layout_updates;
  uint32_t clock = 1000;

  explicit FakePipe(uint32_t ebs = 16, std::vector<uint16_t> bad = {}) : unusable(std::move(bad)) {
    ops.eb_usable = [](void *p, uint16_t eb) -> int {
      for (uint16_t u : self(p)->unusable)
        if (u == eb) return 0;
      return 1;
    };
    ops.register_log = [](void *p, const qor_log_channel_ops *t, qor_log *l) {
      self(p)->table = t;
      self(p)->registered = l;
    };
    ops.set_layout = [](void *p, uint32_t o, uint32_t f, uint32_t s, uint32_t u) {
      uint32_t v[4] = {o, f, s, u};
      memcpy(self(p)->layout, v, sizeof(v));
    };
    ops.set_append_point = [](void *p, uint64_t pos, uint16_t *prev) -> int {
      FakePipe *f = self(p);
      f->append_points.push_back(pos);
      if (f->set_point_error) return f->set_point_error;
      *prev = f->appending;
      f->appending = (uint16_t)(pos >> 32);
      return 0;
    };
    ops.append_record = [](void *p, uint8_t op, uint64_t addr, const void *data, uint32_t len,
                           void (*done)(void *, int), void *cookie) -> int {
      FakePipe *f = self(p);
      std::unique_lock<std::mutex> g(f->mu);
      if (f->append_error) return f->append_error;
      const uint8_t *b = (const uint8_t *)data;
      f->records.push_back({op, addr, std::vector<uint8_t>(b, b + len)});
      if (f->hold_completions) {
        f->pending.push_back({done, cookie});
        return 0;
      }
      const int status = f->complete_with;
      g.unlock();
      done(cookie, status);
      return 0;
    };
    ops.client_state = [](void *p) -> int32_t { return self(p)->client.load(); };
    ops.set_client_state = [](void *p, int32_t s) {
      self(p)->client.store(s);
      self(p)->client_sets++;
    };
    ops.channel_state = [](void *p) -> int32_t { return self(p)->channel.load(); };
    ops.nv_data = [](void *, uint8_t *out, uint32_t len) { memset(out, 0x3C, len); };
    ops.eq_reset = [](void *p, uint16_t eb) { self(p)->eq_resets.push_back(eb); };
    ops.update_bank_layout = [](void *p, uint16_t eb) { self(p)->layout_updates.push_back(eb); };
    ops.now = [](void *p) -> uint32_t { return self(p)->clock; };
    ch.pipe = this;
    ch.ops = &ops;
    ch.geo.eb_count = ebs;
    ch.geo.eb_bytes = kEbBytes;
    ch.geo.page_bytes = kPageBytes;
    ch.geo.ecc_chunk = kChunk;
    ch.geo.default_sector_size = kSector;
    ch.geo.packet_header_bytes = 8;
    ch.geo.name = "wyc0";
  }
  static FakePipe *self(void *p) { return static_cast<FakePipe *>(p); }
  // Completes the held record appends, in order.
  void complete_all(int status) {
    std::vector<std::pair<void (*)(void *, int), void *>> done;
    {
      std::lock_guard<std::mutex> g(mu);
      done.swap(pending);
    }
    for (auto &d : done) d.first(d.second, status);
  }
};

// An owner that counts what it is told.
struct FakeOwner {
  qor_log_owner_ops ops{};
  std::atomic<int> failed{0}, hw{0};
  int reason = 0;
  uint64_t a = 0, b = 0;
  int32_t state_seen = 0;
  FakeOwner() {
    ops.log_failed = [](void *o, qor_log *log, int reason, uint64_t a, uint64_t b) {
      FakeOwner *f = (FakeOwner *)o;
      f->reason = reason;
      f->a = a;
      f->b = b;
      f->state_seen = qor_log_state_of(log);
      f->failed++;
    };
    ops.hardware_failure = [](void *o, qor_log *) { ((FakeOwner *)o)->hw++; };
    ops.set_write_mode = [](void *o, int read_only, int reason) -> int {
      ((FakeOwner *)o)->write_modes.push_back({read_only, reason});
      return 0;
    };
    ops.device_state = [](void *o) -> int32_t { return ((FakeOwner *)o)->device; };
    ops.set_write_holdoff = [](void *o, qor_log *) { ((FakeOwner *)o)->holdoff_sets++; };
    ops.clear_write_holdoff = [](void *o, qor_log *) { ((FakeOwner *)o)->holdoff_clears++; };
  }
  std::vector<std::pair<int, int>> write_modes;
  int32_t device = QOR_DEV_ATTACHING;
  int holdoff_sets = 0, holdoff_clears = 0;
};

// A created log over a fake pipeline with synthetic EB rows.
struct ObjLog {
  FakePipe pipe;
  FakeOwner owner;
  std::vector<qor_eb_row> rows;
  qor_log log{};
  qor_log_info info{};
  int rc = -1;

  explicit ObjLog(uint32_t ebs = 16, std::vector<uint16_t> bad = {}) : pipe(ebs, std::move(bad)), rows(ebs) {
    for (auto &r : rows) r = qor_eb_row{}, r.usable_bytes = kEbBytes;
    info.format_number = 7;
    info.sector_size = kSector;
    info.capacity_sectors = 1000;
    info.log_id = 1;
    rc = qor_log_create(&log, "data", &pipe.ch, rows.data(), &info, &owner);
    EXPECT_EQ(rc, 0);
    qor_log_set_callbacks(&log, &owner.ops);
  }
  ~ObjLog() { qor_log_destroy(&log); }
  // Makes the given EBs the log order (sequence 64, 128, ...), the others
  // of the range erased, and runs both attach steps.
  void attach(std::vector<uint16_t> order_ebs) {
    qor_log_lebs *l = &log.lebs;
    for (uint32_t e = l->first_eb; e < (uint32_t)l->first_eb + l->eb_count; e++) {
      // As the opener read leaves them: EBs the LEB map excludes are retired.
      const bool usable = pipe.ops.eb_usable(&pipe, (uint16_t)e);
      l->lebs[e].func_state = usable ? QOR_LEB_FUNC_ERASED : QOR_LEB_FUNC_RETIRED;
      l->lebs[e].proc_state = usable ? QOR_LEB_PROC_NORMAL : QOR_LEB_PROC_BRICK;
    }
    uint64_t seq = 64;
    for (uint16_t eb : order_ebs) {
      l->lebs[eb].func_state = QOR_LEB_FUNC_CLOSED;
      l->lebs[eb].sequence = seq;
      l->lebs[eb].format_number = info.format_number;
      seq += 64;
    }
    ASSERT_EQ(qor_log_attach_relink(&log), 0);
    ASSERT_EQ(qor_log_attach_link_erased(&log), 0);
  }
  std::vector<uint16_t> order() const {
    std::vector<uint16_t> out;
    for (uint16_t eb = log.lebs.head; eb != QOR_LEB_NONE && out.size() <= log.lebs.eb_span; eb = log.lebs.lebs[eb].next)
      out.push_back(eb);
    return out;
  }
  std::vector<uint16_t> free_list() const {
    std::vector<uint16_t> out;
    for (uint16_t eb = log.lebs.free_head; eb != QOR_LEB_NONE && out.size() <= log.lebs.eb_span;
         eb = log.lebs.lebs[eb].next)
      out.push_back(eb);
    return out;
  }
  // Forces the state (for tables of moves).
  void force_state(int32_t s) {
    norwyn_spin_lock_irqsave(&log.state.lock);
    __atomic_store_n(&log.state.value, s, __ATOMIC_RELEASE);
    norwyn_spin_unlock_irqrestore(&log.state.lock);
  }
};

} // namespace logtest
