// The low-level user request from the caller's header to the media and
// back: the control plane's handler over a device whose card service runs
// the engine's request (brellan_sync_ll_request) on a NAND array kept in
// the test (tests/mel/nand_pipe.h). Erase, program and read round-trip
// data; every type that changes the media or the append point is refused
// with -EBUSY while a storage device owns the channel and reads still
// run; the header's refusals as one table, none of which reaches the
// media; a busy pipeline buffer falls back to the heap; a failed read
// hands back its failure mask and per-chip status.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "../mel/nand_pipe.h"
#include "abi/control/ll_request.h"
#include "kernel/brellan/card/brellan_pipeline_state.h"
#include "kernel/brellan/engine/brellan_sync_ll.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ll_request.h"

namespace {

// Takes a request along its whole path: the caller's header goes to norwyn_do_ll_request, which
// calls the card table's ll_request, which runs the engine inherited from NandPipe. The counters
// erases, programs and issues then tell how far a request got.
class LlRequest : public NandPipe {
 public:
  void SetUp() override {
    NandPipe::SetUp();
    self_ = this;
    // The device lives in a zeroed byte buffer owned by the fixture. The buffer must not be
    // resized after this, since dev and pl point into it.
    dev_mem_.assign(sizeof(norwyn_nand_device), 0);
    dev = reinterpret_cast<norwyn_nand_device *>(dev_mem_.data());
    norwyn_nand_device_setup(dev, 7);
    pl = &dev->pipeline;
    pl->geom.eb_count = kEbs;
    pl->geom.block_pages = kPages;
    pl->geom.page_size = kPageBytes;
    // Banks, planes and pads multiply to 4 x 2 x 3 = 24 chips, the bound on per-chip status that
    // the failed read test relies on.
    pl->geom.banks = 4;
    pl->geom.planes = 2;
    pl->geom.total_pads = 3;
    pl->geom.data_unit_size = 512;
    // The packet case sends 1000 bytes, which is no multiple of 520 and so must be refused.
    pl->reqs.geo.packet_stride = 520;
    ASSERT_EQ(brellan_pipeline_init_state(pl), 0);
    // The service has no capture and gets only a pipeline, so it finds the engine through self_,
    // which SetUp sets first.
    ops_.ll_request = [](brellan_pipeline *, brellan_ll_call *call) {
      return brellan_sync_ll_request(&self_->e_, call);
    };
    dev->card = &ops_;
  }
  // Undoes SetUp in reverse: the pipeline lies inside the device, so its state is freed before the
  // device is torn down, and the engine below goes last.
  void TearDown() override {
    brellan_pipeline_free_state(pl);
    norwyn_nand_device_teardown(dev);
    NandPipe::TearDown();
  }

  // The caller's memory: the header, then `data` bytes.
  struct User {
    std::vector<uint8_t> mem;
    // Header and data share one buffer, as the handler takes a single pointer. Both addresses are
    // worked out on each call, so a copied User never points into another one's bytes.
    norwyn_user_ll_request *h() { return reinterpret_cast<norwyn_user_ll_request *>(mem.data()); }
    uint8_t *data() { return mem.data() + NORWYN_LL_DATA_OFFSET; }
  };
  // Builds a well-formed request; fields not set here, such as channel and options, stay 0. The
  // data area is exactly `length` bytes, so a test that changes the header's length must keep the
  // buffer in mind.
  static User Request(uint32_t type, uint32_t kind, uint16_t eb, uint32_t offset, uint32_t length) {
    User u;
    u.mem.assign(NORWYN_LL_DATA_OFFSET + length, 0);
    norwyn_user_ll_request *h = u.h();
    h->type = type;
    h->order_class = 3;
    h->data_kind = kind;
    h->parameter = 0xFFFFFFFFu;
    h->media_eb = eb;
    h->media_offset = offset;
    h->length = length;
    return u;
  }
  int Run(User &u) { return norwyn_do_ll_request(dev, u.mem.data()); }

  static inline LlRequest *self_ = nullptr;
  std::vector<uint8_t> dev_mem_;
  norwyn_nand_device *dev = nullptr;
  brellan_pipeline *pl = nullptr;
  qor_card_ops ops_ = {};
};

TEST_F(LlRequest, EraseProgramAndReadRoundTripDataOnTheMedia) {
  // Zeros differ from the erased value 0xFF, so the check after the erase can't pass by itself.
  std::memset(Page(3, 0), 0x00, kPageBytes);  // old contents
  User erase = Request(BRELLAN_REQ_ERASE, BRELLAN_DATA_RAW, 3, 0, 0);
  ASSERT_EQ(Run(erase), 0);
  EXPECT_EQ(Page(3, 0)[0], 0xFF);

  // The offset is in bytes within the EB: one page in, two pages long, so the data starts at page
  // 1 and page 0 stays erased.
  User prog = Request(BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, 3, kPageBytes, 2 * kPageBytes);
  for (uint32_t i = 0; i < 2 * kPageBytes; i++) prog.data()[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(Run(prog), 0);
  EXPECT_EQ(0, std::memcmp(Page(3, 1), prog.data(), 2 * kPageBytes));

  User read = Request(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, 3, kPageBytes, 2 * kPageBytes);
  ASSERT_EQ(Run(read), 0);
  EXPECT_EQ(0, std::memcmp(read.data(), prog.data(), 2 * kPageBytes));
  // The same page again without an erase: the media refuses.
  User again = Request(BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, 3, kPageBytes, kPageBytes);
  EXPECT_EQ(Run(again), -EIO);
  // Checked after the failed program, so the error path too must give back the channel lock and
  // the pipeline buffer.
  EXPECT_EQ(pl->channel_lock_count, 0u);
  EXPECT_EQ(pl->flags & (1u << BRELLAN_PF_LL_BUFFER_BUSY_BIT), 0u);
}

// Runs each request type under each kind of owner. A refused one must issue nothing, while a read
// or a barrier must issue exactly one request.
TEST_F(LlRequest, MediaChangesAreRefusedWhileAStorageDeviceOwnsTheChannel) {
  struct Case {
    uint32_t type;
    uint32_t kind;
    uint32_t length;
    int want;
  } cases[] = {
      {BRELLAN_REQ_ERASE, BRELLAN_DATA_RAW, 0, -EBUSY},
      {BRELLAN_REQ_APPEND, BRELLAN_DATA_RAW, kPageBytes, -EBUSY},
      {BRELLAN_REQ_SET_APPEND_POINT, BRELLAN_DATA_RAW, 0, -EBUSY},
      {BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, kPageBytes, -EBUSY},
      {BRELLAN_REQ_ADVANCE_APPEND_POINT, BRELLAN_DATA_RAW, 0, -EBUSY},
      {BRELLAN_REQ_CLOSE_APPEND_POINT, BRELLAN_DATA_RAW, 0, -EBUSY},
      {BRELLAN_REQ_READ, BRELLAN_DATA_RAW, kPageBytes, 0},
      {BRELLAN_REQ_BARRIER, BRELLAN_DATA_RAW, 0, 0},
  };
  int owner = 0;
  // Each owner sets one field of the pipeline and no other, so each of the three must be enough
  // for the refusal on its own.
  struct Owner {
    const char *name;
    void (*set)(brellan_pipeline *, void *);
  } owners[] = {
      {"storage device", [](brellan_pipeline *p, void *o) { p->device = static_cast<qor_device *>(o); }},
      {"data log", [](brellan_pipeline *p, void *o) { p->log = o; }},
      {"format client", [](brellan_pipeline *p, void *) { p->client_kind = 2; }},
  };
  for (const Owner &o : owners) {
    SCOPED_TRACE(o.name);
    o.set(pl, &owner);
    for (const Case &c : cases) {
      SCOPED_TRACE(brellan_request_type_name(int32_t(c.type)));
      // The counters run on through the whole test, so each case compares with its own starting
      // values.
      const uint32_t erases_before = erases, programs_before = programs, issues_before = issues;
      User u = Request(c.type, c.kind, 5, 0, c.length);
      EXPECT_EQ(Run(u), c.want);
      if (c.want == -EBUSY) {
        EXPECT_EQ(issues, issues_before);
      } else {
        EXPECT_EQ(issues, issues_before + 1);
      }
      // Holds for the requests that run as well: neither a read nor a barrier may erase or
      // program.
      EXPECT_EQ(erases, erases_before);
      EXPECT_EQ(programs, programs_before);
      EXPECT_EQ(pl->channel_lock_count, 0u);
    }
    // Clears all three fields, or the previous owner would still cause the refusals and hide a
    // failure of the next one.
    pl->device = nullptr;
    pl->log = nullptr;
    pl->client_kind = 0;
  }
  // With the channel free again the erase runs.
  User u = Request(BRELLAN_REQ_ERASE, BRELLAN_DATA_RAW, 5, 0, 0);
  EXPECT_EQ(Run(u), 0);
  // One erase in the whole test, the one just run: the three refused before it never reached the
  // media.
  EXPECT_EQ(erases, 1u);
}

TEST_F(LlRequest, HeadersThatCanNeverBeValidAreRefusedBeforeTheMedia) {
  // The size of an EB in bytes, for the range cases: a read of two pages starting one page before
  // this end runs one page over, and an append point one byte past it is refused even with length
  // 0.
  const uint32_t eb_bytes = kPages * kPageBytes;
  struct Case {
    const char *name;
    uint32_t channel, type, kind;
    uint16_t eb;
    uint32_t offset, length;
    // NULL where the case checks the result alone.
    const char *message;  // or NULL
  } cases[] = {
      {"channel beyond the count", 1, BRELLAN_REQ_READ, BRELLAN_DATA_RAW, 0, 0, kPageBytes, "Channel number 1 too high (max 1)"},
      {"type 10", 0, 10, BRELLAN_DATA_RAW, 0, 0, 0, "Invalid request type 10"},
      {"data kind 0", 0, BRELLAN_REQ_READ, 0, 0, 0, kPageBytes, "Invalid request op 0"},
      {"data kind 7", 0, BRELLAN_REQ_READ, 7, 0, 0, kPageBytes, "Invalid request op 7"},
      {"length above the cap", 0, BRELLAN_REQ_READ, BRELLAN_DATA_RAW, 0, 0, NORWYN_LL_MAX_LENGTH + 1, "Invalid request length"},
      {"erase of the EB count", 0, BRELLAN_REQ_ERASE, BRELLAN_DATA_RAW, kEbs, 0, 0, "Invalid erase block"},
      {"read of the EB count", 0, BRELLAN_REQ_READ, BRELLAN_DATA_RAW, kEbs, 0, kPageBytes, "Invalid erase block"},
      {"program of the EB count", 0, BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, kEbs, 0, kPageBytes, "Invalid erase block"},
      {"set append point to the EB count", 0, BRELLAN_REQ_SET_APPEND_POINT, BRELLAN_DATA_RAW, kEbs, 0, 0, "Invalid erase block"},
      {"masked read of EB 65535", 0, BRELLAN_REQ_MASKED_READ, BRELLAN_DATA_RAW, 0xFFFF, 0, kPageBytes, "Invalid erase block"},
      {"read past the end of the EB", 0, BRELLAN_REQ_READ, BRELLAN_DATA_RAW, 2, eb_bytes - kPageBytes, 2 * kPageBytes, nullptr},
      {"program past the end of the EB", 0, BRELLAN_REQ_PAGE_PROGRAM, BRELLAN_DATA_RAW, 2, eb_bytes, kPageBytes, nullptr},
      {"append point past the end of the EB", 0, BRELLAN_REQ_SET_APPEND_POINT, BRELLAN_DATA_RAW, 2, eb_bytes + 1, 0, nullptr},
      {"erase with an offset", 0, BRELLAN_REQ_ERASE, BRELLAN_DATA_RAW, 2, 4096, 0, nullptr},
      {"packets not a multiple of their size", 0, BRELLAN_REQ_APPEND, BRELLAN_DATA_PACKETS, 0, 0, 1000,
       "Invalid request size: not multiple of packet size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    // For the length above the cap no data area is allocated and just the header claims it, so the
    // refusal has to come before any data is copied.
    User u = Request(c.type, c.kind, c.eb, c.offset, c.length > NORWYN_LL_MAX_LENGTH ? 0 : c.length);
    u.h()->channel = c.channel;
    // Puts back the length that Request may have been given as 0.
    u.h()->length = c.length;
    const uint32_t issues_before = issues;
    EXPECT_EQ(Run(u), -EINVAL);
    EXPECT_EQ(issues, issues_before);
    // The message tells that the intended check refused the request, since all cases return the
    // same -EINVAL.
    if (c.message) { EXPECT_EQ(LogCount(c.message), 1u); }
  }
  EXPECT_EQ(pl->channel_lock_count, 0u);
  brellan_pool_stats st;
  brellan_pool_get_stats(&e_, &st);
  // All engine requests are back in the pool, so no refusal kept one.
  EXPECT_EQ(st.requests_free, st.requests_total);
}

TEST_F(LlRequest, BusyPipelineBufferFallsBackToTheHeap) {
  std::memset(Page(4, 0), 0x3C, kPageBytes);
  // Acts as another request that holds the pipeline buffer. The bit shares its word with other
  // flags, hence the atomic OR.
  __atomic_fetch_or(&pl->flags, 1u << BRELLAN_PF_LL_BUFFER_BUSY_BIT, __ATOMIC_SEQ_CST);
  User read = Request(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, 4, 0, kPageBytes);
  ASSERT_EQ(Run(read), 0);
  EXPECT_EQ(read.data()[0], 0x3C);
  // First and last byte together show that the whole page came through the heap buffer.
  EXPECT_EQ(read.data()[kPageBytes - 1], 0x3C);
  // The other holder still owns the pipeline buffer.
  EXPECT_NE(pl->flags & (1u << BRELLAN_PF_LL_BUFFER_BUSY_BIT), 0u);
  // Clears this one bit and leaves the others in the word alone.
  __atomic_fetch_and(&pl->flags, ~(1u << BRELLAN_PF_LL_BUFFER_BUSY_BIT), __ATOMIC_SEQ_CST);
}

TEST_F(LlRequest, FailedReadHandsBackItsFailureMaskAndChipStatus) {
  // Reads of EB 6 now fail with -1024 and blame chip 13.
  FailReads(6, -1024, 13);
  User read = Request(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, 6, 0, kPageBytes);
  read.h()->options = NORWYN_LL_OPT_CHIP_STATUS;
  EXPECT_EQ(Run(read), -1024);
  // Eight chips share a mask element: 13 = 8 x 1 + 5, so chip 13 is bit 5 of element 1.
  EXPECT_EQ(read.h()->failure_mask[1], 1u << 5);
  EXPECT_EQ(read.h()->chip_status_a[13], 7u);
  EXPECT_EQ(read.h()->chip_status_b[13], 3u);
  // The option asked for per-chip status: the request carried it.
  ASSERT_FALSE(read_flags.empty());
  EXPECT_TRUE(read_flags.back() & REQ_SCAN);
  // Chips beyond banks x planes x pads (24 here) are not copied.
  FailReads(6, -1024, 30);
  User beyond = Request(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, 6, 0, kPageBytes);
  beyond.h()->options = NORWYN_LL_OPT_CHIP_STATUS;
  EXPECT_EQ(Run(beyond), -1024);
  // Chip 30 lies above the 24, so its status keeps the 0 that Request put there, although the read
  // itself still fails with -1024.
  EXPECT_EQ(beyond.h()->chip_status_a[30], 0u);
}

TEST_F(LlRequest, UnreadableHeaderOrDataIsEFAULT) {
  // A page mapped without access makes the copy of the header fail in a predictable way, which an
  // arbitrary bad address would not.
  void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  EXPECT_EQ(norwyn_do_ll_request(dev, none), -EFAULT);
  // A program whose data lies on an inaccessible page: nothing reaches the media.
  const size_t len = 2 * 4096 + 4096;
  auto *base = static_cast<uint8_t *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // The first page stays readable and holds the header, so the header copy succeeds and the
  // -EFAULT comes from the data behind it.
  ASSERT_EQ(mprotect(base + 4096, 2 * 4096, PROT_NONE), 0);
  auto *h = reinterpret_cast<norwyn_user_ll_request *>(base);
  std::memset(h, 0, sizeof *h);
  h->type = BRELLAN_REQ_PAGE_PROGRAM;
  h->data_kind = BRELLAN_DATA_RAW;
  h->order_class = 3;
  h->parameter = 0xFFFFFFFFu;
  h->media_eb = 2;
  h->length = kPageBytes;
  const uint32_t issues_before = issues;
  EXPECT_EQ(norwyn_do_ll_request(dev, base), -EFAULT);
  EXPECT_EQ(issues, issues_before);
  // The failed data copy must not leave the channel locked, or later media changes would be
  // blocked.
  EXPECT_EQ(pl->channel_lock_count, 0u);
  munmap(base, len);
  munmap(none, 4096);
}

}  // namespace
