// Dispatcher: the lock-mode and minimal-mode filters over every code, the
// fixed answers, and the identity, version, configuration, information,
// device-lock and state handlers on a test double of a nand device.
#include <linux/ioctl.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "kernel/brellan/board/brellan_identity.h"
#include "kernel/brellan/board/brellan_mid.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/miscdev.h"

namespace {

// The values follow the order of the driver table's lock_mode, against which they are compared as
// integers: N is refused under a lock, L passes, O passes if the request names the lock owner.
enum lock_col { N, L, O };
// Compared as an integer with the table's minimal_mode: _ is refused in minimal mode, M passes.
enum min_col { _, M };
// Must be neither 0, which stands for a code with a handler, nor a negative value, which stands
// for a literal answer.
constexpr int UNH = 1;  // logged "Unhandled ioctl", -ENOTTY

struct expected_code {
  uint32_t code;
  const char *name;
  lock_col lock;
  min_col minimal;
  int fixed;  // answer of a code without a handler, 0 when it has one
};

// The protocol's filters and fixed answers as tools know them, by code:
// the codes that pass lock mode, the register codes that pass it for the
// lock owner only, the codes that pass minimal mode, and the answers of the
// codes without a handler (UNH: logged "Unhandled ioctl", -ENOTTY). Every
// other code is refused in both modes and has a handler.
const std::set<uint32_t> lock_passes = {
    NORWYN_IOCTL_GET_CHANNEL_COUNT, NORWYN_IOCTL_GET_PCI_INFO, NORWYN_IOCTL_GET_STATE,
    NORWYN_IOCTL_GET_VERSION_STRING, NORWYN_IOCTL_GET_API_VERSION, NORWYN_IOCTL_GET_DEVICE_INFO,
    NORWYN_IOCTL_GET_LEB_COUNTS, NORWYN_IOCTL_GET_DEVICE_TYPE, NORWYN_IOCTL_GET_FW_VERSIONS,
    NORWYN_IOCTL_MID_QUERY, NORWYN_IOCTL_GET_DRIVER_INFO, NORWYN_IOCTL_LOCK,
    NORWYN_IOCTL_GET_BOARD_INFO, NORWYN_IOCTL_NR60, NORWYN_IOCTL_GET_PCIE_LINK,
    NORWYN_IOCTL_GET_PCIE_ERRORS, NORWYN_IOCTL_INFO_NODE, NORWYN_IOCTL_GET_FORMAT_CAPACITY,
    NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS,
};
// The owner is taken from the word at byte 28 of the request record, not from the calling process.
const std::set<uint32_t> lock_owner_passes = {
    NORWYN_IOCTL_CSR_READ, NORWYN_IOCTL_CSR_WRITE,
};
const std::set<uint32_t> minimal_passes = {
    NORWYN_IOCTL_GET_CHANNEL_COUNT, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, NORWYN_IOCTL_GET_PCI_INFO,
    NORWYN_IOCTL_BEACON, NORWYN_IOCTL_GET_SENSOR_TABLE, NORWYN_IOCTL_GET_STATE,
    NORWYN_IOCTL_GET_VERSION_STRING, NORWYN_IOCTL_GET_API_VERSION, NORWYN_IOCTL_GET_SENSORS,
    NORWYN_IOCTL_GET_DEVICE_INFO, NORWYN_IOCTL_GET_NAND_ID, NORWYN_IOCTL_GET_PCI_RESOURCE,
    NORWYN_IOCTL_GET_DEVICE_TYPE, NORWYN_IOCTL_GET_FW_VERSIONS, NORWYN_IOCTL_MID_QUERY,
    NORWYN_IOCTL_GET_LED_STATE, NORWYN_IOCTL_PCI_CONFIG_READ, NORWYN_IOCTL_PCI_CONFIG_WRITE,
    NORWYN_IOCTL_CSR_READ, NORWYN_IOCTL_CSR_WRITE, NORWYN_IOCTL_GET_DRIVER_INFO, NORWYN_IOCTL_LOCK,
    NORWYN_IOCTL_CONFIG_ENUM_SIZE, NORWYN_IOCTL_CONFIG_GET, NORWYN_IOCTL_CONFIG_SET,
    NORWYN_IOCTL_CONFIG_ENUMERATE, NORWYN_IOCTL_GET_BOARD_INFO, NORWYN_IOCTL_NR60,
    NORWYN_IOCTL_GET_PCIE_LINK, NORWYN_IOCTL_GET_PCIE_ERRORS, NORWYN_IOCTL_INFO_NODE,
    NORWYN_IOCTL_GET_FORMAT_CAPACITY, NORWYN_IOCTL_GET_SMP_VERSIONS,
    NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS, NORWYN_IOCTL_W_FB, NORWYN_IOCTL_W_FC,
};
// Codes with a fixed answer still go through the filters first. W_FB, for example, passes minimal
// mode and gets its unhandled answer there, but is refused in lock mode, as it is not in
// lock_passes.
const std::map<uint32_t, int> fixed_answers = {
    {NORWYN_IOCTL_NR09, -ENOTTY},
    {NORWYN_IOCTL_NR13, -ENOTTY},
    {NORWYN_IOCTL_NR60, -EINVAL},
    {NORWYN_IOCTL_NR6A, -1},
    {NORWYN_IOCTL_NR70, UNH},
    {NORWYN_IOCTL_NR87, -ENOTTY},
    {NORWYN_IOCTL_NR8A, -EINVAL},
    {NORWYN_IOCTL_NR8C, -EINVAL},
    {NORWYN_IOCTL_NR8E, -EINVAL},
    {NORWYN_IOCTL_NR8F, -ENOTTY},
    {NORWYN_IOCTL_NR94, -EINVAL},
    {NORWYN_IOCTL_W_FB, UNH},
    {NORWYN_IOCTL_W_FC, UNH},
};

// Every code the driver serves, with what the protocol expects of it.
const std::vector<expected_code> &expected() {
  // Built once, on the first call. Codes and names come from the driver's own table and the
  // expectations from the sets above, so entry i matches table entry i. A code in none of the sets
  // is expected to be refused in both modes and to have a handler.
  static const std::vector<expected_code> list = [] {
    std::vector<expected_code> v;
    uint32_t count = 0;
    const norwyn_ioctl_code *t = norwyn_ioctl_table(&count);
    for (uint32_t i = 0; i < count; ++i) {
      expected_code e = {t[i].code, t[i].name, N, _, 0};
      if (lock_passes.count(e.code)) e.lock = L;
      // Runs after the lock_passes check, so a code listed in both sets would count as owner-only.
      if (lock_owner_passes.count(e.code)) e.lock = O;
      if (minimal_passes.count(e.code)) e.minimal = M;
      auto f = fixed_answers.find(e.code);
      if (f != fixed_answers.end()) e.fixed = f->second;
      v.push_back(e);
    }
    return v;
  }();
  return list;
}

// Adds one registered card to the environment. The ioctl helpers are public because the callbacks
// passed to platform_run_as_caller reach them through a DispatchTest pointer, which protected
// access would not allow from a derived test class.
class DispatchTest : public ControlEnv {
 protected:
  void SetUp() override {
    ControlEnv::SetUp();
    card_ = add_card(0);
    dev_ = &card_->dev;
    pl_ = &dev_->pipeline;
  }

 public:
  int ioctl(uint32_t code, void *arg) { return norwyn_control_ioctl(dev_, code, arg); }
  // Lets a test pass any record by its own type. A literal nullptr cannot deduce T and goes to the
  // overload above.
  template <typename T>
  int ioctl(uint32_t code, T *rec) {
    return norwyn_control_ioctl(dev_, code, static_cast<void *>(rec));
  }

 protected:
  // Writes the lock fields directly instead of sending NORWYN_IOCTL_LOCK, so a test can choose any
  // owner without acting as that process.
  void set_lock(uint32_t owner) {
    pl_->lock_count = 1;
    pl_->lock_owner = owner;
  }
  void clear_lock() {
    pl_->lock_count = 0;
    pl_->lock_owner = NORWYN_LOCK_NO_OWNER;
  }

  // These three refer to one object: dev_ and pl_ point inside card_, which ControlEnv owns and
  // deletes in TearDown.
  fake_card *card_ = nullptr;
  norwyn_nand_device *dev_ = nullptr;
  brellan_pipeline *pl_ = nullptr;
};

// Lower case without padding, because the result is searched for in log messages: 0x8a gives
// "0x8a". The longest result, "0x" with eight digits and the terminator, takes 11 of the 16 bytes.
std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// A plain TEST, since the table can be read without a device.
TEST(DispatchTable, MatchesTheProtocolCodeForCode) {
  uint32_t count = 0;
  const norwyn_ioctl_code *t = norwyn_ioctl_table(&count);
  // Adding or removing a code in the driver has to change this number too. expected() is built
  // from the same table, so its size alone would not reveal a lost code.
  ASSERT_EQ(count, 121u);
  ASSERT_EQ(expected().size(), 121u);
  std::set<uint32_t> seen;
  std::set<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    const expected_code &e = expected()[i];
    // insert() reports false in second for a value already present, so a repeated code or name
    // fails here.
    EXPECT_TRUE(seen.insert(t[i].code).second) << t[i].name;
    EXPECT_TRUE(names.insert(t[i].name).second) << t[i].name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(std::string(t[i].name).rfind("NORWYN_IOCTL_", 0), 0u) << t[i].name;
    EXPECT_EQ(int(t[i].lock_mode), int(e.lock)) << e.name;
    EXPECT_EQ(int(t[i].minimal_mode), int(e.minimal)) << e.name;
    // An entry has either a handler or a fixed answer: a null handler must go with a nonzero
    // expectation, and the reverse.
    EXPECT_EQ(t[i].handler == nullptr, e.fixed != 0) << e.name;
    if (t[i].handler == nullptr && e.fixed != UNH) {
      EXPECT_EQ(t[i].fixed_answer, e.fixed) << e.name;
    }
    if (e.fixed == UNH) {
      // For these the table stores 0, and the dispatcher itself logs the code and answers -ENOTTY,
      // as the filter test checks.
      EXPECT_EQ(t[i].fixed_answer, 0) << e.name;
    }
    // The standard encoding: type 'h' except the two 'w' codes.
    uint32_t dir = NORWYN_IOC_DIR(e.code);
    // Bit 0 of the direction means write and bit 1 means read. Building the code again from its
    // parts with the system's _IOC macro must give the same number, which shows that direction,
    // type, number and size sit where the standard puts them.
    unsigned std_dir = (dir & 1 ? _IOC_WRITE : 0) | (dir & 2 ? _IOC_READ : 0);
    EXPECT_EQ(uint32_t(_IOC(std_dir, NORWYN_IOC_TYPE(e.code), NORWYN_IOC_NR(e.code),
                            NORWYN_IOC_SIZE(e.code))),
              e.code)
        << e.name;
    EXPECT_TRUE(NORWYN_IOC_TYPE(e.code) == 'h' || NORWYN_IOC_TYPE(e.code) == 'w') << e.name;
  }
  // Every code the protocol names for a filter or a fixed answer is served.
  for (const std::set<uint32_t> *s : {&lock_passes, &lock_owner_passes, &minimal_passes}) {
    // expected() starts from the table and would silently ignore a listed code that the table
    // lacks, so the sets are checked in this direction as well.
    for (uint32_t code : *s) EXPECT_TRUE(seen.count(code)) << hex(code);
  }
  for (const auto &f : fixed_answers) EXPECT_TRUE(seen.count(f.first)) << hex(f.first);
  // The table names each code as its constant does.
  for (uint32_t i = 0; i < count; ++i) {
    // Prefix and uniqueness checks would miss two names that had been swapped, so three codes are
    // compared with their full names.
    if (t[i].code == NORWYN_IOCTL_GET_API_VERSION) {
      EXPECT_STREQ(t[i].name, "NORWYN_IOCTL_GET_API_VERSION");
    }
    if (t[i].code == NORWYN_IOCTL_CSR_WRITE) {
      EXPECT_STREQ(t[i].name, "NORWYN_IOCTL_CSR_WRITE");
    }
    if (t[i].code == NORWYN_IOCTL_W_FC) {
      EXPECT_STREQ(t[i].name, "NORWYN_IOCTL_W_FC");
    }
  }
}

// Every code, in lock mode, in minimal mode and in both: refused codes
// answer -EINVAL with the mode's message and never reach their handler;
// the others are not refused.
TEST_F(DispatchTest, LockAndMinimalFiltersForEveryCode) {
  // The size field of a Linux ioctl code has at most 14 bits, so no record can state more than
  // 16383 bytes and each one fits in this buffer.
  static std::vector<uint8_t> buf(64 * 1024);
  struct mode {
    bool locked, minimal;
  } const modes[] = {{true, false}, {false, true}, {true, true}};
  for (const mode &m : modes) {
    // For each code the expected outcome is worked out from its two filter columns, then compared
    // with the return value and with the messages logged since reset_log().
    for (const expected_code &e : expected()) {
      for (int owner_word_matches = 0; owner_word_matches < 2; ++owner_word_matches) {
        // The owner word matters to the owner-only codes alone, so the others run just once, with
        // the word that does not match.
        if (e.lock != O && owner_word_matches) continue;
        // Accepted codes run their real handlers, which may write an answer into the buffer.
        // Clearing it keeps one answer from becoming part of the next request.
        std::fill(buf.begin(), buf.end(), 0);
        // Lock and flags are set afresh for each call, because a handler that ran in the previous
        // round may have changed them.
        clear_lock();
        if (m.locked) set_lock(4242);
        // 4242 is the owner that set_lock recorded, 77 is some other process.
        uint32_t owner = owner_word_matches ? 4242 : 77;
        memcpy(&buf[28], &owner, 4);  // register record's owner word
        dev_->flags = m.minimal ? NORWYN_DEVICE_FLAG_MINIMAL : 0;
        reset_log();
        // Compared after a refusal to show that no identity read took place. The count says
        // something only about codes whose handler reads the PROM.
        const int mid_reads = card_->mid_reads;
        int rc = ioctl(e.code, buf.data());

        // For CSR_READ under the lock, owner word 4242 gives true and 77 gives false.
        // GET_VERSION_STRING passes with either state of the lock, and GET_SENSORS fails whenever
        // the lock is set.
        bool lock_pass = !m.locked || e.lock == L || (e.lock == O && owner_word_matches);
        bool min_pass = !m.minimal || e.minimal == M;
        std::string what = e.name + std::string(m.locked ? " locked" : "") +
                           (m.minimal ? " minimal" : "") + (owner_word_matches ? " owner" : "");
        std::string lock_msg = "IOCTL " + hex(e.code) + " unsupported in lock mode";
        std::string min_msg = "IOCTL " + hex(e.code) + " unsupported in minimal mode";
        // The lock filter comes first. With both modes on, a code refused by both, such as TRIM,
        // must log the lock message once and the minimal message not at all.
        if (!lock_pass) {
          EXPECT_EQ(rc, -EINVAL) << what;
          EXPECT_EQ(log_count(lock_msg.c_str()), 1u) << what;
          EXPECT_EQ(log_count(min_msg.c_str()), 0u) << what;
        } else if (!min_pass) {
          // With both modes on, this branch is left to codes that pass the lock but not minimal
          // mode, such as GET_LEB_COUNTS.
          EXPECT_EQ(rc, -EINVAL) << what;
          EXPECT_EQ(log_count(min_msg.c_str()), 1u) << what;
        } else {
          // A handler given a zeroed record may well answer -EINVAL itself, so acceptance is
          // judged by the absence of a refusal message. The return value is compared only for
          // codes with a fixed answer.
          EXPECT_EQ(log_count("unsupported in"), 0u) << what;
          if (e.fixed == UNH) {
            EXPECT_EQ(rc, -ENOTTY) << what;
          } else if (e.fixed != 0) {
            EXPECT_EQ(rc, e.fixed) << what;
          }
        }
        if (!lock_pass || !min_pass) {
          EXPECT_EQ(card_->mid_reads, mid_reads) << what;
        }
      }
    }
  }
  clear_lock();
  dev_->flags = 0;
}

TEST_F(DispatchTest, FixedAnswersAndUnknownCodes) {
  uint8_t buf[64] = {};
  // The two altered encodings in this list show that a code is matched as a whole: a known number
  // with another size or direction counts as unknown.
  struct {
    uint32_t code;
    int rc;
    bool logged;
  } const cases[] = {
      {NORWYN_IOCTL_NR09, -ENOTTY, false},
      {NORWYN_IOCTL_NR13, -ENOTTY, false},
      {NORWYN_IOCTL_NR60, -EINVAL, false},
      {NORWYN_IOCTL_NR6A, -1, false},
      {NORWYN_IOCTL_NR8A, -EINVAL, false},
      {NORWYN_IOCTL_NR8F, -ENOTTY, false},
      {NORWYN_IOCTL_NR70, -ENOTTY, true},
      {NORWYN_IOCTL_W_FB, -ENOTTY, true},
      {NORWYN_IOCTL_W_FC, -ENOTTY, true},
      {NORWYN_IOR(0x8a, 4), -ENOTTY, true},  // the right number with another size
      {NORWYN_IOW(0x17, 8), -ENOTTY, true},  // another direction
      {0x12345678u, -ENOTTY, true},
  };
  for (const auto &c : cases) {
    reset_log();
    EXPECT_EQ(ioctl(c.code, buf), c.rc) << hex(c.code);
    // The code is part of the searched text, so a message about a different code would not satisfy
    // the count.
    std::string msg = "Unhandled ioctl: " + hex(c.code);
    EXPECT_EQ(log_count(msg.c_str()), c.logged ? 1u : 0u) << hex(c.code);
  }
  // NR60 answers the same in lock and minimal mode, without a message.
  set_lock(1);
  dev_->flags = NORWYN_DEVICE_FLAG_MINIMAL;
  reset_log();
  EXPECT_EQ(ioctl(NORWYN_IOCTL_NR60, buf), -EINVAL);
  // Both filter messages begin with this word, so one search rules out both.
  EXPECT_EQ(log_count("IOCTL"), 0u);
  clear_lock();
  dev_->flags = 0;
  reset_log();
  // This code passes both filters and has a working handler, so the refusal can come only from the
  // null device.
  EXPECT_EQ(norwyn_control_ioctl(nullptr, NORWYN_IOCTL_GET_API_VERSION, buf), -EINVAL);
  EXPECT_EQ(log_count("control_ioctl() nand_dev is NULL"), 1u);
}

TEST_F(DispatchTest, HandshakeAndVersionAnswers) {
  // Runs all four combinations of lock and minimal mode; the version answer must be the same in
  // each.
  for (int locked = 0; locked < 2; ++locked) {
    for (int minimal = 0; minimal < 2; ++minimal) {
      if (locked) set_lock(9); else clear_lock();
      dev_->flags = minimal ? NORWYN_DEVICE_FLAG_MINIMAL : 0;
      norwyn_ioctl_api_version_t v = {0, 0};
      ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_API_VERSION, &v), 0);
      EXPECT_EQ(v.major, 63u);
      EXPECT_EQ(v.minor, 5u);
    }
  }
  clear_lock();
  dev_->flags = 0;

  norwyn_ioctl_version_string_t s;
  // The fill shows how far the handler writes. The text has 34 characters and its terminator is at
  // index 34, so index 35 is the first byte that must keep 0x5a.
  memset(&s, 0x5a, sizeof s);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_VERSION_STRING, &s), 0);
  EXPECT_STREQ(s.text, "3.2.11.1581 thornwall@c4965ee1f0b2");
  EXPECT_EQ(uint8_t(s.text[35]), 0x5a);

  uint32_t channels = 0;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_CHANNEL_COUNT, &channels), 0);
  EXPECT_EQ(channels, 1u);

  norwyn_ioctl_driver_info_t di;
  // A nonzero fill, so the fields expected to be 0 must have been written by the handler.
  memset(&di, 0xAA, sizeof di);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_DRIVER_INFO, &di), 0);
  EXPECT_EQ(di.mode, 1u);
  EXPECT_EQ(di.api_major, 63u);
  EXPECT_EQ(di.api_minor, 5u);
  EXPECT_EQ(di.release_major, 3u);
  EXPECT_EQ(di.release_minor, 2u);
  EXPECT_EQ(di.release_micro, 11u);
  EXPECT_EQ(di.release_build, 1581u);
  EXPECT_EQ(di.leb_map_present, 1);
  EXPECT_EQ(di.upgrade_in_progress, 0);
  EXPECT_STREQ(di.version_text, NORWYN_VERSION_TEXT);

  // Mode is 2 for the minimal flag or a last attach of -ENOMEM, while -EIO leaves it at 1. An
  // absent map is reported as not present, except during a vc conversion, as the last row shows.
  // Either a pending upgrade or a conversion sets the upgrade answer.
  struct {
    uint32_t flags;
    int32_t last_attach;
    uint8_t absent, upgrade, vc;
    uint32_t mode;
    uint8_t present_out, upgrade_out;
  } const cases[] = {
      {NORWYN_DEVICE_FLAG_MINIMAL, 0, 0, 0, 0, 2, 1, 0},
      {0, -ENOMEM, 0, 0, 0, 2, 1, 0},
      {0, -EIO, 1, 1, 0, 1, 0, 1},
      {0, 0, 1, 0, 1, 1, 1, 1},
  };
  for (const auto &c : cases) {
    // Each row sets all five inputs, so nothing carries over from the row before.
    dev_->flags = c.flags;
    dev_->last_attach_result = c.last_attach;
    pl_->lebmap_absent = c.absent;
    pl_->upgrade_pending = c.upgrade;
    pl_->vc_conversion = c.vc;
    ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_DRIVER_INFO, &di), 0);
    EXPECT_EQ(di.mode, c.mode);
    EXPECT_EQ(di.leb_map_present, c.present_out);
    EXPECT_EQ(di.upgrade_in_progress, c.upgrade_out);
  }
}

TEST_F(DispatchTest, DeviceTypeNamesTheClientOrNothing) {
  norwyn_ioctl_device_type_t t;
  memset(&t, 0xAA, sizeof t);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_DEVICE_TYPE, &t), 0);
  EXPECT_EQ(t.kind, 2u);
  // Built with an explicit length so that all 33 bytes are compared; a plain string comparison
  // would stop at the first zero and miss leftovers behind it.
  EXPECT_EQ(std::string(t.client_name, 33), std::string(33, '\0'));
  EXPECT_STREQ(t.device_name, "wyc0");
  EXPECT_EQ(t.api_major, 63u);
  EXPECT_EQ(t.api_minor, 5u);
  pl_->client_name = "qor0";
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_DEVICE_TYPE, &t), 0);
  EXPECT_STREQ(t.client_name, "qor0");
  // The name is a string literal that the pipeline did not allocate, so it is taken away again
  // before TearDown frees the pipeline's state.
  pl_->client_name = nullptr;
}

// Bytes of an answer that no field covers leave the driver as zeros,
// whatever the caller's buffer held and whatever card management filled.
TEST_F(DispatchTest, AnswersCarryNoStaleBytes) {
  // Gives the pending-version registers real values, so that answer has nonzero fields in front of
  // the bytes that must be zero.
  card_->regs[0x1258] = 0x00401234;
  card_->regs[0x1268] = 7;
  // Half-open: {18, 24} covers bytes 18 to 23.
  struct range {
    size_t from, to;
  };
  struct {
    uint32_t code;
    size_t size;
    std::vector<range> zero;
  } const cases[] = {
      {NORWYN_IOCTL_GET_PCI_INFO, 24, {{18, 24}}},
      {NORWYN_IOCTL_GET_NAND_ID, 16, {{13, 16}}},
      {NORWYN_IOCTL_GET_FW_VERSIONS, 24, {{20, 24}}},
      {NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS, 16, {{8, 16}}},
      {NORWYN_IOCTL_GET_SMP_VERSIONS, 24, {{18, 24}}},
      {NORWYN_IOCTL_GET_NV_FLAGS, 8, {{2, 8}}},
      {NORWYN_IOCTL_GET_DRIVER_INFO, 1064, {{12, 20}, {38, 40}, {75, 1064}}},
      {NORWYN_IOCTL_GET_DEVICE_INFO, 904, {{0, 4}, {890, 896}, {899, 904}}},
      {NORWYN_IOCTL_GET_TIMESTAMPS, 16, {}},
      {NORWYN_IOCTL_CONFIG_ENUM_SIZE, 8, {}},
  };
  for (const auto &c : cases) {
    // Any byte the driver fails to write stays 0xAA and shows up in the ranges below. For the PCI
    // identity those are the six bytes that the double leaves alone.
    std::vector<uint8_t> buf(c.size, 0xAA);
    // Permits -1 as well as 0, since a handler may report missing data with -1 and still fill the
    // record. Codes such as -EFAULT, which leave nothing to inspect, end the test.
    ASSERT_GE(ioctl(c.code, buf.data()), -1) << hex(c.code);
    for (const range &r : c.zero)
      for (size_t i = r.from; i < r.to; ++i) EXPECT_EQ(buf[i], 0) << hex(c.code) << " byte " << i;
  }
  norwyn_ioctl_pci_info_t p;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_PCI_INFO, &p), 0);
  // Checks that clearing the record does not cost the fields that the card did fill.
  EXPECT_EQ(p.vendor_id, 0x1aedu);
  EXPECT_EQ(p.slot, 3);
}

// The board information carries the card's identity PROM location keys as
// the master pipeline keeps them; the library sends the ones at +16
// (adapter PROM) and +48 (main board PROM) back as MID request headers.
TEST_F(DispatchTest, BoardInfoIsTheMastersPromKeys) {
  // Fills the peripheral_keys that the handler copies out. The two keys below are built
  // separately, so the positions +16 and +48 are checked against more than a copy of the same
  // array.
  brellan_set_eeprom_peripheral_keys(pl_);
  brellan_mid_key adapter, main_board;
  brellan_mid_key_eeprom(&adapter, BRELLAN_MID_EEPROM_ADAPTER_A);
  brellan_mid_key_eeprom(&main_board, BRELLAN_MID_EEPROM_MAIN);
  struct {
    const char *what;
    bool locked;
    bool minimal;
  } const modes[] = {{"normal", false, false}, {"locked", true, false}, {"minimal", false, true}};
  for (const auto &m : modes) {
    SCOPED_TRACE(m.what);
    if (m.locked) set_lock(77);
    // Only the minimal bit is set here and removed below, so other device flags keep their values.
    if (m.minimal) dev_->flags |= NORWYN_DEVICE_FLAG_MINIMAL;
    std::vector<uint8_t> buf(sizeof(norwyn_ioctl_board_info_t), 0xAA);
    ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_BOARD_INFO, buf.data()), 0);
    EXPECT_EQ(memcmp(buf.data(), pl_->peripheral_keys, buf.size()), 0);
    EXPECT_EQ(memcmp(buf.data() + 16, adapter.bytes, 16), 0);
    EXPECT_EQ(memcmp(buf.data() + 48, main_board.bytes, 16), 0);
    clear_lock();
    dev_->flags &= ~NORWYN_DEVICE_FLAG_MINIMAL;
  }
}

TEST_F(DispatchTest, FirmwareVersionsAndPendingVersions) {
  // With 105900 in the register and 9322 as the alternative, the answer is 109322. A register that
  // reads 0xCAFECAFE gives the alternative alone, 9322, and 120000 is passed on with the
  // alternative ignored.
  struct {
    uint32_t rev_reg;
    uint32_t alt;
    uint32_t rev_out;
  } const revs[] = {
      {105900, 9322, 109322},
      {0xCAFECAFE, 9322, 9322},
      {120000, 5, 120000},
  };
  for (const auto &c : revs) {
    card_->regs[0xD0] = c.rev_reg;
    card_->regs[0x120C] = c.alt;
    card_->regs[0x1208] = 0x700500;
    norwyn_ioctl_fw_versions_t f;
    ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_FW_VERSIONS, &f), 0);
    EXPECT_EQ(f.controller_revision, c.rev_out);
    EXPECT_EQ(f.fw_version, 0x700500u);
    EXPECT_EQ(f.min_fw_version, 0x70040Du);
    EXPECT_EQ(f.max_fw_version, 0x700800u);
    // Equal to the answer of the first row, so that row sits exactly on the reported minimum.
    EXPECT_EQ(f.min_revision, 109322u);
  }
  // On a bad channel the request fails with -ENXIO, although the double's registers still hold the
  // values from the last row.
  qor_transition_state(&pl_->channel_state, NORWYN_CHANNEL_BAD, 0);
  norwyn_ioctl_fw_versions_t f;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_FW_VERSIONS, &f), -ENXIO);
  // Put back at once, since the requests below expect a running channel.
  qor_transition_state(&pl_->channel_state, NORWYN_CHANNEL_RUNNING, 0);

  // 0x80700600 is dropped and the revision is zeroed with it. 0xCAFECAFE also has its top bit set
  // but is passed on unchanged, so the top bit alone does not decide.
  struct {
    uint32_t version;
    bool kept;
  } const pend[] = {{0x00700600, true}, {0x80700600, false}, {0xCAFECAFE, true}};
  for (const auto &c : pend) {
    card_->regs[0x1258] = c.version;
    card_->regs[0x1268] = 1234;
    norwyn_ioctl_unactivated_versions_t u;
    memset(&u, 0xAA, sizeof u);
    ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS, &u), 0);
    EXPECT_EQ(u.version, c.kept ? c.version : 0u);
    EXPECT_EQ(u.revision, c.kept ? 1234u : 0u);
  }

  norwyn_ioctl_pci_resource_t r;
  // The double reports a nonzero range for BAR 0 only, so the values below show that the handler
  // fell back to it.
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_PCI_RESOURCE, &r), 0);
  EXPECT_EQ(r.start, 0xfe000000ull);  // BAR 5 is empty on the double
  EXPECT_EQ(r.length, 0x100000ull);
}

TEST_F(DispatchTest, NvDataAnswers) {
  card_->format.endurance_meter_reset = 1;
  card_->format.nv_scan_skipped = 1;
  // Of the eight usage words, index 0 comes back as origin_time and index 7 as first_use_time;
  // different values reveal a mix-up.
  card_->usage[0] = 1000;
  card_->usage[7] = 2000;
  norwyn_ioctl_nv_flags_t f;
  norwyn_ioctl_timestamps_t t;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_NV_FLAGS, &f), 0);
  EXPECT_EQ(f.endurance_meter_reset, 1);
  EXPECT_EQ(f.nv_scan_skipped, 1);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_TIMESTAMPS, &t), 0);
  EXPECT_EQ(t.origin_time, 1000u);
  EXPECT_EQ(t.first_use_time, 2000u);

  // Without NV data the answer is -1, yet the records must still come back zeroed over the 0xAA
  // fill, so a tool that ignores the result does not read leftovers as data.
  card_->nv_present = false;
  memset(&f, 0xAA, sizeof f);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_NV_FLAGS, &f), -1);
  EXPECT_EQ(f.endurance_meter_reset, 0);
  memset(&t, 0xAA, sizeof t);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_TIMESTAMPS, &t), -1);
  EXPECT_EQ(t.origin_time, 0u);
  EXPECT_EQ(t.first_use_time, 0u);
  card_->nv_present = true;
}

TEST_F(DispatchTest, IdentityPromRequests) {
  auto req = std::make_unique<norwyn_ioctl_mid_request_t>();
  memset(req.get(), 0, sizeof *req);
  req->key[0] = 0x42;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_MID_QUERY, req.get()), 0);
  // The double repeats the first key byte through the image, so matching first and last bytes show
  // that the key reached the card and the whole image came back.
  EXPECT_EQ(req->image[0], 0x42);
  EXPECT_EQ(req->image[NORWYN_MID_IMAGE_SIZE - 1], 0x42);
  // A nonzero reserved field is refused, so it has to be cleared before the next request.
  req->reserved16 = 1;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_MID_QUERY, req.get()), -EINVAL);
  req->reserved16 = 0;
  card_->mid_result = -EINVAL;  // card management's refusal reaches the caller
  EXPECT_EQ(ioctl(NORWYN_IOCTL_MID_QUERY, req.get()), -EINVAL);
  card_->mid_result = 0;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_MID_SET, req.get()), 0);

  // Configuring the virtual controller is a write: under the device lock
  // only the lock's owner may do it.
  req->operation = 2;
  set_lock(4242);
  // MID_QUERY is a code that passes lock mode, so this refusal comes from the handler, which looks
  // at the operation. The zero count below shows that it refused before calling the card.
  EXPECT_EQ(ioctl(NORWYN_IOCTL_MID_QUERY, req.get()), -EINVAL);
  EXPECT_EQ(card_->vc_calls, 0);
  // The callback is a plain function pointer and cannot capture, so arguments and result travel
  // through this struct. rc starts at 1, so a 0 afterwards can come only from the call itself.
  struct call {
    DispatchTest *t;
    norwyn_ioctl_mid_request_t *r;
    int rc;
  } c{this, req.get(), 1};
  platform_caller owner = {4242, 0, 0};
  platform_run_as_caller(&owner, [](void *p) {
    auto *c = static_cast<call *>(p);
    c->rc = c->t->ioctl(NORWYN_IOCTL_MID_QUERY, c->r);
  }, &c);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(card_->vc_calls, 1);
  clear_lock();

  // Takes no record, hence the null argument. One request reloads the PROM data and restarts the
  // channel, once each.
  EXPECT_EQ(ioctl(NORWYN_IOCTL_RELOAD_MID, nullptr), 0);
  EXPECT_EQ(card_->reload_calls, 1);
  EXPECT_EQ(card_->restart_calls, 1);
  pl_->client_kind = QOR_CLIENT_KIND_FORMAT;  // restarting would pull the channel from a format
  EXPECT_EQ(ioctl(NORWYN_IOCTL_RELOAD_MID, nullptr), -EBUSY);
  // Still 1: the request was refused before anything was reloaded, not just before the restart.
  EXPECT_EQ(card_->reload_calls, 1);
  pl_->client_kind = 0;
}

TEST_F(DispatchTest, ConfigurationThroughTheProtocol) {
  norwyn_ioctl_config_size_t sz;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_CONFIG_ENUM_SIZE, &sz), 0);
  ASSERT_EQ(sz.buffer_size, 4374u);
  // The request is an 8-byte header, whose first word states the size, followed directly by room
  // for the names.
  std::vector<char> names(8 + 4374, '\x7f');
  // The size must match exactly: 4373 and 4375 are both refused, so a larger buffer does not help.
  for (int64_t delta : {-1, 1}) {
    uint32_t wrong = uint32_t(int64_t(sz.buffer_size) + delta);
    memcpy(names.data(), &wrong, 4);
    EXPECT_EQ(ioctl(NORWYN_IOCTL_CONFIG_ENUMERATE, names.data()), -ENOMEM);
  }
  memcpy(names.data(), &sz.buffer_size, 4);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_CONFIG_ENUMERATE, names.data()), 0);
  EXPECT_STREQ(&names[8], "STRICT_SYNC");
  uint32_t hdr = 0;
  memcpy(&hdr, names.data(), 4);
  EXPECT_EQ(hdr, 4374u);  // the header is not rewritten

  auto set = std::make_unique<norwyn_ioctl_config_set_t>();
  memset(set.get(), 0, sizeof *set);
  strcpy(set->name, "READ_PIPE_DEPTH");
  set->value.int_value = 64;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_CONFIG_SET, set.get()), 0);
  // Reads the driver's own variable, which shows that the setting took effect and was not just
  // stored in the table. The next SetUp resets it to its default.
  EXPECT_EQ(read_pipe_depth, 64);
  // One above the maximum of 128. The CONFIG_GET below still finds 64, so a refused value changes
  // nothing.
  set->value.int_value = 129;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_CONFIG_SET, set.get()), -EACCES);

  auto get = std::make_unique<norwyn_ioctl_config_param_t>();
  memset(get.get(), 0, sizeof *get);
  strcpy(get->name, "READ_PIPE_DEPTH");
  ASSERT_EQ(ioctl(NORWYN_IOCTL_CONFIG_GET, get.get()), 0);
  EXPECT_EQ(get->value.int_value, 64);
  EXPECT_EQ(get->min, 16);
  EXPECT_EQ(get->max, 128);
  // Parameter names are case-sensitive; the lower-case spelling counts as an unknown name.
  strcpy(get->name, "read_pipe_depth");
  EXPECT_EQ(ioctl(NORWYN_IOCTL_CONFIG_GET, get.get()), -ENOTTY);
}

TEST_F(DispatchTest, InformationRequestsAndTheirErrors) {
  // The text answer is written directly behind the record, so the two must be adjacent in one
  // object.
  struct {
    norwyn_ioctl_info_request_t rec;
    char data[256];
  } r;
  memset(&r, 0, sizeof r);
  strcpy(r.rec.path, "norwyn.wyc0.channels.0.geom.banks");
  r.rec.size = 4;
  r.rec.type = KQOR_INFO_U32;
  r.rec.flags = NORWYN_INFO_FLAG_READ;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_INFO_NODE, &r), 0);
  // The value that add_card stored in geom.banks.
  EXPECT_EQ(r.rec.value, 4u);

  strcpy(r.rec.path, "norwyn.wyc0.bus_id");
  // For a text node this is the room available in data, whereas the number above needed just its
  // own 4 bytes.
  r.rec.size = 64;
  r.rec.type = KQOR_INFO_SHOW;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_INFO_NODE, &r), 0);
  EXPECT_STREQ(r.data, "0000:05:00.0");

  // A failed request is logged and the record stays as the caller sent it.
  strcpy(r.rec.path, "norwyn.nothing");
  // Set to a known value before the failing call, so the last check can show that nothing was
  // written back.
  r.rec.size = 64;
  reset_log();
  EXPECT_EQ(ioctl(NORWYN_IOCTL_INFO_NODE, &r), -ENOENT);
  EXPECT_EQ(log_count("0000:05:00.0: Error from info_ioctl_proc -2"), 1u);
  EXPECT_EQ(r.rec.size, 64u);
}

// A record the caller cannot read or write answers -EFAULT.
TEST_F(DispatchTest, BadAddressesAnswerFault) {
  const uint32_t codes[] = {
      NORWYN_IOCTL_GET_CHANNEL_COUNT, NORWYN_IOCTL_GET_API_VERSION,
      NORWYN_IOCTL_GET_VERSION_STRING, NORWYN_IOCTL_GET_DRIVER_INFO,
      NORWYN_IOCTL_GET_DEVICE_TYPE, NORWYN_IOCTL_GET_PCI_INFO,
      NORWYN_IOCTL_GET_PCI_RESOURCE, NORWYN_IOCTL_GET_NAND_ID,
      NORWYN_IOCTL_GET_FW_VERSIONS, NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS,
      NORWYN_IOCTL_GET_SMP_VERSIONS, NORWYN_IOCTL_GET_BOARD_INFO,
      NORWYN_IOCTL_GET_DEVICE_INFO, NORWYN_IOCTL_MID_QUERY,
      NORWYN_IOCTL_MID_SET, NORWYN_IOCTL_GET_NV_FLAGS,
      NORWYN_IOCTL_GET_TIMESTAMPS, NORWYN_IOCTL_CONFIG_ENUM_SIZE,
      NORWYN_IOCTL_CONFIG_GET, NORWYN_IOCTL_CONFIG_SET,
      NORWYN_IOCTL_CONFIG_ENUMERATE, NORWYN_IOCTL_INFO_NODE,
      NORWYN_IOCTL_LOCK, NORWYN_IOCTL_GET_STATE,
      NORWYN_IOCTL_BEACON, NORWYN_IOCTL_GET_GROOMER_STATS,
  };
  for (uint32_t code : codes) EXPECT_EQ(ioctl(code, bad_user_address()), -EFAULT) << hex(code);

  // The data buffer behind a good request is checked as well.
  std::vector<uint8_t> good(8, 0);
  // The correct size, so the request gets past the size check and fails only when the names are
  // written.
  uint32_t s = 4374;
  memcpy(good.data(), &s, 4);
  // The header fills the last 8 bytes before the guard page, so it can be read, while the first
  // byte of the names already lies on the inaccessible page.
  guarded_bytes hdr(8);
  memcpy(hdr.data(), good.data(), 8);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_CONFIG_ENUMERATE, hdr.data()), -EFAULT);
}

TEST_F(DispatchTest, DeviceLockBelongsToTheCallerThatTookIt) {
  struct call {
    DispatchTest *t;
    norwyn_ioctl_lock_t rec;
    int rc;
  };
  // Sends one lock request as process pid. The owner word is passed separately so that a test can
  // make it disagree with the real caller. The record is returned with the result, since the
  // answer also names the current owner.
  auto as = [&](pid_t pid, uint32_t op, uint32_t owner_word) {
    call c{this, {op, owner_word}, 0};
    platform_caller who = {pid, 0, 0};
    platform_run_as_caller(&who, [](void *p) {
      auto *c = static_cast<call *>(p);
      c->rc = c->t->ioctl(NORWYN_IOCTL_LOCK, &c->rec);
    }, &c);
    return c;
  };
  call a = as(100, NORWYN_LOCK_TAKE, 100);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.rec.owner, 100u);
  call b = as(200, NORWYN_LOCK_TAKE, 200);
  EXPECT_EQ(b.rc, -EBUSY);
  // A refused caller learns who holds the lock: the record comes back with 100, not with the 200
  // it sent.
  EXPECT_EQ(b.rec.owner, 100u);
  EXPECT_EQ(pl_->lock_count, 1);
  // The owner is the caller the transport saw, not the word it wrote.
  call liar = as(300, NORWYN_LOCK_TAKE, 100);
  EXPECT_EQ(liar.rc, -EBUSY);
  EXPECT_EQ(as(200, NORWYN_LOCK_QUERY, 0).rc, -EBUSY);
  // Naming the real owner in the record does not help another process to release the lock, and the
  // count below confirms it is still held.
  EXPECT_EQ(as(200, NORWYN_LOCK_RELEASE, 100).rc, -EPERM);
  EXPECT_EQ(pl_->lock_count, 1);

  // In lock mode the register codes pass only for the owner.
  norwyn_ioctl_reg_t reg;
  memset(&reg, 0, sizeof reg);
  // The register filter compares this word with the recorded owner, so these calls need not run as
  // process 100.
  reg.owner = 100;
  reset_log();
  // Only the filter's answer is ruled out; with no registers mapped, the handler itself may report
  // some other error.
  EXPECT_NE(ioctl(NORWYN_IOCTL_CSR_READ, &reg), -EINVAL);
  reg.owner = 101;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_CSR_READ, &reg), -EINVAL);
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_SENSORS, &reg), -EINVAL);

  call rel = as(100, NORWYN_LOCK_RELEASE, 0);
  EXPECT_EQ(rel.rc, 0);
  EXPECT_EQ(rel.rec.owner, NORWYN_LOCK_NO_OWNER);
  // Releasing a free lock is an invalid request, -EINVAL, unlike the -EPERM for a lock held by
  // someone else.
  EXPECT_EQ(as(100, NORWYN_LOCK_RELEASE, 0).rc, -EINVAL);
  EXPECT_EQ(pl_->lock_count, 0);
  // An operation number outside the defined ones is refused.
  EXPECT_EQ(as(100, 9, 0).rc, -EINVAL);

  // Force release is the logged way out for anyone; on a free lock it
  // logs nothing.
  ASSERT_EQ(as(300, NORWYN_LOCK_TAKE, 0).rc, 0);
  reset_log();
  call force = as(400, NORWYN_LOCK_FORCE_RELEASE, 0);
  EXPECT_EQ(force.rc, 0);
  EXPECT_EQ(pl_->lock_count, 0);
  EXPECT_EQ(force.rec.owner, NORWYN_LOCK_NO_OWNER);
  // The message names the process that lost the lock, 300, not the one that forced it, 400.
  EXPECT_EQ(log_count("device lock of process 300 force-released"), 1u);
  EXPECT_EQ(as(400, NORWYN_LOCK_FORCE_RELEASE, 0).rc, 0);
  EXPECT_EQ(log_count("force-released"), 1u);
}

TEST_F(DispatchTest, StateAndTheAnswersOfADetachedPipeline) {
  norwyn_ioctl_state_t st;
  // The channel field is an input, so the record is read before it is answered. The fill shows
  // that reserved bytes go back as the caller sent them.
  memset(&st, 0xAB, sizeof st);
  st.channel = 0;
  dev_->flags = NORWYN_DEVICE_FLAG_MINIMAL | (1u << 3) | (1u << 9);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_STATE, &st), 0);
  EXPECT_EQ(st.client_state, uint32_t(QOR_CLIENT_DETACHED));
  EXPECT_EQ(st.progress, 0xFFFFFFFFu);
  // Reasons are not a plain copy of the flags: with bits 3 and 9 set beside the minimal flag, bits
  // 2 and 9 come out.
  EXPECT_EQ(st.minimal_reasons, (1u << 2) | (1u << 9));
  EXPECT_EQ(st.minimal, 1);
  EXPECT_EQ(st.reserved33[0], 0xAB);
  dev_->flags = 0;
  // A last attach that ran out of memory counts as minimal mode even with no flag set, and has a
  // reason bit of its own, 0x80.
  dev_->last_attach_result = -ENOMEM;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_STATE, &st), 0);
  EXPECT_EQ(st.minimal_reasons, 0x80u);
  EXPECT_EQ(st.minimal, 1);
  qor_transition_state(&pl_->channel_state, NORWYN_CHANNEL_BAD, 0);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_STATE, &st), 0);
  EXPECT_EQ(st.client_state, uint32_t(QOR_CLIENT_FAILED));
  // The card has one controller, so 0 is the only valid channel.
  st.channel = 1;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_STATE, &st), -EINVAL);

  uint8_t buf[64] = {};
  struct {
    uint32_t code;
    int rc;
    const char *msg;
  } const cases[] = {
      {NORWYN_IOCTL_PPS_GET_INFO, -ENODEV, nullptr},
      {NORWYN_IOCTL_PPS_CLIENT_ID, -ENODEV, nullptr},
      {NORWYN_IOCTL_VSU_CREATE, -ENODEV, nullptr},
      {NORWYN_IOCTL_ATOMIC_WRITE, -ENODEV, nullptr},
      {NORWYN_IOCTL_DETACH, -EINVAL, "0000:05:00.0: qor-blk not attached"},
      {NORWYN_IOCTL_TRIM, -EINVAL, "Invalid request for TRIM. Brellan is not attached."},
      {NORWYN_IOCTL_SET_WRITE_MODE, -EINVAL, "Cannot set reduced-write mode: device not attached."},
      {NORWYN_IOCTL_DETACH_READY, -EINVAL, nullptr},
      {NORWYN_IOCTL_GET_THROTTLING, -EINVAL, nullptr},
      {NORWYN_IOCTL_GET_SECTORS_IN_USE, -EINVAL, nullptr},
  };
  for (const auto &c : cases) {
    reset_log();
    EXPECT_EQ(ioctl(c.code, buf), c.rc) << hex(c.code);
    // A null message means that the text is not checked for that row, not that nothing was logged.
    if (c.msg != nullptr) {
      EXPECT_EQ(log_count(c.msg), 1u) << c.msg;
    }
  }
  norwyn_ioctl_groomer_stats_t gs;
  memset(&gs, 0xAA, sizeof gs);
  // Reports failure with -1, yet the statistics are zeroed in the caller's record, as with the NV
  // data.
  EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_GROOMER_STATS, &gs), -1);
  EXPECT_EQ(gs.enabled, 0u);
  EXPECT_EQ(gs.averages[2], 0u);

  // The double starts with its beacon off, so the 1 read back below shows that this request
  // reached it and that the query's answer was copied out.
  norwyn_ioctl_beacon_t b = {1, 0};
  ASSERT_EQ(ioctl(NORWYN_IOCTL_BEACON, &b), 0);
  b.request = 2;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_BEACON, &b), 0);
  EXPECT_EQ(b.request, 1u);
}

// SetUp has already registered device 0, which took minor 254, so the second card gets 253 and
// becomes the head of the list.
TEST_F(DispatchTest, RegistryHandsOutMinorsFromTheTopAndListsNewestFirst) {
  fake_card *second = add_card(1);
  EXPECT_EQ(dev_->miscdev.minor, 254u);
  EXPECT_EQ(second->dev.miscdev.minor, 253u);
  EXPECT_EQ(norwyn_nand_get_first(), &second->dev);
  EXPECT_EQ(norwyn_nand_get_next(&second->dev), dev_);
  EXPECT_EQ(norwyn_nand_get_next(dev_), nullptr);
  // The name getters accept a null device and return a placeholder, so their result can go
  // straight into a message.
  EXPECT_STREQ(norwyn_nand_get_bus_name(nullptr), "wyc??");
  EXPECT_STREQ(norwyn_nand_get_dev_name(nullptr), "wyc??");
  EXPECT_EQ(norwyn_unregister_device(&second->dev), 0);
  EXPECT_EQ(norwyn_nand_get_first(), dev_);
  // With the head removed, the older device is both first and last.
  EXPECT_EQ(norwyn_nand_get_next(dev_), nullptr);
}

TEST_F(DispatchTest, InformationNodesOfADevice) {
  // Two counters of row 1 are enough to recognise it: the text shows 7 and then 3, which equals 10
  // - 7.
  pl_->stats[1][0] = 10;
  pl_->stats[1][3] = 7;
  char *text = nullptr;
  uint32_t len = 0;
  // Held from the lookup until rendering is done, since the functions ending in _locked expect it
  // and the node pointer is used in between.
  kqor_info_lock();
  kqor_info_node *n = kqor_info_lookup_locked("norwyn.wyc0.channels.0.stats", 64, '.');
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(kqor_info_render_locked(n, &text, &len), 0);
  kqor_info_unlock();
  std::string s(text, len);
  // The rendered text belongs to the caller. Its length leaves out the terminator, so the size to
  // free is one more, and the copy in s has to be made first.
  kqor_free(text, len + 1);
  EXPECT_NE(s.find("\n1                    7     3"), std::string::npos) << s;

  // The interval view shows growth once, then zero.
  auto interval = [&] {
    // Room for the text follows the record, as the handler expects. Each call uses a fresh,
    // cleared record, so no text can remain from the call before.
    struct {
      norwyn_ioctl_info_request_t rec;
      char data[2048];
    } r;
    memset(&r, 0, sizeof r);
    strcpy(r.rec.path, "norwyn.wyc0.channels.0.interval-stats");
    r.rec.size = sizeof r.data;
    r.rec.type = KQOR_INFO_SHOW;
    r.rec.flags = NORWYN_INFO_FLAG_READ;
    EXPECT_EQ(ioctl(NORWYN_IOCTL_INFO_NODE, &r), 0);
    return std::string(r.data);
  };
  // The first reading covers all growth so far and shows the 7. It also moves the baseline, so
  // with the counters unchanged the second reading must not contain it.
  std::string first = interval();
  EXPECT_NE(first.find("\n1                    7"), std::string::npos) << first;
  std::string second = interval();
  EXPECT_EQ(second.find("                    7"), std::string::npos) << second;
}

}  // namespace

namespace {

// A card whose services lack the register writes, the capability lookup,
// the dump and the device name answers the hardware requests as a card
// without those features, and names itself by its bus name.
TEST_F(DispatchTest, HardwareRequestsOfACardWithoutTheServices) {
  // The handlers are called directly here, so the dispatcher's lock and minimal filters take no
  // part in the answers.
  norwyn_nand_device *dev = dev_;
  brellan_pipeline *pl = pl_;
  uint8_t window[0x2000] = {};
  pl->csr.ctrl = window;  // mapped, but no service writes a register
  norwyn_ioctl_intr_timers_t t = {};
  t.timer0 = 5;
  EXPECT_EQ(norwyn_ioctl_set_intr_timers(&t, dev, pl), -ENODEV);
  EXPECT_EQ(norwyn_ioctl_get_intr_timers(&t, dev, pl), -ENODEV);
  norwyn_ioctl_timing_t tm = {};
  tm.operation = 1;
  EXPECT_EQ(norwyn_ioctl_timing_control(&tm, dev, pl), -ENODEV);
  uint32_t selector = 1;
  // Selector 1 is valid, so the answer is about the dump the card lacks. Selector 4 is refused as
  // invalid, which shows that the selector is checked before the service.
  EXPECT_EQ(norwyn_ioctl_pcie_counters_dump(&selector, dev, pl), -ENOTTY);
  selector = 4;
  EXPECT_EQ(norwyn_ioctl_pcie_counters_dump(&selector, dev, pl), -EINVAL);
  // The window is a local array, so the pipeline must let go of it before the test returns and
  // TearDown runs.
  pl->csr.ctrl = nullptr;

  uint32_t ch = 0;
  // Any client on the channel is meant to block a reinit; here the kind is set by hand, with no
  // real client behind it.
  pl->client_kind = 2;
  EXPECT_EQ(norwyn_ioctl_channel_reinit(&ch, dev, pl), -EBUSY);
  pl->client_kind = 0;
  // The card has no service that supplies a device name, so the message starts with the bus name
  // that add_card set.
  EXPECT_EQ(log_count("0000:05:00.0: channel reinit refused: the channel is in use"), 1u);
}

}  // namespace
