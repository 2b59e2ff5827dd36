// The storage device in process over a hand-built pipeline (no card): the
// refusals of the creation before any media is read, the attach of a
// device that is not STARTING, the write modes and their reasons, the
// read-only flag, the failure paths and the detach of a pipeline that is
// already DETACHED.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/device/qor_device_detach.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "platform/klog.h"

namespace {

size_t count(const std::vector<std::string> &lines, const std::string &what) {
  size_t n = 0;
  for (const std::string &l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// A nand device with its pipeline as far as the device layer reads them
// before the media: names, locks, client and channel states.
class DeviceRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      iqor_init_memory();
      norwyn_init_spin(&qor_attach_lk, "qor_attach_lk");
      norwyn_condvar_init(&qor_attach_cv, "qor_attach_cv");
      return true;
    }();
    (void)once;
    init_qor_blk();
  }
  static void TearDownTestSuite() { cleanup_qor_blk(); }

  void SetUp() override {
    mem_.reset(new uint8_t[sizeof(norwyn_nand_device)]());
    dev_ = reinterpret_cast<norwyn_nand_device *>(mem_.get());
    std::strcpy(dev_->dev_name, "wyc7");
    dev_->bus_name = dev_->dev_name;
    pl_ = &dev_->pipeline;
    pl_->dev = dev_;
    norwyn_mutex_init(&pl_->coarse_lock, "qor_coarse");
    qor_state_init(&pl_->client_state, "qor_client_state", QOR_CLIENT_DETACHED);
    qor_state_init(&pl_->channel_state, "qor_channel_state", NORWYN_CHANNEL_RUNNING);
    pl_->lebmap = reinterpret_cast<brellan_lebmap *>(&lebmap_stand_in_);  // never read by these tests
    gen_ = platform_klog_begin_load();
  }
  void TearDown() override {
    qor_state_destroy(&pl_->client_state);
    qor_state_destroy(&pl_->channel_state);
    norwyn_mutex_destroy(&pl_->coarse_lock);
  }
  std::vector<std::string> lines() const { return platform_klog_lines(gen_); }

  // A device record as the creation leaves it, not listed.
  std::unique_ptr<qor_device> device(int32_t state) {
    std::unique_ptr<qor_device> d(new qor_device());
    d->pipeline = pl_;
    std::strcpy(d->name, "qorhvl7");
    qor_state_init(&d->state, "qor_dev_state", state);
    return d;
  }

  // A device as an attach leaves it (without a log), listed and owning
  // `pl`, whose client is ATTACHED; freed by its detach.
  static qor_device *attached_device(brellan_pipeline *pl, const char *name) {
    auto *d = static_cast<qor_device *>(kqor_vmalloc(sizeof(qor_device)));
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    d->pipeline = pl;
    std::strcpy(d->name, name);
    qor_state_init(&d->state, "qor_dev_state", QOR_DEV_RUNNING);
    norwyn_init_spin(&d->stats_lock, "qor_stats");
    norwyn_init_spin(&d->istats_lock, "qor_istats");
    qor_device_init_failure_work(d);
    pl->device = d;
    pl->client_device = d;
    pl->client_kind = QOR_CLIENT_KIND_DEVICE;
    pl->attach_count = 1;
    qor_transition_state(&pl->client_state, QOR_CLIENT_ATTACHED, 0);
    norwyn_spin_lock(&qor_attach_lk);
    d->next = qor_device_list.next;
    d->prev = &qor_device_list;
    qor_device_list.next->prev = d;
    qor_device_list.next = d;
    norwyn_spin_unlock(&qor_attach_lk);
    return d;
  }
  static bool wait_for(const std::function<bool()> &cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::unique_ptr<uint8_t[]> mem_;
  norwyn_nand_device *dev_ = nullptr;
  brellan_pipeline *pl_ = nullptr;
  uint64_t lebmap_stand_in_ = 0;
  uint64_t gen_ = 0;
};

// Every refusal answers before the media is touched and gives the
// pipeline back as it was: no device, no log, attach count 0, and the
// client it had.
TEST_F(DeviceRig, CreationRefusals) {
  struct Case {
    const char *what;
    void (*arrange)(norwyn_nand_device *, brellan_pipeline *);
    uint32_t index;
    int rc;
    const char *message;
  } cases[] = {
      {"attach disabled", [](norwyn_nand_device *d, brellan_pipeline *) { d->attach_disabled = 1; }, 7, -EINVAL,
       "Attaching explicitly disabled"},
      {"no EB map", [](norwyn_nand_device *, brellan_pipeline *p) { p->lebmap = nullptr; }, 7, -EINVAL,
       "No EB map available, attach failed"},
      {"channel locked", [](norwyn_nand_device *, brellan_pipeline *p) { p->channel_lock_count = 1; }, 7, -EBUSY,
       "cannot attach -- channel already locked"},
      {"a format runs", [](norwyn_nand_device *, brellan_pipeline *p) { p->client_kind = QOR_CLIENT_KIND_FORMAT; },
       7, -EBUSY, "already has a client"},
      {"format marked", [](norwyn_nand_device *, brellan_pipeline *p) { p->format_mark = 1; }, 7, -EBUSY,
       "already has a client"},
      {"client attaching",
       [](norwyn_nand_device *, brellan_pipeline *p) {
         qor_transition_state(&p->client_state, QOR_CLIENT_ATTACHING, 0);
       },
       7, -EBUSY, "already has a client"},
      {"index 1025", [](norwyn_nand_device *, brellan_pipeline *) {}, 1025, -EBUSY, "invalid device index 1025."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.arrange(dev_, pl_);
    const int32_t client_before = qor_state_value(&pl_->client_state);
    const uint32_t kind_before = pl_->client_kind;
    EXPECT_EQ(qor_device_create(pl_, c.index, 0), c.rc);
    EXPECT_EQ(count(lines(), c.message), 1u);
    EXPECT_EQ(pl_->device, nullptr);
    EXPECT_EQ(pl_->log, nullptr);
    EXPECT_EQ(pl_->client_device, nullptr);
    EXPECT_EQ(pl_->attach_count, 0u);
    EXPECT_EQ(pl_->client_kind, kind_before);
    EXPECT_EQ(qor_state_value(&pl_->client_state), client_before);
    EXPECT_EQ(qor_device_count(), 0u);
  }
  // The index check is the first attach step: its refusal is the attach's
  // result for the state query.
  EXPECT_EQ(dev_->last_attach_result, -EBUSY);
}

// Index 1024 passes the index check (the attach then fails on this rig's
// pipeline, which has no media geometry).
TEST_F(DeviceRig, Index1024IsAccepted) {
  const int rc = qor_device_create(pl_, 1024, 0);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -EBUSY);
  EXPECT_EQ(count(lines(), "invalid device index"), 0u);
  EXPECT_EQ(pl_->device, nullptr);
  EXPECT_EQ(qor_state_value(&pl_->client_state), QOR_CLIENT_DETACHED);
}

// An attach of a device that is not STARTING refuses at once and touches
// neither the pipeline nor the nand device.
TEST_F(DeviceRig, AttachNeedsAStartingDevice) {
  for (int32_t state : {QOR_DEV_ATTACHING, QOR_DEV_RUNNING, QOR_DEV_UNRECOVERABLE_ERROR}) {
    SCOPED_TRACE(state);
    auto d = device(state);
    dev_->last_attach_result = 123;
    qor_transition_state(&pl_->client_state, QOR_CLIENT_ATTACHING, 0);
    EXPECT_EQ(qor_device_attach(d.get(), 0), -EINVAL);
    EXPECT_EQ(qor_state_value(&d->state), state);
    EXPECT_EQ(dev_->last_attach_result, 123);
    EXPECT_EQ(qor_state_value(&pl_->client_state), QOR_CLIENT_ATTACHING);
    EXPECT_EQ(d->name, std::string("qorhvl7"));
    qor_state_destroy(&d->state);
  }
}

// The write modes in sequence: each step's answer, the stored mode and
// reason, and whether it printed.
TEST_F(DeviceRig, WriteModes) {
  auto d = device(QOR_DEV_RUNNING);
  struct Step {
    uint32_t mode, reason;
    int rc;
    uint32_t want_mode, want_reason;
    const char *message;  // printed once by this step, or null: nothing
  } steps[] = {
      {1, 4, 0, 1, 4, "WARNING: Entering reduced-write mode."},
      {1, 5, 0, 1, 5, nullptr},  // already reduced: the reason changes, nothing printed
      {3, 2, -EINVAL, 1, 5, nullptr},
      {2, 9, 0, 2, 9, "WARNING: Entering read-only mode."},
      {2, 9, 0, 2, 9, nullptr},
      {0, 7, 0, 0, 0, "exiting read-only mode."},
      {0, 1, 0, 0, 0, nullptr},
      {1, 1, 0, 1, 1, "WARNING: Entering reduced-write mode."},
      {0, 0, 0, 0, 0, "exiting reduced write mode."},
      {0xFFFFFFFFu, 0, -EINVAL, 0, 0, nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::to_string(s.mode) + "/" + std::to_string(s.reason));
    const std::vector<std::string> before = lines();
    EXPECT_EQ(qor_device_set_write_mode(d.get(), s.mode, s.reason), s.rc);
    EXPECT_EQ(qor_device_get_write_mode(d.get()), s.want_mode);
    EXPECT_EQ(qor_device_get_write_mode_reason(d.get()), s.want_reason);
    const std::vector<std::string> after = lines();
    ASSERT_GE(after.size(), before.size());
    const std::vector<std::string> added(after.begin() + long(before.size()), after.end());
    if (s.message) {
      EXPECT_EQ(added.size(), 1u);
      EXPECT_EQ(count(added, s.message), 1u);
    } else {
      EXPECT_TRUE(added.empty()) << added.front();
    }
  }
  EXPECT_EQ(qor_device_get_write_mode(nullptr), 0u);
  EXPECT_EQ(qor_device_get_write_mode_reason(nullptr), 0u);
  qor_state_destroy(&d->state);
}

TEST_F(DeviceRig, WriteModeReasonNames) {
  const struct {
    uint32_t code;
    const char *name;
  } rows[] = {{0, "none"},          {1, "user request"},  {2, "no blocks"},        {3, "out of memory"},
              {4, "failed die"},    {5, "failed blocks"}, {6, "power adapter"},    {7, "assert"},
              {8, "power limit"},   {9, "hardware failure"}, {10, "excess failures"}, {11, "unknown"},
              {0xFFFFFFFFu, "unknown"}};
  for (const auto &r : rows) EXPECT_STREQ(qor_write_mode_reason_name(r.code), r.name) << r.code;
}

TEST_F(DeviceRig, ReadOnlyFlag) {
  auto d = device(QOR_DEV_RUNNING);
  qor_device_set_read_only(d.get(), 1);
  EXPECT_TRUE(d->flags & (1u << QOR_DEVF_READ_ONLY));
  EXPECT_EQ(count(lines(), "setting device qorhvl7 to read-only"), 1u);
  qor_device_set_read_only(d.get(), 0);
  EXPECT_FALSE(d->flags & (1u << QOR_DEVF_READ_ONLY));
  EXPECT_EQ(count(lines(), "setting device qorhvl7 to read-write"), 1u);
  qor_state_destroy(&d->state);
}

// A failure with a reason: a running device that may still write becomes
// read-only with the code as reason; any other device fails (once), which
// also fails the pipeline's channel; a STARTING device is left alone.
TEST_F(DeviceRig, FailureWithAReason) {
  auto d = device(QOR_DEV_RUNNING);
  EXPECT_EQ(qor_device_fail_with_reason(d.get(), 4, 0), 0);
  EXPECT_EQ(qor_state_value(&d->state), QOR_DEV_RUNNING);
  EXPECT_EQ(qor_device_get_write_mode(d.get()), QOR_WRITE_MODE_READ_ONLY);
  EXPECT_EQ(qor_device_get_write_mode_reason(d.get()), 4u);
  EXPECT_EQ(count(lines(), "Switching qorhvl7 to read only mode"), 1u);
  EXPECT_EQ(qor_state_value(&pl_->channel_state), NORWYN_CHANNEL_RUNNING);

  EXPECT_EQ(qor_device_fail_with_reason(d.get(), 5, 0), 0);
  EXPECT_EQ(qor_state_value(&d->state), QOR_DEV_UNRECOVERABLE_ERROR);
  EXPECT_EQ(count(lines(), "Failing device qorhvl7 (failed blocks)"), 1u);
  EXPECT_EQ(qor_state_value(&pl_->channel_state), NORWYN_CHANNEL_BAD);
  EXPECT_EQ(qor_device_fail(d.get(), "again"), 0);
  EXPECT_EQ(count(lines(), "Failing device"), 1u);
  qor_state_destroy(&d->state);

  auto s = device(QOR_DEV_STARTING);
  EXPECT_EQ(qor_device_fail(s.get(), "too early"), 0);
  EXPECT_EQ(qor_state_value(&s->state), QOR_DEV_STARTING);
  EXPECT_EQ(count(lines(), "too early"), 0u);
  qor_state_destroy(&s->state);
}

// A detach of a pipeline that is already DETACHED answers 0 and frees
// nothing; one while another detach runs answers -EBUSY; users refuse a
// detach that is not forced.
TEST_F(DeviceRig, DetachRefusals) {
  auto d = device(QOR_DEV_ATTACHING);
  EXPECT_EQ(qor_detach(d.get(), 0), 0);  // the pipeline is DETACHED
  qor_transition_state(&pl_->client_state, QOR_CLIENT_ATTACHED, 0);
  d->users = 1;
  EXPECT_EQ(qor_detach(d.get(), 0), -EBUSY);
  uint32_t ready = 7;
  EXPECT_EQ(qor_device_detach_ready(d.get(), &ready), 0);
  EXPECT_EQ(ready, 0u);
  d->users = 0;
  EXPECT_EQ(qor_device_detach_ready(d.get(), &ready), 0);
  EXPECT_EQ(ready, 1u);
  d->flags |= 1u << QOR_DEVF_DETACHING;  // a detach runs
  EXPECT_EQ(qor_detach(d.get(), 0), -EBUSY);
  EXPECT_EQ(qor_detach(d.get(), QOR_DETACH_FORCED), -EBUSY);
  EXPECT_EQ(qor_device_detach_ready(d.get(), &ready), 0);
  EXPECT_EQ(ready, 0u);
  EXPECT_EQ(qor_state_value(&pl_->client_state), QOR_CLIENT_ATTACHED);
  qor_state_destroy(&d->state);
}

// A log failure is reported from the thread that saw it (the pipeline's
// worker, whose completions a detach waits for). The forced detach that
// follows runs on a work item: the report returns while the detach cannot
// even start (its release needs the pipeline's mutex, held here), and the
// device is gone once the mutex is free.
TEST_F(DeviceRig, LogFailureDetachesOnAWorkItemNotOnTheReporter) {
  qor_device *d = attached_device(pl_, "qorhvl7");
  norwyn_mutex_lock(&pl_->coarse_lock);
  std::atomic<bool> returned{false};
  std::thread reporter([&] {
    qor_device_log_owner_ops.log_failed(d, &d->log, 4, 0, 0);
    returned = true;
  });
  const bool in_time = wait_for([&] { return returned.load(); }, 3000);
  EXPECT_TRUE(in_time) << "the report waited for the detach";
  // The work item's detach has started and waits for the mutex.
  EXPECT_TRUE(wait_for([&] { return qor_state_value(&pl_->client_state) == QOR_CLIENT_DETACHING; }));
  norwyn_mutex_unlock(&pl_->coarse_lock);
  reporter.join();
  EXPECT_TRUE(wait_for([&] { return qor_state_value(&pl_->client_state) == QOR_CLIENT_DETACHED; }));
  EXPECT_TRUE(wait_for([&] { return qor_device_count() == 0; }));
  EXPECT_EQ(pl_->device, nullptr);
  EXPECT_EQ(pl_->attach_count, 0u);
  EXPECT_EQ(count(lines(), "Switching qorhvl7 to read only mode"), 1u);
}

// Detach-all takes each device off the list as its detach frees it: every
// device goes, one whose users refuse the detach stays listed and counts
// as a failure, and the walk ends.
TEST_F(DeviceRig, DetachAllWalksTheListSafely) {
  std::vector<std::unique_ptr<uint8_t[]>> mems;
  std::vector<brellan_pipeline *> pipes;
  for (int i = 0; i < 4; i++) {
    mems.emplace_back(new uint8_t[sizeof(norwyn_nand_device)]());
    auto *nd = reinterpret_cast<norwyn_nand_device *>(mems.back().get());
    std::snprintf(nd->dev_name, sizeof nd->dev_name, "wyc%d", 10 + i);
    nd->bus_name = nd->dev_name;
    brellan_pipeline *p = &nd->pipeline;
    p->dev = nd;
    norwyn_mutex_init(&p->coarse_lock, "qor_coarse");
    qor_state_init(&p->client_state, "qor_client_state", QOR_CLIENT_DETACHED);
    qor_state_init(&p->channel_state, "qor_channel_state", NORWYN_CHANNEL_RUNNING);
    pipes.push_back(p);
  }
  qor_device *busy = nullptr;
  for (int i = 0; i < 4; i++) {
    qor_device *d = attached_device(pipes[i], ("qorhvl" + std::to_string(10 + i)).c_str());
    if (i == 2) (busy = d)->users = 1;
  }
  ASSERT_EQ(qor_device_count(), 4u);
  EXPECT_EQ(qor_detach_all_devices(), 1);
  EXPECT_EQ(qor_device_count(), 1u);
  EXPECT_EQ(count(lines(), "wyc12: failed to detach: EBUSY"), 1u);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(qor_state_value(&pipes[i]->client_state), i == 2 ? QOR_CLIENT_ATTACHED : QOR_CLIENT_DETACHED) << i;
  busy->users = 0;
  EXPECT_EQ(qor_detach_all_devices(), 0);
  EXPECT_EQ(qor_device_count(), 0u);
  for (brellan_pipeline *p : pipes) {
    qor_state_destroy(&p->client_state);
    qor_state_destroy(&p->channel_state);
    norwyn_mutex_destroy(&p->coarse_lock);
  }
}

}  // namespace
