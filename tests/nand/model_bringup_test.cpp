// Channel bring-up against the card model: the driver's command and
// completion rings carry the bank resets, the model's NAND answers the
// direct-mode reads, features and clock programming. One case per accepted
// part the model is made to be (its geometry is then the bring-up's), one
// case per failure of the bring-up table produced by a profile knob or a
// fault rule of the model, and injected command failures reaching the
// driver's failure handling and masks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cardsim/core/card.h"
#include "cardsim/nand/nand.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/nand/brellan_bank_probe.h"
#include "kernel/brellan/nand/brellan_bringup.h"
#include "kernel/brellan/nand/brellan_die_mask.h"
#include "kernel/brellan/nand/brellan_encode.h"
#include "kernel/brellan/nand/brellan_identify.h"
#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/brellan/ring/brellan_dma.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_dma.h"
#include "kernel/port/shim/kqor_irq.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "../pipeline/engine_geometry.h"
#include "../ring/model_pipe.h"
#include "platform/fault_point.h"
#include "platform/klog.h"
#include "platform/pci.h"

namespace {

std::string id_text(const uint8_t *id) {
  char t[40];
  std::snprintf(t, sizeof t, "%02x %02x %02x %02x %02x 00 00 00", id[0], id[1], id[2], id[3], id[4]);
  return t;
}

// A model card on the bus with one pipeline's engine, rings and interrupt,
// and a NAND channel over its controller window.
class Model : public ModelPipe {
 public:
  explicit Model(const cardsim::Profile &p, uint32_t planes = 2) {
    norwyn_init_spin(&indirect_lock_, "qor_indir_read");
    Open(p, test_engine_geometry());
    if (!ring_up_) return;
    nand_ = card_->find_component<cardsim::Nand>();
    OpenCompletions(BRELLAN_MAX_BANKS, 8, planes);

    std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
    brellan_nand_init(&ch_, "wyc3", &e_);
    brellan_nand_use_csr(&ch_, bar_ + cardsim::Card::windows(0).ctrl, p.indirect, &indirect_lock_);
    ch_.flags = &flags_;
    ch_.ops.ctx = this;
    ch_.ops.service = [](void *m) { brellan_service_completion_ring(&static_cast<Model *>(m)->c_); };
    ch_.ops.bank_completed = [](void *m, uint32_t b) {
      return __atomic_load_n(&static_cast<Model *>(m)->c_.bank_cmd_done[b], __ATOMIC_ACQUIRE);
    };
    ch_.ops.completions_reset = [](void *m) {
      for (uint32_t &done : static_cast<Model *>(m)->c_.bank_cmd_done) __atomic_store_n(&done, 0u, __ATOMIC_RELEASE);
    };
    ch_.prom.fw_config = 1;
  }
  ~Model() {
    brellan_nand_release(&ch_);
    Close();
  }
  bool ready() const { return ring_up_ && irq_ && nand_; }
  int bringup() { return brellan_reset_and_configure_channel(&ch_); }

  // Serves the completion ring until `bank` reported command `seq` (about
  // two seconds at most).
  bool wait_bank(uint32_t bank, uint32_t seq) {
    for (int i = 0; i < 2000 && !brellan_seq_reached(completed(bank), seq); i++) {
      brellan_service_completion_ring(&c_);
      kqor_msleep(1);
    }
    return brellan_seq_reached(completed(bank), seq);
  }
  uint32_t completed(uint32_t bank) { return __atomic_load_n(&c_.bank_cmd_done[bank], __ATOMIC_ACQUIRE); }

  // Encodes `request`'s erase of EB `eb` under the issue lock and rings the
  // doorbell.
  void issue_erase(brellan_request *request, uint16_t eb) {
    for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) request->need[i] = 1000;
    request->type = BRELLAN_REQ_ERASE;
    norwyn_spin_lock(&e_.issue_lock);
    brellan_encode_erase(&ch_, request, eb);
    brellan_engine_doorbell(&e_);
    norwyn_spin_unlock(&e_.issue_lock);
  }

  cardsim::Nand *nand_ = nullptr;
  brellan_nand ch_;
  norwyn_spinlock indirect_lock_;
};

class ModelBringup : public ::testing::Test {
 public:
  static void SetUpTestSuite() { ModelPipe::InitDriver(); }
  static void TearDownTestSuite() { ModelPipe::TeardownDriver(); }
  void SetUp() override {
    saved_modules_ = use_modules;
    mark_ = platform_klog_mark();
  }
  void TearDown() override {
    use_modules = saved_modules_;
    platform_fault_disarm_all();
  }
  // The model's default card (2 banks of 8 pads, 7 data and 1 parity) as
  // part `id` with firmware `kind`.
  static cardsim::Profile card(const uint8_t *id, uint32_t kind) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.pads_per_bank = 8;  // the small card these rigs are written for: 7 data pads and a parity pad a bank
    p.set("nand.check_bytes", "0");  // NAND and logical bytes the same
    p.set("nand.id", id_text(id));
    p.set("nand.largest_transfer", "0x100000");  // the two-plane decision
    p.fw_kind = kind;
    return p;
  }
  int saved_modules_ = -1;
  uint64_t mark_ = 0;
};

const uint8_t kSlc[5] = {0x2C, 0x68, 0x00, 0x27, 0xA9};

struct part_case {
  uint8_t id[5];
  uint32_t kind;
  uint32_t planes, mode, blocks, page_bits, pages_per_leb, row_data;
};

// Row data = floor(7 data pads x planes x (page + spare) / 960) x 896 with
// the model's default ECC code (7675 / 7168 bits); 2 banks.
const part_case kParts[] = {
    {{0x2C, 0x88, 0x05, 0xC6, 0x89}, 3, 2, 1, 4096, 8, 512, 56448},
    {{0x2C, 0x68, 0x04, 0x46, 0x89}, 3, 2, 1, 2048, 8, 512, 56448},
    {{0x2C, 0x68, 0x01, 0xA6, 0x89}, 3, 2, 1, 4096, 7, 256, 56448},
    {{0x2C, 0x88, 0x04, 0x4B, 0xA9}, 3, 2, 1, 2048, 8, 512, 112896},
    {{0x2C, 0x68, 0x00, 0x27, 0xA9}, 3, 2, 1, 2048, 7, 256, 112896},
    {{0x2C, 0x88, 0x01, 0xA7, 0xA9}, 3, 2, 1, 4096, 7, 256, 112896},
    {{0x2C, 0xA8, 0x05, 0xCB, 0xA9}, 3, 2, 1, 4096, 8, 512, 112896},
    {{0x89, 0x68, 0x24, 0x46, 0xA9}, 3, 2, 1, 2048, 8, 512, 56448},
    {{0x89, 0x88, 0x25, 0xC6, 0xA9}, 3, 2, 1, 4096, 8, 512, 56448},
    {{0x89, 0x88, 0x24, 0x48, 0xA9}, 3, 2, 1, 2048, 8, 512, 112896},
    {{0x89, 0x88, 0x24, 0x4B, 0xA9}, 3, 2, 1, 2048, 8, 512, 112896},
    {{0x89, 0xA8, 0x25, 0xCB, 0xA9}, 3, 2, 1, 4096, 8, 512, 112896},
    {{0x89, 0x68, 0x20, 0x27, 0xA9}, 3, 2, 1, 2048, 7, 256, 112896},
    {{0x89, 0x88, 0x21, 0xA7, 0xA9}, 3, 2, 1, 4096, 7, 256, 112896},
    {{0x89, 0x68, 0x21, 0xA6, 0xA9}, 3, 2, 1, 4096, 7, 256, 56448},
    {{0x89, 0x48, 0x20, 0x26, 0xA9}, 3, 2, 1, 2048, 7, 256, 56448},
    {{0x98, 0xD5, 0x91, 0x26, 0x76}, 2, 1, 0, 8192, 6, 128, 27776},
    {{0x98, 0xDE, 0x95, 0x32, 0x7A}, 2, 1, 0, 8200, 7, 256, 56448},
    {{0x98, 0xD7, 0xD1, 0x22, 0x7A}, 3, 2, 3, 4164, 8, 512, 114688},
    {{0x98, 0x3A, 0xA5, 0x82, 0x7A}, 3, 1, 0, 8296, 6, 128, 56448},
    {{0xEC, 0xDE, 0xD5, 0x7A, 0x58}, 2, 2, 3, 4152, 7, 256, 114688},
    {{0xEC, 0xD7, 0x51, 0x6A, 0x58}, 3, 1, 0, 8304, 6, 128, 57344},
    {{0xEC, 0xD3, 0x51, 0x95, 0x58}, 2, 1, 0, 8192, 6, 128, 13440},
    {{0xEC, 0xD3, 0x10, 0xA6, 0x64}, 2, 1, 0, 4096, 6, 128, 26880},
    {{0xEC, 0xD5, 0x51, 0xA6, 0x68}, 2, 1, 0, 8192, 6, 128, 26880},
    {{0xEC, 0xD7, 0x55, 0xB6, 0x78}, 2, 2, 2, 4096, 7, 256, 54656},
    {{0xEC, 0xD5, 0x14, 0xB6, 0x74}, 2, 2, 2, 2048, 7, 256, 54656},
    {{0xEC, 0xDE, 0x00, 0x15, 0x10}, 2, 1, 0, 128, 6, 128, 13440},
};

TEST_F(ModelBringup, EveryAcceptedPartComesUpOnTheModel) {
  for (const part_case &c : kParts) {
    SCOPED_TRACE(id_text(c.id));
    Model m(card(c.id, c.kind));
    ASSERT_TRUE(m.ready());
    ASSERT_EQ(m.bringup(), 0);
    EXPECT_EQ(std::memcmp(m.ch_.nand_id, c.id, 5), 0);
    EXPECT_EQ(m.ch_.banks, 2u);
    EXPECT_EQ(m.ch_.total_pads, 8u);
    EXPECT_EQ(m.ch_.data_pads, 7u);
    EXPECT_EQ(m.ch_.planes, c.planes);
    EXPECT_EQ(m.ch_.two_plane_mode, c.mode);
    EXPECT_EQ(m.ch_.blocks, c.blocks);
    EXPECT_EQ(m.ch_.page_bits, c.page_bits);
    EXPECT_EQ(m.ch_.pages_per_leb, c.pages_per_leb);
    EXPECT_EQ(m.ch_.row_data, c.row_data);
    EXPECT_EQ(m.ch_.leb_data, uint64_t(c.row_data) * c.pages_per_leb);
    EXPECT_EQ(m.nand_->bank_resets(0, 0), 1u);
    EXPECT_EQ(m.nand_->bank_resets(0, 1), 1u);
    EXPECT_EQ(m.nand_->total_errors(), 0u) << m.nand_->first_error();
    EXPECT_EQ(m.card_->unmodelled_reads(), 0u) << m.card_->unmodelled_read_report();
    if (c.kind == 3) {
      EXPECT_NE(m.ch_.nand_clock_hz, 125000000u) << "the clock was programmed";
    }
    if (c.id[0] == 0x2C || c.id[0] == 0x89) {  // ONFI timing mode on every chip enable
      for (uint32_t ce = 0; ce < 2; ce++) EXPECT_NE(m.nand_->feature(0, ce, 0x01)[0], 0u);
    }
  }
}

struct failure_case {
  const char *what;
  std::function<void(cardsim::Profile &)> knob;
  std::function<void(brellan_nand &)> board;  // board-identity inputs (null: none)
  brellan_bringup_error error;
  int result;
  const char *message;
};

TEST_F(ModelBringup, EveryFailureFromAKnobOfTheModel) {
  const uint8_t mlc[5] = {0x2C, 0x88, 0x04, 0x4B, 0xA9};
  const failure_case cases[] = {
      {"power good clear", [](auto &p) { p.set("fault.1", "reg_read ctrl+0x73C 1+ value 0x80000000"); }, nullptr,
       BRELLAN_BRINGUP_POWER_GOOD, -4096, "Power Good signal invalid : PG=0x00000000 PGR1=0x00000000"},
      {"no ECC code", [](auto &p) { p.set("ecc.data_bits", "0"); }, nullptr, BRELLAN_BRINGUP_ECC_INIT, -22,
       "cannot initialize ECC."},
      {"correction table", [](auto &) { platform_fault_arm("nand.ecc_table", 0, 1, -12); }, nullptr,
       BRELLAN_BRINGUP_ECC_TABLE, -12, "out of memory allocating soft_ecc_corrections."},
      {"parity width 3", [](auto &p) { p.set("nand.data_pads", "5"); }, nullptr, BRELLAN_BRINGUP_PAD_GEOMETRY, -22,
       "unsupported pad geometry (parity_width=3)"},
      {"33 pads",
       [](auto &p) {
         p.set("nand.total_pads", "33");
         p.set("nand.data_pads", "32");
       }, nullptr, BRELLAN_BRINGUP_TOO_MANY_PADS, -22,
       "Too many pads for driver 33 > 32"},
      {"16 banks",
       [](auto &p) {
         p.set("nand.supported_banks", "16");
         p.set("nand.chip_enables", "16");
       },
       nullptr, BRELLAN_BRINGUP_TOO_MANY_BANKS, -22, "Too many banks for driver 16 > 8"},
      {"no pads", [](auto &p) { p.pads_per_bank = 0; }, nullptr, BRELLAN_BRINGUP_NO_PADS_REPORTED, -22,
       "no data pads reported (0 pads"},
      {"DCM unlocked", [](auto &p) { p.set("fault.1", "reg_read ctrl+0x73C 1+ value 0x8"); }, nullptr,
       BRELLAN_BRINGUP_DCM_UNLOCKED, -4096, "Nand DCM not locked (0)...exiting"},
      {"probe record", [](auto &) { platform_fault_arm("nand.probe_record", 0, 1, -12); }, nullptr,
       BRELLAN_BRINGUP_PROBE_MEMORY, -12, "reset and configure channel: out of memory"},
      {"zero banks", [](auto &p) { p.banks = 0; }, nullptr, BRELLAN_BRINGUP_NO_BANKS, -4096,
       "Failed to successfully initialize any banks"},
      {"both banks stuck",
       [](auto &p) {
         p.set("fault.1", "nand_bank 0 1+ drop");
         p.set("fault.2", "nand_bank 1 1+ drop");
       },
       nullptr, BRELLAN_BRINGUP_NO_BANKS, -4096, "Failed to successfully initialize any banks"},
      {"bank 0 stuck", [](auto &p) { p.set("fault.1", "nand_bank 0 1+ drop"); }, nullptr,
       BRELLAN_BRINGUP_SOME_BANKS, -4096, "Not all banks initialized"},
      {"write-protected pad", [](auto &p) { p.set("fault.1", "nand_status 2:0 1+ value 0x60"); }, nullptr,
       BRELLAN_BRINGUP_WRITE_PROTECTED, -4096, "  pad 2 is write protected"},
      {"dead pads in bank 0",
       [](auto &p) {
         for (int i = 0; i < 4; i++) p.set("fault." + std::to_string(i + 1), "nand_pad " + std::to_string(i) + ":0 1+ drop");
       },
       nullptr, BRELLAN_BRINGUP_NO_CANONICAL, -4096, "could not find canonical value across 8 pads"},
      {"module count 0", [](auto &) { use_modules = 0; }, nullptr, BRELLAN_BRINGUP_BAD_MODULES, -22,
       "Requested module count value (0) is invalid"},
      {"differing ID byte", [](auto &p) { p.set("fault.1", "nand_id 5:1 3 value 0x55"); }, nullptr,
       BRELLAN_BRINGUP_BAD_PAD, -1, "bad pad found: pad 5 bank 1 byte 2 exp: 0x00 act: 0x55"},
      {"three modules on one", [](auto &) { use_modules = 3; }, nullptr, BRELLAN_BRINGUP_FEW_MODULES, -22,
       "Requested 3 nand modules, only 1 nand modules installed."},
      {"12 pads on configuration 1", [](auto &p) { p.pads_per_bank = 12; }, nullptr, BRELLAN_BRINGUP_PAD_CONFIG,
       -4096, "UNKNOWN PAD CONFIGURATION -- pads = 12"},
      {"configuration 3", [](auto &) {}, [](brellan_nand &ch) { ch.prom.fw_config = 3; }, BRELLAN_BRINGUP_FW_CONFIG,
       -4096, "Unsupported firmware configuration"},
      {"unknown maker", [](auto &p) { p.set("nand.id", "11 22 33 44 55 00 00 00"); }, nullptr, BRELLAN_BRINGUP_PART,
       -1024, "unknown NAND manufacturer ID 0x11."},
      {"clock period 0", [](auto &p) { p.set("nand.id", "ec de 00 15 10 00 00 00"); }, nullptr,
       BRELLAN_BRINGUP_PART, -1024, "Invalid NAND clock period - 0"},
      {"DRP never ready", [](auto &p) { p.set("nand.drp_ready_after", "100000"); }, nullptr, BRELLAN_BRINGUP_PART,
       -1024, "Failed to set DRP clock"},
      {"two planes required", [](auto &p) { p.set("nand.largest_transfer", "0x10000"); },
       [](brellan_nand &ch) { ch.prom.two_plane = 1; }, BRELLAN_BRINGUP_TWO_PLANE, -4,
       "Failed to enable two plane mode"},
      {"three banks", [](auto &p) { p.banks = 3; }, nullptr, BRELLAN_BRINGUP_BANKS_POWER, -22,
       "Number of banks 3 is not an even power of 2"},
      {"block range base", [](auto &) {}, [](brellan_nand &ch) { ch.prom.block_base = 5000; },
       BRELLAN_BRINGUP_BLOCK_BASE, -1, "block range base greater than num blocks 5000 > 2048"},
      {"nine blocks", [](auto &) {}, [](brellan_nand &ch) { ch.prom.block_count = 9; }, BRELLAN_BRINGUP_BLOCK_COUNT,
       -22, "Block range num 9 less than minimum 10"},
      {"paired pages with mapped-out pages", [&](auto &p) { p.set("nand.id", id_text(mlc)); },
       [](brellan_nand &ch) {
         ch.prom.paired_page = 1;
         ch.prom.lwl_count = 1;
       },
       BRELLAN_BRINGUP_PAIRED_LWL, -22, "SLC emulation mode and incompatible mid option"},
      {"page-skip table", [](auto &) { platform_fault_arm("nand.skip_table", 0, 1, -12); },
       [](brellan_nand &ch) { ch.prom.lwl_count = 1; }, BRELLAN_BRINGUP_SKIP_TABLE, -12, nullptr},
  };
  std::vector<bool> seen(BRELLAN_BRINGUP_ERROR_COUNT, false);
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    use_modules = -1;
    cardsim::Profile p = card(kSlc, 3);
    c.knob(p);
    Model m(p);
    ASSERT_TRUE(m.ready());
    if (c.board) c.board(m.ch_);
    const uint64_t mark = platform_klog_mark();
    EXPECT_EQ(m.bringup(), c.result);
    EXPECT_EQ(brellan_bringup_last_error(&m.ch_), c.error);
    if (c.message) {
      EXPECT_GT(platform_klog_count_since(mark, c.message), 0u) << c.message;
    }
    platform_fault_disarm_all();
    seen[c.error] = true;
  }
  for (uint32_t e = 0; e < BRELLAN_BRINGUP_ERROR_COUNT; e++)
    if (e != BRELLAN_BRINGUP_NO_PADS) {  // unreachable: a found bank has an enabled pad
      EXPECT_TRUE(seen[e]) << brellan_bringup_error_of(brellan_bringup_error(e))->name;
    }
}

// A die that fails its erase on the model: the command-failure record
// reaches the completion service, whose mask the channel's failure
// handling books into the request (switched-off pads filtered out).
TEST_F(ModelBringup, InjectedEraseFailureReachesTheRequestMask) {
  // The model's own shape: the part EC DE 00 15 10 (64 pages, 128 blocks).
  const uint8_t part[5] = {0xEC, 0xDE, 0x00, 0x15, 0x10};
  cardsim::Profile p = card(part, 2);
  p.set("fault.1", "nand_erase 3:1 1 fail");   // bank 0 pad 3, block 1
  p.set("fault.2", "nand_erase 13:1 1 fail");  // bank 1 pad 5, block 1
  Model m(p, 1);
  ASSERT_TRUE(m.ready());
  ASSERT_EQ(m.bringup(), 0);
  ASSERT_EQ(m.ch_.planes, 1u);

  struct ctx {
    Model *m;
    brellan_request *req;
    uint32_t lebmap[BRELLAN_LEBMAP_WORDS];
    std::atomic<int> failures{0};
  };
  brellan_request req{};
  req.addr = brellan_addr_make(1, 0);
  ctx x{&m, &req, {}, {}};
  for (uint32_t b = 0; b < 2; b++) {
    x.lebmap[BRELLAN_LEBMAP_VALID(b, 0)] = 0xFF;
    x.lebmap[BRELLAN_LEBMAP_DATA_PADS(b)] = 0x7F;
    x.lebmap[BRELLAN_LEBMAP_HEADER_PAD(b)] = 7;
  }
  // Pads 4-7 switched off: the model still erases them, and the failure
  // of pad 5 is dropped by the pad-mask filter.
  uint8_t off[BRELLAN_NAND_MASK_BYTES] = {};
  for (uint32_t pad = 4; pad < 8; pad++) brellan_mask_set(off, pad);
  brellan_set_pad_disable_mask(&m.ch_, off, nullptr);
  m.ch_.ops.lebmap = [](void *c, uint16_t) -> const uint32_t * { return static_cast<ctx *>(c)->lebmap; };
  m.ch_.ops.ctx = &x;
  m.ch_.ops.service = [](void *c) { brellan_service_completion_ring(&static_cast<ctx *>(c)->m->c_); };
  m.ch_.ops.bank_completed = [](void *c, uint32_t b) {
    return __atomic_load_n(&static_cast<ctx *>(c)->m->c_.bank_cmd_done[b], __ATOMIC_ACQUIRE);
  };
  m.c_.ops.ctx = &x;
  m.c_.ops.nand_failure = [](void *c, uint32_t, uint32_t, const uint8_t mask[BRELLAN_FAIL_MASK_LEN]) {
    ctx *k = static_cast<ctx *>(c);
    uint8_t copy[BRELLAN_NAND_MASK_BYTES];
    std::memcpy(copy, mask, sizeof copy);
    k->failures++;
    return brellan_request_nand_failure(&k->m->ch_, copy, k->req);
  };

  m.issue_erase(&req, 1);
  ASSERT_TRUE(m.wait_bank(0, req.cmd_last[0]));
  ASSERT_TRUE(m.wait_bank(1, req.cmd_last[1]));
  EXPECT_EQ(x.failures, 2);
  EXPECT_TRUE(req.flags & REQ_FAILED);
  EXPECT_EQ(req.status, -5);
  std::vector<uint32_t> bits;
  for (uint32_t i = 0; i < BRELLAN_NAND_MASK_BITS; i++)
    if (brellan_mask_test(req.fail_mask, i)) bits.push_back(i);
  EXPECT_EQ(bits, (std::vector<uint32_t>{3}));  // bank 1 pad 5 is switched off
  EXPECT_EQ(m.nand_->total_errors(), 0u) << m.nand_->first_error();
}

// A second bring-up (a channel restart) starts the issued sequences again
// at 0 while the card restarts its counts: a bank whose reset no longer
// completes must time out, not pass on the count of the first bring-up.
TEST_F(ModelBringup, RestartWaitsForTheNewResets) {
  Model m(card(kSlc, 3));
  ASSERT_TRUE(m.ready());
  ASSERT_EQ(m.bringup(), 0);
  EXPECT_EQ(m.ch_.banks, 2u);
  std::string error;
  ASSERT_NE(m.card_->faults().add("nand_bank 1 1+ drop", &error), 0) << error;
  ASSERT_EQ(m.bringup(), 0);
  EXPECT_EQ(m.ch_.banks, 1u) << "bank 1 timed out";
  EXPECT_EQ(m.nand_->bank_resets(0, 0), 2u);
}

// A card whose controller registers read through the indirect window:
// every read of bring-up (direct-mode lanes, DRP status, identity) goes
// through it, and a kind-2 card keeps bank read caching.
TEST_F(ModelBringup, IndirectCardComesUp) {
  for (uint32_t kind : {2u, 3u}) {
    SCOPED_TRACE(kind);
    cardsim::Profile p = card(kSlc, kind);
    p.indirect = true;
    Model m(p);
    ASSERT_TRUE(m.ready());
    ASSERT_EQ(m.bringup(), 0);
    EXPECT_EQ(std::memcmp(m.ch_.nand_id, kSlc, 5), 0);
    EXPECT_EQ(m.ch_.banks, 2u);
    EXPECT_EQ(m.ch_.fw_kind2_indirect, kind == 2);
    EXPECT_EQ(m.ch_.bank_read_caching, kind == 2);
    EXPECT_EQ(m.card_->unmodelled_reads(), 0u) << m.card_->unmodelled_read_report();
  }
}

// A die that fails its program on the model: the command-failure record
// carries the bank count of the failed trigger, which names the flush
// record whose page it was; the record takes the failing die.
TEST_F(ModelBringup, InjectedProgramFailureMarksItsFlushRecord) {
  const uint8_t part[5] = {0xEC, 0xDE, 0x00, 0x15, 0x10};
  cardsim::Profile p = card(part, 2);
  p.set("fault.1", "nand_program 3:64 1 fail");  // bank 0 pad 3, block 1 page 0
  Model m(p, 1);
  ASSERT_TRUE(m.ready());
  ASSERT_EQ(m.bringup(), 0);
  constexpr uint32_t kBytes = 7 * 2048;  // one page row of the 7 data pads

  struct ctx {
    Model *m;
    uint32_t lebmap[BRELLAN_LEBMAP_WORDS];
    std::atomic<int> failures{0}, handled{0};
  };
  ctx x{&m, {}, {}, {}};
  for (uint32_t b = 0; b < 2; b++) {
    x.lebmap[BRELLAN_LEBMAP_VALID(b, 0)] = 0xFF;
    x.lebmap[BRELLAN_LEBMAP_DATA_PADS(b)] = 0x7F;
    x.lebmap[BRELLAN_LEBMAP_HEADER_PAD(b)] = 7;
    x.lebmap[BRELLAN_LEBMAP_PLANE_BYTES(b, 0)] = kBytes;
  }
  m.ch_.ops.lebmap = [](void *c, uint16_t) -> const uint32_t * { return static_cast<ctx *>(c)->lebmap; };
  m.ch_.ops.ctx = &x;
  m.ch_.ops.service = [](void *c) { brellan_service_completion_ring(&static_cast<ctx *>(c)->m->c_); };
  m.ch_.ops.bank_completed = [](void *c, uint32_t b) {
    return __atomic_load_n(&static_cast<ctx *>(c)->m->c_.bank_cmd_done[b], __ATOMIC_ACQUIRE);
  };
  m.c_.ops.ctx = &x;
  m.c_.ops.nand_failure = [](void *c, uint32_t record, uint32_t first, const uint8_t mask[BRELLAN_FAIL_MASK_LEN]) {
    ctx *k = static_cast<ctx *>(c);
    uint8_t copy[BRELLAN_NAND_MASK_BYTES];
    std::memcpy(copy, mask, sizeof copy);
    k->failures++;
    const uint16_t eb = uint16_t((first & 0xFFFFu) - k->m->ch_.block_base);  // one plane: block = EB + base
    const int h = brellan_flush_record_failure(&k->m->ch_, eb, (record >> 8) & 0x3FFFFFu, copy);
    k->handled += h;
    return h;
  };

  brellan_request erase{};
  m.issue_erase(&erase, 1);
  ASSERT_TRUE(m.wait_bank(0, erase.cmd_last[0]));

  brellan_flush_record *rec = &m.e_.flush[0];
  norwyn_spin_lock_irqsave(&m.e_.flush_lock);
  m.e_.flush_done = m.e_.flush_open = 0;
  rec->eb = 1;
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) rec->charged[i] = 100;
  norwyn_spin_unlock_irqrestore(&m.e_.flush_lock);
  std::vector<uint8_t> data(kBytes);
  for (uint32_t i = 0; i < kBytes; i++) data[i] = uint8_t(i * 7 + 3);
  m.nand_->feed_write_buffer(0, data);
  norwyn_spin_lock(&m.e_.issue_lock);
  brellan_encode_flush_program(&m.ch_, rec, 1u | (0u << 16));
  // The trigger programs the staged page and counts on its bank.
  brellan_engine_cmd_write(&m.e_, 55, cardsim::Card::windows(0).ctrl + 0xD0C);
  m.e_.hw.cmd_seq[0] = (m.e_.hw.cmd_seq[0] + 1) & 0xFFFFFFu;
  const uint32_t trigger = m.e_.hw.cmd_seq[0];
  norwyn_spin_lock_irqsave(&m.e_.flush_lock);
  rec->cmd_seq = trigger;
  norwyn_spin_unlock_irqrestore(&m.e_.flush_lock);
  brellan_engine_doorbell(&m.e_);
  norwyn_spin_unlock(&m.e_.issue_lock);
  ASSERT_TRUE(m.wait_bank(0, trigger));
  norwyn_spin_lock_irqsave(&m.e_.flush_lock);
  const bool has_failures = rec->has_failures;
  uint8_t fail_mask[BRELLAN_NAND_MASK_BYTES];
  std::memcpy(fail_mask, rec->fail_mask, sizeof fail_mask);
  norwyn_spin_unlock_irqrestore(&m.e_.flush_lock);

  EXPECT_EQ(x.failures, 1);
  EXPECT_EQ(x.handled, 1);
  EXPECT_TRUE(has_failures);
  std::vector<uint32_t> bits;
  for (uint32_t i = 0; i < BRELLAN_NAND_MASK_BITS; i++)
    if (brellan_mask_test(fail_mask, i)) bits.push_back(i);
  EXPECT_EQ(bits, (std::vector<uint32_t>{3}));
  EXPECT_EQ(m.nand_->total_errors(), 0u) << m.nand_->first_error();
}

// A page programmed and read back through the encoders: the program's
// flush triple and the read's triple move the same row bytes over the
// data pads, and the read delivers what the program took.
TEST_F(ModelBringup, ProgramAndReadBackThroughTheEncoders) {
  const uint8_t part[5] = {0xEC, 0xDE, 0x00, 0x15, 0x10};
  Model m(card(part, 2), 1);
  ASSERT_TRUE(m.ready());
  ASSERT_EQ(m.bringup(), 0);
  constexpr uint32_t kBytes = 7 * 2048;
  static uint32_t lebmap[BRELLAN_LEBMAP_WORDS];
  std::memset(lebmap, 0, sizeof lebmap);
  for (uint32_t b = 0; b < 2; b++) {
    lebmap[BRELLAN_LEBMAP_VALID(b, 0)] = 0xFF;
    lebmap[BRELLAN_LEBMAP_DATA_PADS(b)] = 0x7F;
    lebmap[BRELLAN_LEBMAP_HEADER_PAD(b)] = 7;
    lebmap[BRELLAN_LEBMAP_PLANE_BYTES(b, 0)] = kBytes;
  }
  m.ch_.ops.lebmap = [](void *, uint16_t) -> const uint32_t * { return lebmap; };
  brellan_request r{};
  m.issue_erase(&r, 2);
  ASSERT_TRUE(m.wait_bank(0, r.cmd_last[0]));

  brellan_flush_record rec{};
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) rec.charged[i] = 100;
  std::vector<uint8_t> data(kBytes);
  for (uint32_t i = 0; i < kBytes; i++) data[i] = uint8_t(i * 13 + (i >> 9));
  m.nand_->feed_write_buffer(0, data);
  norwyn_spin_lock(&m.e_.issue_lock);
  brellan_encode_flush_program(&m.ch_, &rec, 2u);
  brellan_engine_cmd_write(&m.e_, 55, cardsim::Card::windows(0).ctrl + 0xD0C);
  m.e_.hw.cmd_seq[0] = (m.e_.hw.cmd_seq[0] + 1) & 0xFFFFFFu;
  const uint32_t programmed = m.e_.hw.cmd_seq[0];
  brellan_engine_doorbell(&m.e_);
  norwyn_spin_unlock(&m.e_.issue_lock);
  ASSERT_TRUE(m.wait_bank(0, programmed));

  brellan_request rd{};
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) rd.need[i] = 1000;
  rd.type = BRELLAN_REQ_READ;
  rd.flags = REQ_RETRY_PRESET;  // report the read: step 31 is "none"
  rd.retry_step[0] = 31;
  norwyn_spin_lock(&m.e_.issue_lock);
  brellan_encode_rw_command(&m.ch_, &rd, brellan_addr_make(2, 0), kBytes);
  brellan_encode_bank_sync(&m.ch_, &rd, 0);  // completes after the read
  brellan_engine_doorbell(&m.e_);
  norwyn_spin_unlock(&m.e_.issue_lock);
  ASSERT_TRUE(m.wait_bank(0, rd.cmd_last[0]));
  EXPECT_EQ(m.nand_->take_read_data(0), data);
  EXPECT_EQ(m.nand_->total_errors(), 0u) << m.nand_->first_error();
}

// A page row of two planes (an even and an odd block) programmed with one
// two-plane program and read back through the encoders in flavour 1: the
// two-plane array read delivers plane 0's bytes then plane 1's, and the
// plane transfers of a flush-mark read deliver the same from the page
// registers.
TEST_F(ModelBringup, TwoPlaneProgramAndReadBackThroughTheEncoders) {
  const uint8_t part[5] = {0xEC, 0xDE, 0x00, 0x15, 0x10};
  Model m(card(part, 2), 2);
  ASSERT_TRUE(m.ready());
  ASSERT_EQ(m.bringup(), 0);
  m.ch_.planes = 2;
  m.ch_.two_plane_mode = 1;
  m.ch_.fw_kind2_indirect = false;
  constexpr uint32_t kBytes = 7 * 2048;  // one plane's row of the 7 data pads
  static uint32_t lebmap[BRELLAN_LEBMAP_WORDS];
  std::memset(lebmap, 0, sizeof lebmap);
  for (uint32_t b = 0; b < 2; b++) {
    lebmap[BRELLAN_LEBMAP_VALID(b, 0)] = lebmap[BRELLAN_LEBMAP_VALID(b, 1)] = 0xFF;
    lebmap[BRELLAN_LEBMAP_DATA_PADS(b)] = 0x7F;
    lebmap[BRELLAN_LEBMAP_HEADER_PAD(b)] = 7;
    lebmap[BRELLAN_LEBMAP_PLANE_BYTES(b, 0)] = lebmap[BRELLAN_LEBMAP_PLANE_BYTES(b, 1)] = kBytes;
  }
  m.ch_.ops.lebmap = [](void *, uint16_t) -> const uint32_t * { return lebmap; };
  brellan_request er{};
  m.issue_erase(&er, 2);
  ASSERT_TRUE(m.wait_bank(0, er.cmd_last[0]));

  brellan_flush_record rec{};
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) rec.charged[i] = 100;
  std::vector<uint8_t> data(2 * kBytes);
  for (uint32_t i = 0; i < 2 * kBytes; i++) data[i] = uint8_t(i * 29 + (i >> 10));
  m.nand_->feed_write_buffer(0, data);
  norwyn_spin_lock(&m.e_.issue_lock);
  brellan_encode_flush_program(&m.ch_, &rec, 2u);
  brellan_engine_cmd_write(&m.e_, 55, cardsim::Card::windows(0).ctrl + 0xD0C);
  m.e_.hw.cmd_seq[0] = (m.e_.hw.cmd_seq[0] + 1) & 0xFFFFFFu;
  const uint32_t programmed = m.e_.hw.cmd_seq[0];
  brellan_engine_doorbell(&m.e_);
  norwyn_spin_unlock(&m.e_.issue_lock);
  ASSERT_TRUE(m.wait_bank(0, programmed));

  for (uint64_t flags : {uint64_t(0), uint64_t(REQ_FLUSH_MARK)}) {
    SCOPED_TRACE(flags ? "plane transfers" : "two-plane array read");
    brellan_request rd{};
    for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) rd.need[i] = 1000;
    rd.type = BRELLAN_REQ_READ;
    rd.flags = REQ_RETRY_PRESET | flags;  // report the read: step 31 is "none"
    rd.retry_step[0] = 31;
    norwyn_spin_lock(&m.e_.issue_lock);
    brellan_encode_rw_command(&m.ch_, &rd, brellan_addr_make(2, 0), 2 * kBytes);
    brellan_encode_bank_sync(&m.ch_, &rd, 0);
    brellan_engine_doorbell(&m.e_);
    norwyn_spin_unlock(&m.e_.issue_lock);
    ASSERT_TRUE(m.wait_bank(0, rd.cmd_last[0]));
    EXPECT_EQ(m.nand_->take_read_data(0), data);
  }
  EXPECT_EQ(m.nand_->total_errors(), 0u) << m.nand_->first_error();
}

}  // namespace
