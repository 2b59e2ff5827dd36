// The power management processor link against the model's PMP, and its
// receiver alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "monitor_card.h"
#include "cardsim/board/firmware_regs.h"
#include "kernel/brellan/board/brellan_mid.h"
#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/brellan/board/brellan_pmp_keys.h"
#include "platform/klog.h"

namespace {

using Route = cardsim::PmpNode::Route;

uint32_t pulses(PmpCard &m) {
  uint32_t n = 0;
  for (uint32_t v : m.card->find_component<cardsim::FirmwareRegs>()->reset_writes(0))
    if (v == VART_RESET_PULSE) n++;
  return n;
}

}  // namespace

TEST(PmpLink, AddressDiscoveryWithRefusalsAndResetPulses) {
  struct Case {
    const char *name;
    uint32_t refusals, silent_until;
    int rc;
    uint32_t pulses, naks;
    const char *message;
  } cases[] = {
      {"answers at once", 0, 0, 0, 0, 0, "wyc0: PMP Address: 1 2"},
      {"refuses three requests", 3, 0, 0, 0, 3, "wyc0: PMP Address: 1 2"},
      // Twelve refused requests end a round; the reset pulse starts another.
      {"refuses a whole round", 12, 0, 0, 1, 12, "wyc0: PMP Address: 1 2"},
      {"silent until two resets", 0, 2, 0, 2, 0, "wyc0: PMP Address: 1 2"},
      {"never answers", 0, 100, 1, 10, 0, "wyc0: PMP Address: failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PmpCard m;
    m.pmp->refuse_address = c.refusals;
    m.pmp->silent_until_resets = c.silent_until;
    uint64_t mark = platform_klog_mark();
    EXPECT_EQ(vart_link_init(m.dev), c.rc);
    EXPECT_EQ(pulses(m), c.pulses);
    EXPECT_EQ(m.dev->vart->tr.addr_nak, c.naks);
    EXPECT_EQ(platform_klog_count_since(mark, c.message), 1u);
    uint8_t own[9];
    EXPECT_EQ(brellan_pmp_get_address(m.dev, own), c.rc == 0);
    if (c.rc == 0) {
      EXPECT_EQ(own[0], 2);
      EXPECT_EQ(own[1], 1);
      EXPECT_EQ(own[2], 2);
      EXPECT_TRUE(brellan_pmp_present(m.dev));
      EXPECT_EQ(std::memcmp(m.dev->pipeline.pmp_address, own, 9), 0);
    } else {
      EXPECT_EQ(platform_klog_count_since(mark, "wyc0: addr_nak          : 0"), 1u);
    }
  }
}

TEST(PmpLink, NoProcessorOnTheBoard) {
  PmpCard m(pmp_profile("1", false));
  EXPECT_EQ(vart_link_init(m.dev), 0);
  EXPECT_EQ(m.pmp->address_requests, 0u);
  EXPECT_FALSE(brellan_pmp_present(m.dev));
}

TEST(PmpLink, SpaceReadsInTransactionsOfSixtyFourBytes) {
  PmpCard m;
  ASSERT_EQ(vart_link_init(m.dev), 0);
  std::vector<uint8_t> &prom = m.pmp->space({1}, 100);  // PROM index 0
  for (size_t i = 0; i < prom.size(); i++) prom[i] = uint8_t(i * 7 + (i >> 8));
  prom[100] = 'C';  // stuffed on the wire
  prom[101] = 'C';
  vart_address r = m.route({1});
  std::vector<uint8_t> out(1024, 0);
  uint32_t before = m.pmp->reads;
  EXPECT_EQ(vart_mem_read_all(m.dev, &r, VART_SPACE_PROMS, 0, 1024, out.data()), 1024u);
  EXPECT_EQ(m.pmp->reads - before, 16u);
  EXPECT_EQ(out, prom);

  // A short answer ends the range read there.
  m.pmp->truncate_reads = 10;
  before = m.pmp->reads;
  EXPECT_EQ(vart_mem_read_all(m.dev, &r, VART_SPACE_PROMS, 0, 1024, out.data()), 10u);
  EXPECT_EQ(m.pmp->reads - before, 1u);
  m.pmp->truncate_reads = 0;

  // Lost answers are retried; twelve lost ones fail the transaction.
  m.pmp->drop_answers = 2;
  EXPECT_EQ(vart_mem_read_all(m.dev, &r, VART_SPACE_PROMS, 0, 64, out.data()), 64u);
  m.pmp->drop_answers = 12;
  before = m.pmp->reads;
  EXPECT_EQ(vart_mem_read_all(m.dev, &r, VART_SPACE_PROMS, 0, 64, out.data()), 0u);
  EXPECT_EQ(m.pmp->reads - before, 12u);
  m.pmp->drop_answers = 0;

  // Writes: {limit, limit - 100} in space 32, read back.
  EXPECT_EQ(brellan_pmp_set_power_limit(m.dev, &r, 24050), 0);
  uint32_t limit = 0;
  EXPECT_EQ(brellan_pmp_get_power_limit(m.dev, &r, &limit), 0);
  EXPECT_EQ(limit, 24050u);
  std::vector<uint8_t> &sp = m.pmp->space({1}, 32);
  EXPECT_EQ(sp[4] | sp[5] << 8, 23950);
  // An empty route moves nothing.
  vart_address none{};
  EXPECT_EQ(vart_mem_read_all(m.dev, &none, 8, 0, 64, out.data()), 0u);
}

TEST(PmpLink, PowerFiguresAndExternalPower) {
  PmpCard m(pmp_profile("1 3"));
  ASSERT_EQ(vart_link_init(m.dev), 0);
  vart_address r = m.route({1, 3});
  uint32_t v = 0, a = 0, p = 0;
  EXPECT_EQ(brellan_pmp_read_power(m.dev, &r, &v, &a, &p), 1);
  EXPECT_EQ(v, 12000u);
  EXPECT_EQ(a, 2500u);
  EXPECT_EQ(p, 30000u);
  EXPECT_EQ(brellan_pmp_read_power(m.dev, &r, nullptr, nullptr, nullptr), 1);
  m.pmp->set_record({1, 3}, 8, 30, 0);
  EXPECT_EQ(brellan_pmp_read_power(m.dev, &r, &v, nullptr, nullptr), 1);
  EXPECT_EQ(brellan_pmp_read_power(m.dev, &r, &v, &a, &p), 0);

  struct Case {
    uint32_t near_mv, far_mv;
    int ok;
    size_t low_messages;
  } cases[] = {
      {12000, 0, 1, 0},   // the node right above answers first
      {5000, 12000, 1, 1},
      {5000, 3000, 0, 1},
      {1000, 9000, 1, 0},
      {1000, 8999, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.near_mv);
    m.pmp->set_record({1, 3}, 8, 31, c.near_mv);
    m.pmp->set_record({1}, 8, 31, c.far_mv);
    uint64_t mark = platform_klog_mark();
    EXPECT_EQ(brellan_pmp_external_power_ok(m.dev), c.ok);
    EXPECT_EQ(platform_klog_count_since(mark, "Low External Power Voltage ("), c.low_messages);
  }
}

// ---- the receiver alone ----

namespace {

struct Loop {
  Loop() {
    vart_node_setup(&node, &link);
    vart_link_setup(&link, &node, tx, this);
    vart_register_service(&node, 5, record, this);
  }
  ~Loop() { vart_link_teardown(&link); }
  static int tx(void *ctx, const uint8_t *b, int n) {
    auto *l = static_cast<Loop *>(ctx);
    l->sent.insert(l->sent.end(), b, b + n);
    return n;
  }
  static void record(vart_node *, vart_link *, const vart_frame *f, void *ctx) {
    static_cast<Loop *>(ctx)->frames.emplace_back(f->payload, f->payload + f->length);
  }
  void feed(const std::vector<uint8_t> &w) { vart_recv_byte(&link, w.data(), int(w.size())); }
  vart_node node;
  vart_link link;
  std::vector<uint8_t> sent;
  std::vector<std::vector<uint8_t>> frames;
};

const uint8_t kCmd5[3] = {0, 1, 5};

std::vector<uint8_t> frame(const std::vector<uint8_t> &payload, Route dst = {0}) {
  return cardsim::PmpNode::encode(dst, {1}, kCmd5, payload);
}

}  // namespace

TEST(PmpReceiver, FramesAndCounters) {
  // The driver's checksum equals the model's one's-complement word sum.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; i++) {
    std::vector<uint8_t> b(rng() % 99);
    for (auto &x : b) x = uint8_t(rng());
    EXPECT_EQ(vart_checksum(b.data(), b.size()), cardsim::PmpNode::checksum(b));
  }

  Loop l;
  l.feed(frame({'C', 1, 'C', 'C'}));
  ASSERT_EQ(l.frames.size(), 1u);
  EXPECT_EQ(l.frames[0], std::vector<uint8_t>({'C', 1, 'C', 'C'}));

  // Two frames back to back in one feed: both are delivered.
  std::vector<uint8_t> two = frame({1, 2});
  std::vector<uint8_t> second = frame({3});
  two.insert(two.end(), second.begin(), second.end());
  l.feed(two);
  ASSERT_EQ(l.frames.size(), 3u);
  EXPECT_EQ(l.frames[2], std::vector<uint8_t>({3}));
  EXPECT_EQ(l.link.counters.recv_count, 3u);

  struct Bad {
    const char *name;
    std::vector<uint8_t> wire;
    uint32_t vart_counters::*counter;
  } bad[] = {
      {"payload length 0", {'C', '!', 1, 1, 0, 1, 1, 0, 1, 5, 0}, &vart_counters::recv_bad_len},
      {"payload length 73", {'C', '!', 1, 1, 0, 1, 1, 0, 1, 5, 73}, &vart_counters::recv_bad_len},
      {"address length 0", {'C', '!', 1, 0}, &vart_counters::recv_bad_len},
      {"address length 9", {'C', '!', 1, 1, 0, 9}, &vart_counters::recv_bad_len},
      {"version 2", {'C', '!', 2}, &vart_counters::recv_bad_version},
      {"bad magic", {'C', '?'}, &vart_counters::recv_bad_magic},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    uint32_t before = l.link.counters.*b.counter;
    l.feed(b.wire);
    EXPECT_EQ(l.link.counters.*b.counter, before + 1);
    vart_rx_resync(&l.link);
  }
  std::vector<uint8_t> damaged = frame({9, 9});
  damaged[damaged.size() - 3] ^= 1;
  uint32_t bad_sums = l.link.counters.recv_bad_cksum;
  l.feed(damaged);
  EXPECT_EQ(l.link.counters.recv_bad_cksum, bad_sums + 1);

  // A lone 'C' inside a frame drops it without a count; the next frame
  // that starts while the receiver is idle is taken.
  vart_counters c0 = l.link.counters;
  std::vector<uint8_t> lone = {'C', '!', 1, 'C', 7};
  l.feed(lone);
  EXPECT_EQ(std::memcmp(&c0, &l.link.counters, sizeof c0), 0);
  size_t n = l.frames.size();
  l.feed(frame({4}));
  EXPECT_EQ(l.frames.size(), n + 1);
}

TEST(PmpReceiver, OversizedAnswersAreDropped) {
  PmpCard m;
  ASSERT_EQ(vart_link_init(m.dev), 0);
  brellan_vart *v = m.dev->vart;
  Route card = m.pmp->card_address();
  const uint8_t reply[3] = {0, 3, 4};
  // A read answer that claims more data than its payload or than 64 bytes.
  v->tr.state = 2;
  v->tr.target = m.route({1});
  v->tr.space = 8;
  v->tr.seq = 77;
  std::vector<uint8_t> p = {8, 1, 200, 77, 0, 0, 0, 0};
  p.resize(72, 0xAB);
  m.pmp->inject(cardsim::PmpNode::encode(card, {1}, reply, p));
  p[2] = 65;
  m.pmp->inject(cardsim::PmpNode::encode(card, {1}, reply, p));
  p.resize(20);
  p[2] = 30;
  m.pmp->inject(cardsim::PmpNode::encode(card, {1}, reply, p));
  while (vart_poll(m.dev)) {
  }
  EXPECT_EQ(v->tr.state, 2);
  EXPECT_EQ(v->tr.answer_len, 0);
  p[2] = 12;
  m.pmp->inject(cardsim::PmpNode::encode(card, {1}, reply, p));
  while (vart_poll(m.dev)) {
  }
  EXPECT_EQ(v->tr.state, 4);
  EXPECT_EQ(v->tr.answer_len, 12);
  v->tr.state = 0;

  // An address answer whose address does not fit 1 to 8 bytes.
  vart_address own = v->node.own;
  v->node.own.len = 0;
  const uint8_t addr_cmd[3] = {0, 3, 3};
  std::vector<uint8_t> a = {0, 1, 10, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  m.pmp->inject(cardsim::PmpNode::encode({0}, {1}, addr_cmd, a));
  while (vart_poll(m.dev)) {
  }
  EXPECT_EQ(v->node.own.len, 0);
  v->node.own = own;
}

TEST(PmpReceiver, RandomFramesOnlyMoveCounters) {
  PmpCard m;
  ASSERT_EQ(vart_link_init(m.dev), 0);
  brellan_vart *v = m.dev->vart;
  const vart_address own = v->node.own;
  std::mt19937 rng(20261226);
  uint32_t sent_before = v->link.counters.send_count;
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> w;
    switch (rng() % 3) {
      case 0: {  // noise
        w.resize(rng() % 140);
        for (auto &b : w) b = uint8_t(rng() % 4 == 0 ? 'C' : rng());
        break;
      }
      case 1: {  // a well-formed frame with random fields, then damaged
        Route dst(1 + rng() % 8), src(1 + rng() % 8);
        for (auto &b : dst) b = uint8_t(rng());
        for (auto &b : src) b = uint8_t(rng());
        uint8_t cmd[3] = {uint8_t(rng()), uint8_t(rng() % 8), uint8_t(rng() % 8)};
        std::vector<uint8_t> p(1 + rng() % 72);
        for (auto &b : p) b = uint8_t(rng());
        w = cardsim::PmpNode::encode(dst, src, cmd, p);
        for (int k = rng() % 3; k > 0; k--) w[rng() % w.size()] = uint8_t(rng());
        break;
      }
      default: {  // raw unstuffed headers with wild lengths
        w = {'C', '!', 1, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        break;
      }
    }
    m.pmp->inject(w);
    while (vart_poll(m.dev)) {
    }
    ASSERT_LE(v->link.rx_stored, VART_FRAME_MAX);
    ASSERT_LT(v->link.rx_state, 10);
  }
  // The address and the transaction state are untouched; the link still
  // carries a real transaction once the receiver resynchronises.
  EXPECT_TRUE(vart_address_equal(&v->node.own, &own));
  EXPECT_EQ(v->tr.state, 0);
  const vart_counters &c = v->link.counters;
  EXPECT_GT(c.recv_bad_magic + c.recv_bad_len + c.recv_bad_cksum + c.recv_bad_version, 0u);
  (void)sent_before;
  m.pmp->inject({'C', '!'});  // a dangling start, then the real answer
  vart_rx_resync(&v->link);
  vart_address r = m.route({1});
  uint32_t mv = 0;
  EXPECT_EQ(brellan_pmp_read_power(m.dev, &r, &mv, nullptr, nullptr), 1);
  EXPECT_EQ(mv, 12000u);
}

TEST(PmpLink, IdentityPromsBehindTheProcessor) {
  PmpCard m;
  ASSERT_EQ(vart_link_init(m.dev), 0);
  std::vector<uint8_t> &prom = m.pmp->space({1}, 101);  // PROM index 1
  prom.assign(1024, 0);
  for (size_t i = 0; i < prom.size(); i++) prom[i] = uint8_t(i ^ 0x5A);
  brellan_mid_key key{};
  key.bytes[0] = 1;  // route {1}
  key.bytes[1] = 1;
  key.bytes[9] = 1;  // PROM index 1
  key.bytes[12] = 1;  // behind the processor
  tlv_image image{};
  ASSERT_EQ(brellan_mid_read(m.dev, &key, &image), 0);
  EXPECT_EQ(std::memcmp(image.area, prom.data(), 1024), 0);
  // A write goes to the same space.
  image.used = 100;
  image.area[3] = 0xEE;
  ASSERT_EQ(brellan_mid_write(m.dev, &key, &image), 0);
  EXPECT_EQ(prom[3], 0xEE);
  // A PROM the processor does not answer for: a short read.
  m.pmp->space({1}, 101).resize(500);
  EXPECT_EQ(brellan_mid_read(m.dev, &key, &image), -EIO);
}

TEST(PmpLink, PeripheralKeysFromTheProcessors) {
  PmpCard m(pmp_profile("1 3"));
  ASSERT_EQ(vart_link_init(m.dev), 0);
  // The adapter above carries PROMs, indicators and the power monitor.
  std::vector<uint8_t> &adapter = m.pmp->space({1}, 1);
  adapter[12] = 1;
  adapter[4] |= 0x20;  // status bit 13 (byte 4 bit 5): indicators
  adapter[4] |= 0x40;  // status bit 14 (byte 4 bit 6): power monitor
  uint8_t records[8][31] = {};
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_set_pmp_peripheral_keys(m.pl(), records), 2);
  const brellan_pipeline *pl = m.pl();
  auto route_of = [&](int key) {
    std::vector<uint8_t> r(pl->peripheral_keys[key] + 1, pl->peripheral_keys[key] + 1 + pl->peripheral_keys[key][0]);
    return r;
  };
  EXPECT_EQ(route_of(0), std::vector<uint8_t>({1, 3, 2}));  // the card's own address
  EXPECT_EQ(route_of(3), std::vector<uint8_t>({1, 3}));     // main board PROM on the controller node
  EXPECT_EQ(route_of(1), std::vector<uint8_t>({1}));        // adapter PROM
  EXPECT_EQ(route_of(8), std::vector<uint8_t>({1}));
  EXPECT_EQ(route_of(9), std::vector<uint8_t>({1}));
  EXPECT_FALSE(pl->peripheral_key_valid[4]);
  for (int k : {0, 1, 3, 8, 9}) EXPECT_EQ(pl->peripheral_keys[k][12], 1) << k;
  EXPECT_EQ(records[2][1], 0);  // controller
  EXPECT_EQ(records[1][1], 2);  // adapter
  EXPECT_EQ(platform_klog_count_since(mark, "SMP Controller Firmware APP  version"), 1u);
  // The main board PROM read through its key is the factory image.
  brellan_mid_key key;
  memcpy(key.bytes, pl->peripheral_keys[3], 16);
  tlv_image image{};
  ASSERT_EQ(brellan_mid_read(m.dev, &key, &image), 0);
  EXPECT_EQ(std::memcmp(image.area, m.pmp->space({1, 3}, 100).data(), 1024), 0);
  // The power figures follow key 9 behind the processor.
  vart_address route;
  EXPECT_TRUE(brellan_power_behind_pmp(m.dev, &route));
  EXPECT_EQ(brellan_power_chip_power_mw(m.dev), 30000u);
  EXPECT_EQ(brellan_power_chip_bus_mv(m.dev), 12000u);
  EXPECT_EQ(brellan_power_chip_shunt_uv(m.dev), 0u);
  // The indicators follow key 8: states 0-2 go to space 10 at 1 << i.
  EXPECT_EQ(brellan_led_apply(m.dev, 1, 2, 3, 0), 0);
  std::vector<uint8_t> &leds = m.pmp->space({1}, 10);
  ASSERT_GE(leds.size(), 5u);
  EXPECT_EQ(leds[1], 1);
  EXPECT_EQ(leds[2], 2);
  EXPECT_EQ(leds[4], 3);
  EXPECT_EQ(brellan_led_apply(m.dev, 4, 0, 0, 0), -1);  // not a state
}
