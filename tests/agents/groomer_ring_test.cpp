// The groomer's slot ring: sizes, read_more / write_more, the pass-state
// chain, wake reasons, pages spanned, slot filling with straddling packets,
// invalidation, write requests within their page budget and the
// packetizer's run iteration. Requests are faked.
#include <cerrno>
#include <cstring>
#include <deque>

#include "agents_fixture.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/agents/groomer/qor_groomer_write.h"
#include "kernel/agents/groomer/qor_groomer_tune.h"
#include "platform/klog.h"

using namespace agentstest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

// Records what the groomer asks of its I/O hooks instead of doing any I/O, so a test can check the
// maps, appends and frees in call order. io.ctx holds this object's own address, so an instance
// must stay where it was built.
struct FakeIo {
  qor_groomer_io io{};
  struct Map {
    qor_groomer_req *req;
    uint8_t *data;
    uint32_t bytes;
  };
  std::vector<Map> maps;
  int fail_map_at = -1; // the n-th map call fails
  std::vector<qor_groomer_req *> appends, freed;
  // A deque, because the groomer's lists link to the requests by address and emplace_back on a
  // deque leaves the elements already there in place. A vector could move them and leave the lists
  // dangling.
  std::deque<qor_groomer_req> pool;
  FakeIo(uint32_t max_pages) {
    io.ctx = this;
    io.max_pages_per_request = max_pages;
    io.map = [](void *c, qor_groomer_req *r, void *d, uint32_t n) -> int {
      FakeIo *f = (FakeIo *)c;
      // The index counts successful maps, as a failed call is not recorded: with fail_map_at = 3,
      // three maps succeed first and the fourth call fails. Resetting it to -1 makes the failure
      // happen once, so later calls work again.
      if ((int)f->maps.size() == f->fail_map_at) {
        f->fail_map_at = -1;
        return -ENOMEM;
      }
      f->maps.push_back({r, (uint8_t *)d, n});
      return 0;
    };
    io.make_append = [](void *c, qor_groomer_req *r) { ((FakeIo *)c)->appends.push_back(r); };
    io.free_request = [](void *c, qor_groomer_req *r) { ((FakeIo *)c)->freed.push_back(r); };
  }
  // Stocks the prepared list with n zeroed requests. Opening a write takes from this list, so a
  // test must prepare at least as many requests as it will open.
  void prepare(qor_groomer *g, int n) {
    for (int i = 0; i < n; i++) {
      pool.emplace_back();
      qor_groomer_list_push_tail(&g->prepared, &pool.back());
    }
  }
};

// Member order matters: g is initialised from the gc and the hooks, so both are built before it.
// The destructor body tears g down while they still exist.
struct Groomer {
  GcLog gl;
  FakeIo fio;
  qor_groomer g{};
  explicit Groomer(uint32_t max_pages = 64) : fio(max_pages) {
    EXPECT_EQ(qor_groomer_init(&g, gl.gc, &fio.io), 0);
  }
  ~Groomer() { qor_groomer_teardown(&g); }
  // Places all six ring cursors at once, bypassing the groomer's own bookkeeping, so that a test
  // can start from any fill state, a wrapped one included.
  void cursors(int32_t first_free, int32_t next_read, int32_t first_valid, int32_t next_logical, int32_t next_write,
               int32_t last_free) {
    g.first_free = first_free;
    g.next_read = next_read;
    g.first_valid = first_valid;
    g.next_logical = next_logical;
    g.next_write = next_write;
    g.last_free = last_free;
  }
};

TEST(GroomerRing, SizesFromTheGeometry) {
  Groomer t;
  // 256 KiB EBs, 4 KiB pages, 520-byte packets.
  EXPECT_EQ(t.g.buffer_kib, 230u);
  // The slot array is sized for 16 MiB of packets (32263 slots) whatever buffer size is in use, so
  // the buffer tunable can grow the ring without a new slot array.
  EXPECT_EQ(t.g.slot_capacity, (16u << 20) / 520);
  // 4096 / 520 is 7 whole packets, plus one for a packet cut at each end of the page, which gives
  // 9.
  EXPECT_EQ(t.g.read_batch, 4096u / 520 + 2);
  EXPECT_EQ(t.g.max_vbm_runs, 100u);
  EXPECT_EQ(t.g.eb, QOR_GROOMER_NO_EB);
  EXPECT_EQ(qor_groomer_get_state(&t.g), (int32_t)QOR_GRM_INIT);
  EXPECT_STREQ(qor_groomer_state_name(&t.g), "QOR_GRM_INIT");
  qor_groomer_reset_eb(&t.g, 3);
  // 235520 bytes / 520 = 452 whole slots; the 480 bytes left over are not used.
  EXPECT_EQ(t.g.ring, 230u * 1024 / 520);
  EXPECT_EQ(t.g.packets, kUnits);
  EXPECT_EQ(t.g.incomplete, -1);
  // 64 pages hold 504 packets, but a ring of 452 less a read batch of 9 and one gap slot leaves
  // 442, so here the ring sets the minimum.
  EXPECT_EQ(t.g.write_batch_min, std::min(64u * 4096 / 520, t.g.ring - t.g.read_batch - 1));
  EXPECT_EQ((uintptr_t)t.g.data % 4096, 0u);
  // The expected sizes match nine tenths of the EB in whole KiB: 256 gives 230 and 4096 gives
  // 3686. 32 MiB would give 29491 and is capped at 16384, and an EB smaller than 1 KiB gives 0.
  struct K {
    uint32_t eb_bytes, kib;
  } ks[] = {{256u << 10, 230}, {4u << 20, 3686}, {32u << 20, 16384}, {1000, 0}};
  for (const K &k : ks) EXPECT_EQ(qor_groomer_max_buffer_kib(k.eb_bytes), k.kib) << k.eb_bytes;
}

// Reading goes on while the free slots can take a whole read batch. One slot stays unused, so that
// equal cursors can only mean an empty ring.
TEST(GroomerRing, ReadMoreOnAFreshRingAndAsItFills) {
  Groomer t;
  EXPECT_FALSE(qor_groomer_read_more(&t.g)); // no EB under groom
  qor_groomer_reset_eb(&t.g, 3);
  // The round ring size must be set after the reset, which computes the ring from the buffer size
  // and would overwrite it.
  t.g.ring = 300;
  t.g.read_batch = 9;
  struct Case {
    int32_t first_free, last_free;
    bool more;
  } cases[] = {
      {0, 0, true},      // empty: free = ring
      {10, 0, true},     // free = (0 - 10 - 1) mod 300 = 289
      {290, 0, true},    // free 9
      {291, 0, false},   // free 8
      {5, 15, true},     // free 9
      {6, 15, false},    // free 8
      {299, 0, false},   // full
  };
  for (const Case &c : cases) {
    t.g.first_free = c.first_free;
    t.g.last_free = c.last_free;
    EXPECT_EQ(qor_groomer_read_more(&t.g), c.more) << c.first_free << "/" << c.last_free;
  }
  t.g.first_free = t.g.last_free = 0;
  // Once the whole EB has been read, even an empty ring asks for no more reads.
  t.g.read_done = 1;
  EXPECT_FALSE(qor_groomer_read_more(&t.g));
}

// Pending slots are (first_valid - next_write) mod ring. Writing starts at a third of the ring, or
// earlier when the pending slots leave no more than a read batch and the gap slot. In a ring of 12
// that is 2 slots, well before the third of 4.
TEST(GroomerRing, WriteMoreWhenAThirdIsPendingOrTheRingIsNearlyFull) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  struct Case {
    uint32_t ring;
    int32_t next_write, first_valid;
    bool more;
  } cases[] = {
      {300, 0, 100, true},   {300, 0, 99, false},  {300, 250, 50, true}, // 100 pending across the wrap
      {300, 250, 49, false}, {12, 0, 2, true},     {12, 0, 1, false},    // 12 - 1 - 9 = 2: nearly full
      {12, 0, 4, true},
  };
  for (const Case &c : cases) {
    t.g.ring = c.ring;
    t.g.read_batch = 9;
    t.g.next_write = c.next_write;
    t.g.first_valid = c.first_valid;
    // Set again for every row, because write_more can itself move the pass on, as the aborting
    // check below shows.
    t.g.pass = QOR_GROOM_PASS_READING;
    EXPECT_EQ(qor_groomer_write_more(&t.g), c.more) << c.ring << " " << c.next_write << " " << c.first_valid;
  }
  // Reads all completed: always write.
  t.g.ring = 300;
  // Nothing is pending here, so only the finished reads can make the answer true.
  t.g.next_write = t.g.first_valid = 0;
  t.g.pass = QOR_GROOM_PASS_READS_DONE;
  EXPECT_TRUE(qor_groomer_write_more(&t.g));
  // Aborting: never, and the pass moves on.
  t.g.aborting = 1;
  EXPECT_FALSE(qor_groomer_write_more(&t.g));
  EXPECT_EQ(t.g.pass, (uint32_t)QOR_GROOM_PASS_DONE);
}

// One call runs through as many passes as the conditions allow and stops at the first that must
// still wait: for reads, for writes to be planned, then for writes to complete. Aborting jumps to
// the end even with reads left and writes unplanned, and a value outside the chain, 7 here, ends
// in 5.
TEST(GroomerRing, PassStateChain) {
  Groomer t;
  qor_groomer_req rd{}, wr{};
  struct Case {
    uint32_t pass;
    uint32_t read_done, aborting;
    bool read_pending, write_pending, writes_caught_up;
    uint32_t expect;
  } cases[] = {
      {0, 0, 0, false, false, true, 0},  // still reading
      {0, 1, 0, false, false, true, 4},  // nothing pending: 0 to 4 at once
      {0, 1, 0, true, false, true, 1},   // a read in flight
      {0, 1, 0, false, false, false, 2}, // writes not all planned
      {0, 1, 0, false, true, true, 3},   // a write in flight
      {0, 0, 1, false, false, false, 4}, // aborting skips the rest
      {1, 0, 0, true, false, true, 1},
      {2, 0, 0, false, false, false, 2},
      {3, 0, 0, false, true, false, 3},
      {4, 0, 0, true, true, false, 4},
      {7, 0, 0, false, false, true, 5},
  };
  for (const Case &c : cases) {
    qor_groomer_reset_eb(&t.g, 3);
    t.g.pass = c.pass;
    t.g.read_done = c.read_done;
    t.g.aborting = c.aborting;
    // The same two requests serve every row, so the lists are emptied first. Pushing a request
    // that is still linked would make it point at itself.
    t.g.read_pending = {};
    t.g.write_pending = {};
    if (c.read_pending) qor_groomer_list_push_head(&t.g.read_pending, &rd);
    if (c.write_pending) qor_groomer_list_push_head(&t.g.write_pending, &wr);
    t.g.first_valid = 7;
    // Writes are caught up when next_write has reached first_valid; 3 against 7 leaves four slots
    // still to be planned.
    t.g.next_write = c.writes_caught_up ? 7 : 3;
    qor_groomer_advance_pass(&t.g);
    EXPECT_EQ(t.g.pass, c.expect) << c.pass << " " << c.read_done << c.aborting << c.read_pending << c.write_pending
                                  << c.writes_caught_up;
  }
  // The two requests are destroyed before the groomer, so its lists must not point at them when it
  // is torn down.
  t.g.read_pending = {};
  t.g.write_pending = {};
}

// Several reasons can hold at once and the first in a fixed order is reported, so each step adds
// or removes one condition and checks which reason comes out.
TEST(GroomerRing, WakeReasonsInOrder) {
  Groomer t;
  qor_groomer_req rd{};
  // No EB under groom and no work: no reason.
  EXPECT_EQ(qor_groomer_wake_reason(&t.g), nullptr);
  ASSERT_EQ(qor_gc_queue_groom_leb(t.gl.gc, 3, QOR_GROOM_REASON_SELECTED), 0);
  EXPECT_STREQ(qor_groomer_wake_reason(&t.g), "invalid leb");
  // Work is still queued here, so this shows that a control request outranks it.
  t.g.control = QOR_GROOMER_STOP;
  EXPECT_STREQ(qor_groomer_wake_reason(&t.g), "wakers");
  t.g.control = 0;
  int urgent;
  // Taking the LEB empties the queue, and with it goes the only reason to wake.
  ASSERT_EQ(qor_gc_take_groom_leb(t.gl.gc, &urgent), 3);
  EXPECT_EQ(qor_groomer_wake_reason(&t.g), nullptr);
  t.gl.t.force_state(QOR_LOG_AGENTS_QUIESCING);
  EXPECT_STREQ(qor_groomer_wake_reason(&t.g), "invalid leb");
  t.gl.run();
  // An EB under groom.
  qor_groomer_reset_eb(&t.g, 3);
  EXPECT_STREQ(qor_groomer_wake_reason(&t.g), "read_more");
  // The ring still has room for reads, so read_more would hold as well; write_more is reported
  // because it is checked first.
  t.g.first_valid = t.g.ring / 3; // a third is ready to write
  EXPECT_STREQ(qor_groomer_wake_reason(&t.g), "write_more");
  t.g.first_valid = 0;
  t.g.read_done = 1;
  // With reads finished and one still in flight there is nothing to start, so the thread has to
  // sleep until the completion.
  qor_groomer_list_push_head(&t.g.read_pending, &rd);
  EXPECT_EQ(qor_groomer_wake_reason(&t.g), nullptr); // waiting for the read
  t.g.aborting = 1;
  EXPECT_EQ(qor_groomer_wake_reason(&t.g), nullptr); // a completion is still due
  // An abort may finish only once no request is outstanding, since a late completion would
  // otherwise find its slots reused.
  qor_groomer_list_remove(&t.g.read_pending, &rd);
  EXPECT_STREQ(qor_groomer_wake_reason(&t.g), "aborting, no completions");
  t.g.aborting = 0;
  t.g.pass = QOR_GROOM_PASS_DONE;
  EXPECT_STREQ(qor_groomer_wake_reason(&t.g), "STATE_DONE");
}

// Counts the pages touched by the slots' bytes, not the bytes divided by the page size. Slot 7
// covers bytes 3640 to 4159, so it alone touches two pages.
TEST(GroomerRing, PagesSpanned) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  ASSERT_EQ(t.g.ring, 452u);
  struct Case {
    uint32_t from, to, pages;
  } cases[] = {
      {0, 0, 0},   {5, 5, 0},   {0, 1, 1},   {0, 7, 1},    // 3640 bytes
      {0, 8, 2},   {7, 8, 2},   {8, 15, 1},  {0, 452, 58}, // 235040 bytes
      {450, 2, 2}, {451, 0, 1}, {440, 10, 5},              // wrapped: the two parts apart
  };
  // A wrapped range counts each end of the buffer separately: slots 440 to 451 touch pages 55 to
  // 57 and slots 0 to 9 touch two pages, so 440-10 gives 5.
  for (const Case &c : cases) EXPECT_EQ(qor_groomer_pages_spanned(&t.g, c.from, c.to), c.pages) << c.from << "-" << c.to;
}

// A packet cut by a page end arrives in two reads but takes one slot. The trims say how many of
// its bytes each read lacks: the first brings 152 bytes and lacks 368 at the tail, the second
// lacks those 152 at the head.
TEST(GroomerRing, FillSlotsWithAStraddlingPacket) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  t.g.slots[2].overwritten = 1; // stale from an earlier EB
  qor_groomer_fill_slots(&t.g, 10, 3, 0, 368);
  EXPECT_EQ(t.g.first_free, 3);
  // The slot is remembered as incomplete although first_free has moved past it, which is how the
  // next fill finds it again.
  EXPECT_EQ(t.g.incomplete, 2);
  EXPECT_EQ(t.g.slots[2].tail_trim, 368);
  // Filling has to clear the mark left by the slot's earlier use, or the new packet would be
  // dropped as overwritten.
  EXPECT_EQ(t.g.slots[2].overwritten, 0u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(t.g.slots[i].position, 10 + i);
    // Counts the packets from this slot to the end of its read, itself included: 3, 2, 1.
    EXPECT_EQ(t.g.slots[i].remaining, 3 - i);
  }
  // The second part reuses the incomplete slot.
  qor_groomer_fill_slots(&t.g, 12, 4, 152, 0);
  EXPECT_EQ(t.g.slots[2].head_trim, 152);
  // The second part must not disturb the trim recorded by the first.
  EXPECT_EQ(t.g.slots[2].tail_trim, 368);
  EXPECT_EQ(t.g.slots[2].position, 12u);
  EXPECT_EQ(t.g.slots[5].position, 15u);
  EXPECT_EQ(t.g.slots[5].head_trim, 0);
  EXPECT_EQ(t.g.first_free, 6);
  EXPECT_EQ(t.g.incomplete, -1);
  // 3 + 4 = 7 although only six slots are filled, since the straddling packet is counted in both
  // fills.
  EXPECT_EQ(t.g.slots_read, 7u);
  // Filling wraps around the ring.
  t.cursors(450, 450, 450, 450, 450, 450);
  // Five packets from slot 450 land in 450, 451, 0, 1 and 2, so packet 102 is the first one past
  // the wrap.
  qor_groomer_fill_slots(&t.g, 100, 5, 0, 0);
  EXPECT_EQ(t.g.first_free, 3);
  EXPECT_EQ(t.g.slots[451].position, 101u);
  EXPECT_EQ(t.g.slots[0].position, 102u);
}

// Only slots from next_write up to first_free may be marked. Earlier ones already belong to a
// write, and their fate is settled when that write completes.
TEST(GroomerRing, InvalidationTouchesOnlySlotsNotYetWritten) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  qor_groomer_fill_slots(&t.g, 20, 10, 0, 0); // slots 0..9 hold packets 20..29
  t.g.next_write = 3;                         // slots 0..2 already given to a write
  struct Case {
    uint32_t position, count;
    std::vector<uint32_t> hit;
  } cases[] = {
      {0, 23, {}},        // wholly before the next-write slot's packet (23)
      {30, 5, {}},        // wholly after the last slot's packet
      {20, 5, {3, 4}},    // slots 0..2 are never touched
      {25, 2, {5, 6}},
      {29, 100, {9}},
      {0, 0, {}},
  };
  for (const Case &c : cases) {
    for (uint32_t i = 0; i < 10; i++) t.g.slots[i].overwritten = 0;
    qor_groomer_invalidate_range(&t.g, c.position, c.count);
    std::vector<uint32_t> hit;
    for (uint32_t i = 0; i < 10; i++)
      if (t.g.slots[i].overwritten) hit.push_back(i);
    EXPECT_EQ(hit, c.hit) << c.position << "+" << c.count;
  }
  // With every slot handed to a write, even a range that covers all the packets marks nothing.
  t.g.next_write = t.g.first_free;
  qor_groomer_invalidate_range(&t.g, 0, 1000);
  for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(t.g.slots[i].overwritten, 0u);
}

// Runs of slots: [0,3) live, [3,5) overwritten, [5,10) live.
void make_runs(qor_groomer *g) {
  // A run is described by its first slot alone: its end, opcode and logical address sit there, and
  // the slots inside it are left untouched.
  const uint32_t starts[] = {0, 3, 5}, ends[] = {3, 5, 10};
  for (int r = 0; r < 3; r++) {
    qor_groomer_slot &s = g->slots[starts[r]];
    s.run_end = ends[r];
    s.overwritten = r == 1;
    s.opcode = 0x90;
    s.logical = 1000 + 100 * r;
  }
}

// Two calls extend one request. The first leaves it open because budget remains, and the forced
// second one closes and appends it. The overwritten run still takes up slots and bytes; only the
// packetizer's iteration passes over it.
TEST(GroomerWrite, RunsJoinARequestAndThePacketizerSeesEachLiveRunOnce) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  t.fio.prepare(&t.g, 2);
  make_runs(&t.g);
  t.cursors(10, 10, 10, 10, 0, 0);
  // Not forced, budget left: the request stays open.
  EXPECT_EQ(qor_groomer_add_to_write(&t.g, 0, 5, 0, 0), 5u);
  ASSERT_NE(t.g.open, nullptr);
  EXPECT_EQ(t.g.next_write, 5);
  EXPECT_EQ(qor_groomer_add_to_write(&t.g, 5, 10, 5, 1), 10u);
  EXPECT_EQ(t.g.open, nullptr);
  ASSERT_EQ(t.fio.appends.size(), 1u);
  qor_groomer_req *req = t.fio.appends[0];
  EXPECT_EQ(req->first_slot, 0u);
  EXPECT_EQ(req->end_slot, 10u);
  // Ten slots, the two overwritten ones included, because the request covers one unbroken stretch
  // of the ring.
  EXPECT_EQ(req->slot_count, 10u);
  EXPECT_EQ(req->bytes, 10u * 520);
  EXPECT_EQ(req->flags, QOR_GROOMER_WRITE_FLAGS);
  EXPECT_EQ(req->sequence, 1u);
  EXPECT_EQ(t.g.write_pending.head, req);
  // Taking the request off the ready list hands it out once. It stays on write_pending, which
  // tracks it until its completion.
  EXPECT_EQ(qor_groomer_take_ready(&t.g), req);
  EXPECT_EQ(qor_groomer_take_ready(&t.g), nullptr);
  EXPECT_EQ(qor_groomer_write_count_slots(req), 2);
  // Later changes of the live fields do not reach the frozen ones.
  t.g.slots[0].overwritten = 1;
  qor_groomer_write_rewind(req);
  uint8_t op = 0;
  uint64_t logical = 0;
  uint32_t n = 0;
  ASSERT_EQ(qor_groomer_write_next_slot(req, &op, &logical, &n), 0);
  EXPECT_EQ(op, 0x90);
  EXPECT_EQ(logical, 1000u);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(qor_groomer_write_next_slot(req, &op, &logical, &n), 0);
  // 1200 follows 1000 directly: the run at 1100 was overwritten when the request was closed.
  EXPECT_EQ(logical, 1200u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(qor_groomer_write_next_slot(req, &op, &logical, &n), -ENOENT);
  EXPECT_EQ(qor_groomer_write_next_slot(req, &op, &logical, &n), -ENOENT);
  // The count is cached once made.
  EXPECT_EQ(qor_groomer_write_count_slots(req), 2);
  // No completion ever arrives from the fake hooks, so the test unlinks the request itself before
  // teardown.
  qor_groomer_list_remove(&t.g.write_pending, req);
}

// A write whose runs were all overwritten is still appended with its full slot range, so the
// packetizer must cope with a request that has no live run at all.
TEST(GroomerWrite, EveryRunOverwrittenAnswersNoEntry) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  t.fio.prepare(&t.g, 1);
  make_runs(&t.g);
  t.g.slots[0].overwritten = t.g.slots[5].overwritten = 1;
  EXPECT_EQ(qor_groomer_add_to_write(&t.g, 0, 10, 5, 1), 10u);
  qor_groomer_req *req = t.fio.appends.at(0);
  qor_groomer_write_rewind(req);
  uint8_t op;
  uint64_t l;
  uint32_t n;
  EXPECT_EQ(qor_groomer_write_next_slot(req, &op, &l, &n), -ENOENT);
  EXPECT_EQ(qor_groomer_write_count_slots(req), 0);
  // Requests that are not the groomer's have no runs.
  qor_groomer_req other{};
  // live_runs is set but the groomer's write flags are not, so this shows that the flags decide
  // and the count is ignored.
  other.live_runs = 5;
  EXPECT_EQ(qor_groomer_write_count_slots(&other), 0);
  qor_groomer_list_remove(&t.g.write_pending, req);
}

TEST(GroomerWrite, AThousandSlotsTenPagesOverTheBudget) {
  // 1000 slots of 520 bytes span 127 pages; a budget of 117 first cuts 8
  // pages' worth (63 slots, leaving 119 pages), then slot by slot to 117.
  Groomer t(117);
  // The default ring of 452 slots is too small for this range. The size must be raised before the
  // reset, since that is when the ring is computed from it.
  t.g.buffer_kib = QOR_GROOMER_MAX_KIB;
  qor_groomer_reset_eb(&t.g, 3);
  ASSERT_GE(t.g.ring, 1000u);
  ASSERT_EQ(qor_groomer_pages_spanned(&t.g, 0, 1000), 127u);
  t.fio.prepare(&t.g, 1);
  t.g.slots[0].run_end = 1000;
  t.cursors(1000, 1000, 1000, 1000, 0, 0);
  // The answer is the slot where the request really ended, so a caller has to continue from 921
  // and not from the 1000 it asked for.
  EXPECT_EQ(qor_groomer_add_to_write(&t.g, 0, 1000, 0, 0), 921u);
  EXPECT_EQ(qor_groomer_pages_spanned(&t.g, 0, 921), 117u);
  EXPECT_EQ(qor_groomer_pages_spanned(&t.g, 0, 922), 118u);
  EXPECT_EQ(t.g.slots[0].run_end, 921u); // the run ends where the request does
  ASSERT_EQ(t.fio.appends.size(), 1u);   // shortened: closed
  EXPECT_EQ(t.fio.appends[0]->bytes, 921u * 520);
  EXPECT_EQ(t.g.next_write, 921);
  qor_groomer_list_remove(&t.g.write_pending, t.fio.appends[0]);
}

// One map call can cover only contiguous memory, so a range that passes the ring's end needs two.
// If the second fails, the request is shortened to the first part rather than given up.
TEST(GroomerWrite, AWrappedRangeIsMappedInTwoPartsAndAFailedMapKeepsThePartBefore) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  const uint32_t ring = t.g.ring;
  t.fio.prepare(&t.g, 2);
  t.g.slots[ring - 12].run_end = 10;
  EXPECT_EQ(qor_groomer_add_to_write(&t.g, ring - 12, 10, ring - 12, 1), 10u);
  ASSERT_EQ(t.fio.maps.size(), 2u);
  EXPECT_EQ(t.fio.maps[0].data, t.g.data + (ring - 12) * 520);
  EXPECT_EQ(t.fio.maps[0].bytes, 12u * 520);
  EXPECT_EQ(t.fio.maps[1].data, t.g.data);
  EXPECT_EQ(t.fio.maps[1].bytes, 10u * 520);
  // The second part fails: the first part is still written.
  t.fio.fail_map_at = 3;
  t.g.slots[ring - 12].run_end = 10;
  const uint64_t m = platform_klog_mark();
  // The 0 is a slot index, not a failure: the request now ends at the ring's end, which wraps to
  // slot 0. The run's end is cut back to the same place below.
  EXPECT_EQ(qor_groomer_add_to_write(&t.g, ring - 12, 10, ring - 12, 1), 0u);
  EXPECT_EQ(platform_klog_count_since(m, "sgl map failed"), 1u);
  ASSERT_EQ(t.fio.appends.size(), 2u);
  EXPECT_EQ(t.fio.appends[1]->bytes, 12u * 520);
  EXPECT_EQ(t.g.slots[ring - 12].run_end, 0u);
  qor_groomer_list_remove(&t.g.write_pending, t.fio.appends[0]);
  qor_groomer_list_remove(&t.g.write_pending, t.fio.appends[1]);
}

// Slots may be reused at once only if no write is outstanding. Otherwise the new limit is stored
// in the pending request and last_free stays put, because that write may still be using slots
// behind it.
TEST(GroomerWrite, NextWriteFreesSlotsOnlyWhenNoWriteIsOutstanding) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 3);
  qor_groomer_set_next_write(&t.g, 0, 7);
  EXPECT_EQ(t.g.next_write, 7);
  EXPECT_EQ(t.g.last_free, 7);
  qor_groomer_req pending{};
  qor_groomer_list_push_head(&t.g.write_pending, &pending);
  qor_groomer_set_next_write(&t.g, 7, 12);
  EXPECT_EQ(t.g.last_free, 7);
  EXPECT_EQ(pending.free_upto, 12u);
  // The request lives on this stack frame and is gone before the groomer is torn down, so it must
  // be unlinked here.
  qor_groomer_list_remove(&t.g.write_pending, &pending);
}

// The three requests sit in three different places, one closed on the ready list, one open and one
// still prepared, and teardown has to return them all.
TEST(GroomerWrite, TeardownReturnsEveryRequest) {
  FakeIo *fio;
  std::vector<qor_groomer_req *> freed;
  {
    Groomer t;
    fio = &t.fio;
    qor_groomer_reset_eb(&t.g, 3);
    t.fio.prepare(&t.g, 3);
    t.g.slots[0].run_end = 4;
    qor_groomer_add_to_write(&t.g, 0, 4, 0, 1); // one closed, on the ready list
    ASSERT_TRUE(qor_groomer_open_write(&t.g));  // one open
    // Stands in for the completion, so that teardown finds no write outstanding.
    qor_groomer_list_remove(&t.g.write_pending, t.fio.appends[0]);
    const uint64_t m = platform_klog_mark();
    qor_groomer_teardown(&t.g);
    EXPECT_EQ(platform_klog_count_since(m, "Groomer for data log is tearing down"), 1u);
    EXPECT_EQ(t.fio.freed.size(), 3u);
    // The fixture's destructor calls teardown a second time when the scope ends.
    t.g.slots = nullptr; // torn down already
  }
  (void)fio;
}

TEST(GroomerRing, LookupsLockTheActiveEbOnly) {
  Groomer t;
  qor_gc *gc = t.gl.gc;
  gc->groomer[0] = &t.g;
  // A non-null start value proves that a failed lookup clears the pointer, which is what makes the
  // later unlock of nothing harmless.
  qor_groomer *held = (qor_groomer *)1;
  EXPECT_EQ(qor_groomer_lock_eb_if_active(gc, &held, 4), 0); // none active
  EXPECT_EQ(held, nullptr);
  gc->active_eb = 4;
  EXPECT_EQ(qor_groomer_lock_eb_if_active(gc, &held, 5), 0);
  ASSERT_EQ(qor_groomer_lock_eb_if_active(gc, &held, 4), 1);
  EXPECT_EQ(held, &t.g);
  // The trylock answers 0 because a successful lookup returns with the lock held; the caller owns
  // it until the matching unlock.
  EXPECT_EQ(norwyn_spin_trylock_irqsave(&t.g.lock), 0); // held by the lookup
  qor_groomer_unlock_eb(&held);
  EXPECT_EQ(held, nullptr);
  ASSERT_EQ(norwyn_spin_trylock_irqsave(&t.g.lock), 1);
  norwyn_spin_unlock_irqrestore(&t.g.lock);
  qor_groomer_unlock_eb(&held); // nothing held: nothing released
  // The groomer is destroyed before the gc, so the gc must not keep a pointer to it.
  gc->groomer[0] = nullptr;
}

// The setters answer 0 for refused values too, so the stored value and the log line are the only
// signs of a refusal.
TEST(GroomerTune, SetChecksOfTheTunables) {
  Groomer t;
  struct Case {
    uint32_t value;
    uint32_t stored;
    const char *line;
  } vbm[] = {
      {0, 100, "groomer max_vbm_ranges for log data out of range 1..100, unchanged."},
      {101, 100, "out of range 1..100, unchanged."},
      {100, 100, nullptr}, // the current value: ignored
      {1, 1, "groomer max_vbm_ranges for log data changed to 1."},
      {50, 50, "changed to 50."},
  };
  // The rows share one groomer and their order counts: 100 is the current value only because the
  // two rows before it were refused.
  for (const Case &c : vbm) {
    const uint64_t m = platform_klog_mark();
    EXPECT_EQ(qor_groomer_set_max_vbm_runs(&t.g, c.value), 0);
    EXPECT_EQ(t.g.max_vbm_runs, c.stored) << c.value;
    if (c.line) EXPECT_EQ(platform_klog_count_since(m, c.line), 1u) << c.value;
    else EXPECT_TRUE(platform_klog_lines_since(m).empty()) << c.value;
  }
  // 4 KiB pages: at least 12 KiB; 256 KiB EBs: at most 230 KiB.
  struct Buf {
    uint32_t kib, stored;
    const char *line;
  } bufs[] = {
      {11, 230, "set groomer buffer size too small (11 min 12) for log data"},
      {231, 230, "set groomer buffer size too large (231 max 230) for log data"},
      {12, 12, "set request batch size to 12 for log data"},
      {230, 230, "set request batch size to 230 for log data"},
  };
  for (const Buf &b : bufs) {
    const uint64_t m = platform_klog_mark();
    EXPECT_EQ(qor_groomer_set_buffer_kib(&t.g, b.kib), 0);
    EXPECT_EQ(t.g.buffer_kib, b.stored) << b.kib;
    EXPECT_EQ(platform_klog_count_since(m, b.line), 1u) << b.kib;
  }
  // The new size takes effect at the next EB reset.
  qor_groomer_set_buffer_kib(&t.g, 52);
  // The ring keeps its old size while an EB may be using it; after the reset it is 53248 / 520 =
  // 102 slots.
  EXPECT_EQ(t.g.ring, 452u);
  qor_groomer_reset_eb(&t.g, 2);
  EXPECT_EQ(t.g.ring, 52u * 1024 / 520);
  // Values above the limit are clamped here, 99 to 98, unlike the tunables above, which refuse
  // them and keep the old value.
  qor_gc_set_groom_harder_threshold(t.gl.gc, 99);
  EXPECT_EQ(t.gl.gc->groom_harder_threshold, 98u);
  qor_gc_set_groom_harder_threshold(t.gl.gc, 40);
  EXPECT_EQ(t.gl.gc->groom_harder_threshold, 40u);
}

TEST(GroomerTune, InternalsAndDump) {
  Groomer t;
  qor_groomer_reset_eb(&t.g, 4);
  qor_groomer_fill_slots(&t.g, 0, 5, 0, 0);
  char buf[1024];
  const int n = qor_groomer_internals(&t.g, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  ASSERT_LT((size_t)n, sizeof(buf));
  const std::string text(buf);
  EXPECT_NE(text.find("EB: 4\nSlots: 452\nfirst free: 5\nincomplete: -1\n"), std::string::npos) << text;
  // The largest 64-bit value, -1 printed as unsigned, shows that no particular logical packet is
  // expected yet.
  EXPECT_NE(text.find("expecting logical packet: 18446744073709551615\n"), std::string::npos) << text;
  EXPECT_NE(text.find("state = 0 - read_done = 0 - read pending NO - write pending NO - error0\n"), std::string::npos)
      << text;
  char small[8];
  // As with snprintf, the answer is the full length even when the text was cut, so a caller
  // detects truncation by comparing it with the buffer size. The cut text is still terminated: 7
  // characters in 8 bytes.
  EXPECT_EQ(qor_groomer_internals(&t.g, small, sizeof(small)), n);
  EXPECT_EQ(strlen(small), 7u);
  qor_groomer_req w{};
  w.first_slot = 1;
  w.end_slot = 3;
  w.sequence = 9;
  // The dump walks the pending writes, so one has to be linked for its per-request lines to
  // appear.
  qor_groomer_list_push_head(&t.g.write_pending, &w);
  const uint64_t m = platform_klog_mark();
  qor_groomer_dump(&t.g);
  EXPECT_EQ(platform_klog_count_since(m, "<6>qorinf slots: 452 next_read_slot: 0 first_free_slot: 5"), 1u);
  EXPECT_EQ(platform_klog_count_since(m, "<6>qorinf   start: 1 end: 3 end_write_slot_total: 0"), 1u);
  EXPECT_EQ(platform_klog_count_since(m, "my_id: 9"), 1u);
  qor_groomer_list_remove(&t.g.write_pending, &w);
}

} // namespace
