// The completion ring against the card model: the model writes records
// into host memory and raises the interrupt from its thread, the service
// routine consumes them on the interrupt thread. Every record kind reaches
// its handler; follow-on blocks are read across the ring's end; slots are
// reset lazily; acknowledges are batched; the SEU hold-off ends under the
// test clock.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/port/shim/kqor_irq.h"
#include "platform/clock.h"
#include "ring_fixture.h"

namespace {

struct Calls {
  std::vector<std::string> seen;
  uint32_t bank = 0, bank_seq = 0;
  std::vector<uint32_t> words;
  uint8_t mask[BRELLAN_FAIL_MASK_LEN] = {};
  uint32_t first_word = 0;
};

class Cring : public RingTest {
 public:
  void SetUp() override {
    RingTest::SetUp();
    OpenCompletions(4, 4, 2);
    c_.ecc_record_bytes = 12;
    c_.ops.ctx = &calls_;
    c_.ops.bank_progress = [](void *x, uint32_t b, uint32_t s) {
      auto *k = static_cast<Calls *>(x);
      k->seen.push_back("bank");
      k->bank = b;
      k->bank_seq = s;
    };
    c_.ops.ecc_checkbytes = [](void *x, const uint32_t *w, uint32_t n) {
      auto *k = static_cast<Calls *>(x);
      k->seen.push_back("checkbytes");
      k->words.assign(w, w + n);
    };
    c_.ops.nand_failure = [](void *x, uint32_t, uint32_t first, const uint8_t m[BRELLAN_FAIL_MASK_LEN]) {
      auto *k = static_cast<Calls *>(x);
      k->seen.push_back("nand failure");
      k->first_word = first;
      std::memcpy(k->mask, m, BRELLAN_FAIL_MASK_LEN);
      return 1;
    };
    c_.ops.depacketizer_failure = [](void *x, uint32_t tag, const uint32_t w[4]) {
      auto *k = static_cast<Calls *>(x);
      k->seen.push_back("depacketizer " + std::to_string(tag));
      k->words.assign(w, w + 4);
      return 1;
    };
    c_.ops.system_monitor_alert = [](void *x, uint32_t) { static_cast<Calls *>(x)->seen.push_back("sysmon"); };
    c_.ops.power_alarm = [](void *x, uint32_t) { static_cast<Calls *>(x)->seen.push_back("power alarm"); };
    c_.ops.power_monitor_disarm = [](void *x) { static_cast<Calls *>(x)->seen.push_back("power monitor off"); };
    c_.ops.dump_state = [](void *x, const char *) { static_cast<Calls *>(x)->seen.push_back("dump"); };
  }
  Calls calls_;
};

TEST_F(Cring, EveryRecordKindReachesItsHandler) {
  // A media read in the read ring, with report and chunk windows.
  static uint32_t area[1024];
  brellan_request read = {};
  read.rber_first = 0;
  read.rber_last = 1;
  read.chunk_first = 7;
  read.chunk_last = 9;
  read.result_area = area;
  e_.read_ring[e_.read_tail] = &read;
  e_.read_head = (e_.read_tail + 1) % BRELLAN_READ_RING_SLOTS;

  struct Case {
    const char *name;
    uint32_t record;
    std::vector<uint32_t> block;
    bool marker;
    std::vector<std::string> calls;
    int failures;  // channel failures
    const char *message;
    std::function<void(Cring &)> check;
  };
  std::vector<uint32_t> rber(10, 0);
  rber[0] = 0;  // the report's sequence
  for (int i = 1; i <= 9; i++) rber[i] = uint32_t(i) | uint32_t(10 * i) << 16;
  const Case cases[] = {
      {"dma read progress", 0x5Bu | 0x123456u << 8, {}, false, {}, 0, nullptr,
       [](Cring &t) { EXPECT_EQ(t.c_.dma_read_done, 0x123456u); }},
      {"packetizer progress", 0x2Du | 0x7ABCDEu << 8, {}, false, {}, 0, nullptr,
       [](Cring &t) { EXPECT_EQ(t.c_.pkt_done, 0x7ABCDEu); }},
      {"packetizer record with bit 31 is not progress", 0x2Du | 0x80000100u, {}, false, {}, 0, nullptr,
       [](Cring &t) { EXPECT_EQ(t.c_.pkt_done, 0x7ABCDEu); }},
      {"bank progress", (32u + 3) | 0x42u << 8, {}, false, {"bank"}, 0, nullptr,
       [](Cring &t) {
         EXPECT_EQ(t.c_.bank_cmd_done[3], 0x42u);
         EXPECT_EQ(t.calls_.bank, 3u);
       }},
      {"bit-flip report", 0x30, rber, false, {}, 0, nullptr,
       [](Cring &t) {
         EXPECT_EQ(area[2 + 0], 11u);
         EXPECT_EQ(area[2 + 3], 44u);
         EXPECT_EQ(area[482 + 3], 4u);
         EXPECT_EQ(area[2 + 4], 0u);  // entries past the bank's dies are not booked
         EXPECT_EQ(t.c_.rber_expected, 1u);
       }},
      {"ECC validator out of order", 0x31u | 8u << 8, {}, false, {}, 0, "ECC chunk 8 failed validation",
       [&](Cring &t) {
         EXPECT_EQ(read.status, -1027);
         EXPECT_EQ(t.c_.ecc_last_chunk, 8u);
       }},
      {"ECC check bytes", 15, {0xC1, 0xC2, 0xC3}, false, {"checkbytes"}, 0, nullptr,
       [](Cring &t) { EXPECT_EQ(t.calls_.words, (std::vector<uint32_t>{0xC1, 0xC2, 0xC3})); }},
      // Bank 1, 4 dies x 2 planes: die 2 of plane 1 failed.
      {"command failure", 16u + 1, {0xAB, 0xE0E0E0E0, 0xE0C5E0E0}, false, {"nand failure"}, 0, nullptr,
       [](Cring &t) {
         EXPECT_EQ(t.calls_.first_word, 0xABu);
         uint32_t bit = 1 * 8 + 1 * 4 + 2;
         EXPECT_EQ(t.calls_.mask[bit / 8], uint8_t(1u << (bit % 8)));
       }},
      {"command record without failed dies", 16u, {0, 0xC0C0C0C0, 0xE0E0E0E0}, false, {}, 0, nullptr, nullptr},
      {"depacketizer failure", 44u | 0x1234u << 16, {1, 2, 3, 4}, false, {"depacketizer 4660"}, 0, nullptr,
       nullptr},
      {"write path parity", 92, {}, false, {"power monitor off"}, 1, "Write Path Parity Error Detected", nullptr},
      {"read path parity", 93, {}, false, {}, 1, "Read Path Parity Error Detected", nullptr},
      {"system monitor", 94, {}, false, {"sysmon"}, 0, nullptr, nullptr},
      {"DCM lost lock", 95, {}, false, {}, 1, "Nand DCM lost lock....DCM Lock = 1", nullptr},
      {"poison packet", 96, {}, false, {"dump"}, 1, nullptr, nullptr},
      {"lost BAR mapping", 97, {}, false, {}, 1, "Lost PCIE BAR mapping", nullptr},
      {"page buffer parity", 99, {}, false, {"power monitor off"}, 1, "Write Path Page Buffer Parity Error", nullptr},
      {"single upset", 99u | 1u << 20, {}, false, {}, 0, "Single Bit Event Upset Error Detected",
       [](Cring &t) { EXPECT_EQ(t.c_.seu_single, 1u); }},
      {"fatal upset", 100u | 1u << 9, {}, false, {}, 0, "SEU Fatal Error Detected",
       [](Cring &t) { EXPECT_EQ(t.c_.seu_fatal, 1u); }},
      {"multi-bit upset", 100u | 1u << 10, {}, false, {}, 0, "Multi Bit Event Upset Error Detected",
       [](Cring &t) { EXPECT_EQ(t.c_.seu_multi, 1u); }},
      {"power alarm", 98, {}, false, {"power alarm"}, 0, nullptr, nullptr},
      {"ignored", 103, {}, false, {}, 0, nullptr, nullptr},
      {"unknown", 77, {}, false, {}, 1, "unknown interrupt: val[0]: 0000004d", nullptr},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    calls_ = Calls{};
    channel_failures = 0;
    mark_ = platform_klog_mark();
    model_->emit(0, k.record, k.block, k.marker);
    ASSERT_TRUE(Drained());
    EXPECT_EQ(calls_.seen, k.calls);
    EXPECT_EQ(channel_failures, k.failures);
    if (k.message) {
      EXPECT_EQ(LogCount(k.message), 1u);
    }
    if (k.check) k.check(*this);
  }
  EXPECT_GE(model_->interrupts_raised(0), 1u);

  // A report matching a read without a result area is dropped with a message.
  read.result_area = nullptr;
  read.rber_first = 1;
  read.rber_last = 2;
  rber[0] = 1;
  mark_ = platform_klog_mark();
  model_->emit(0, 0x30, rber);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(LogCount("without a result area; ignored"), 1u);
  e_.read_ring[e_.read_tail] = nullptr;
  e_.read_head = e_.read_tail;
}

TEST_F(Cring, FollowOnBlockAcrossTheRingEndIsReadModuloTheRing) {
  // Bring writer and reader to three slots before the end.
  const uint32_t lead = BRELLAN_CRING_WORDS - 3;
  for (uint32_t done = 0; done < lead;) {
    uint32_t n = std::min<uint32_t>(0x8000, lead - done);
    for (uint32_t i = 0; i < n; i++) model_->emit(0, 103);
    ASSERT_TRUE(Drained());
    done += n;
  }
  ASSERT_EQ(c_.cring_next, lead);
  // Record at the third-last slot, block over the end, marker at slot 1.
  model_->emit(0, 16u + 2, {0x5151, 0xE0E0E0E0, 0xE0E0E0C1});
  ASSERT_TRUE(Drained());
  EXPECT_EQ(calls_.seen, (std::vector<std::string>{"nand failure"}));
  EXPECT_EQ(calls_.first_word, 0x5151u);
  uint32_t bit = 2 * 8 + 1 * 4 + 0;
  EXPECT_EQ(calls_.mask[bit / 8], uint8_t(1u << (bit % 8)));
  EXPECT_EQ(c_.cring_next, 2u);
  // Consumed slots before the wrap were reset, across it too once the
  // reader is 64 past them.
  for (uint32_t i = 0; i < 100; i++) model_->emit(0, 103);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(c_.cring_cleaned, 102u - BRELLAN_CRING_CLEAN_LAG);
  for (uint32_t i : {BRELLAN_CRING_WORDS - 3, BRELLAN_CRING_WORDS - 1, 0u, 37u}) EXPECT_EQ(ring_.cring[i], BRELLAN_CRING_EMPTY) << i;
  EXPECT_NE(ring_.cring[101], BRELLAN_CRING_EMPTY);
}

TEST_F(Cring, AcknowledgesAreBatchedAndABusyServiceIsLeftAlone) {
  brellan_queue_engine_hold(&c_);  // no interrupt: the test polls
  const uint32_t n = BRELLAN_CRING_ACK_BATCH + 6;
  for (uint32_t i = 0; i < n; i++) model_->emit(0, 103);
  const size_t acks_before = model_->ack_log(0).size();
  EXPECT_TRUE(brellan_service_completion_ring(&c_));
  auto acks = model_->ack_log(0);
  ASSERT_EQ(acks.size() - acks_before, 2u);
  EXPECT_EQ(acks[acks_before], (BRELLAN_CRING_ACK_BATCH + 1) | BRELLAN_CRING_ACK_DISARM);
  EXPECT_EQ(acks[acks_before + 1], 5u);  // armed: bit 31 clear
  EXPECT_EQ(model_->acknowledged(0), model_->completion_words(0));

  // Another CPU in the service: the call counts as spurious and touches nothing.
  brellan_queue_engine_hold(&c_);
  model_->emit(0, 0x5Bu | 9u << 8);
  // Writes of 0x504 (the ECC correction strobe) acknowledge nothing.
  const uint64_t acked = model_->acknowledged(0);
  card_->bar_write32(cardsim::Card::windows(0).ctrl + cardsim::kIntrStatus, 0xFFFFFFFFu);
  EXPECT_EQ(model_->acknowledged(0), acked);
  EXPECT_LT(model_->acknowledged(0), model_->completion_words(0));
  c_.in_service = 1;
  EXPECT_TRUE(brellan_service_completion_ring(&c_));
  EXPECT_EQ(c_.spurious, 1u);
  EXPECT_NE(c_.dma_read_done, 9u);
  c_.in_service = 0;
  EXPECT_TRUE(brellan_service_completion_ring(&c_));
  EXPECT_EQ(c_.dma_read_done, 9u);
  EXPECT_TRUE(brellan_flag_test(&e_, BRELLAN_PF_COMPLETIONS_PENDING));
  // Nothing there: not consumed.
  EXPECT_FALSE(brellan_service_completion_ring(&c_));
}

TEST_F(Cring, UpsetHoldOffEndsAfterTenSecondsOfTestClock) {
  c_.seu_throttle = true;
  const uint32_t mask_reg = cardsim::Card::windows(0).ctrl + BRELLAN_REG_INTR_MASK;
  card_->bar_write32(mask_reg, 0);
  model_->emit(0, 100);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(c_.seu_single, 1u);
  EXPECT_NE(c_.seu_holdoff, 0u);
  EXPECT_EQ(card_->bar_read32(mask_reg), BRELLAN_INTR_SEU);
  model_->emit(0, 100);  // ignored while held off
  ASSERT_TRUE(Drained());
  EXPECT_EQ(c_.seu_single, 1u);
  platform_clock_advance(9000000);
  model_->emit(0, 103);
  ASSERT_TRUE(Drained());
  EXPECT_NE(c_.seu_holdoff, 0u);
  platform_clock_advance(1100000);
  model_->emit(0, 100);  // the service ends the hold-off first, then counts it
  ASSERT_TRUE(Drained());
  EXPECT_EQ(c_.seu_single, 2u);
  EXPECT_EQ(card_->bar_read32(mask_reg), BRELLAN_INTR_SEU);  // masked again by the new upset
  EXPECT_EQ(card_->bar_read32(cardsim::Card::windows(0).ctrl + BRELLAN_REG_SEU_ACK), 1u);
}

}  // namespace
