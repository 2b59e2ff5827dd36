// The driver loaded over model cards: control devices per pipeline,
// include and exclude lists, split cards and their pipeline limit, the
// minimal-mode reasons with their messages, the start-up reset, the
// bounded tool wait, indirect-window cards, automatic attach threads and a
// detach racing the card's interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel/brellan/card/brellan_attach.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/card/brellan_devinit.h"
#include "kernel/brellan/card/brellan_minimal.h"
#include "kernel/brellan/card/brellan_probe.h"
#include "kernel/core/norwyn_ioctl.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "platform/fault_point.h"
#include "probe_rig.h"

namespace {

TEST(Probe, EachCardGetsItsControlDevice) {
  ParamGuard params;
  for (int n : {1, 2}) {
    std::vector<Settings> cards(n);
    Rig rig(cards);
    ASSERT_EQ(rig.load(), 0) << rig.log();
    for (int i = 0; i < n; i++) {
      std::string dev = "/dev/wyc" + std::to_string(i);
      EXPECT_TRUE(rig.exists(dev)) << dev << "\n" << rig.log();
      EXPECT_EQ(rig.said(("probed wyc" + std::to_string(i)).c_str()), 1u) << rig.log();
    }
    EXPECT_FALSE(rig.exists("/dev/wyc" + std::to_string(n)));
    rig.unload();
    expect_clean_stop();
    EXPECT_FALSE(rig.exists("/dev/wyc0"));
  }
}

TEST(Probe, IncludeAndExcludeLists) {
  ParamGuard params;
  Rig rig({{}, {}});
  std::string a = rig.pci_name(0), b = rig.pci_name(1);
  std::string prefix = a.substr(0, a.size() - 1);  // without the function digit
  struct Case {
    std::string include, exclude;
    bool bound0, bound1;
  } cases[] = {
      {"", "", true, true},
      {a, "", true, false},
      {b + "," + a, "", true, true},
      {"", b, true, false},
      {a, a, false, false},  // exclude wins
      {prefix, "", false, false},
      {"," + b + ",", "", false, true},
  };
  for (const Case &c : cases) {
    set_text_param(include_devices, c.include);
    set_text_param(exclude_devices, c.exclude);
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_EQ(rig.control(0) != nullptr, c.bound0) << c.include << " / " << c.exclude;
    EXPECT_EQ(rig.control(1) != nullptr, c.bound1) << c.include << " / " << c.exclude;
    int ignored = (c.bound0 ? 0 : 1) + (c.bound1 ? 0 : 1);
    EXPECT_EQ(rig.said("ignoring device"), size_t(ignored)) << rig.log();
    rig.unload();
    expect_clean_stop();
  }
}

TEST(Probe, SplitCardAttachesBothPipelinesAndNoMore) {
  ParamGuard params;
  struct Case {
    const char *reg;
    int devices;
    bool clamp_message;
  } cases[] = {{"2", 2, false}, {"5", 2, true}, {"0xcafecafe", 1, false}, {"1", 1, false}};
  for (const Case &c : cases) {
    // A card whose PROM carries no bus clock: its master runs minimal and
    // the further pipeline follows it.
    Rig rig({{{"firmware.pipelines", "2"}, {"firmware.pipeline_register", c.reg}, {"identity.clock_period_ps", "0"}}});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_TRUE(rig.exists("/dev/wyc0"));
    EXPECT_EQ(rig.exists("/dev/wyc1"), c.devices == 2) << c.reg << "\n" << rig.log();
    EXPECT_EQ(rig.control(0)->pipeline_count, c.devices);
    EXPECT_EQ(rig.said("attaching the first 2") == 1, c.clamp_message) << rig.log();
    if (c.devices == 2) {
      EXPECT_EQ(rig.said("Starting virtual controller"), 1u);
      EXPECT_EQ(rig.said("pipeline 0 is in minimal mode."), 1u) << rig.log();
      // Pipeline 1 reads through its own windows.
      EXPECT_EQ(rig.control(0)->devices[1]->pipeline.csr.ctrl, rig.control(0)->bar + 0x10000);
    }
    rig.unload();
    expect_clean_stop();
  }
}

// Loads one card with `settings` and answers the device's minimal flags.
uint32_t flags_of(Rig &rig) {
  brellan_pci_control *c = rig.control(0);
  return c && c->devices[0] ? c->devices[0]->flags : 0xDEADu;
}

int identity_ok(brellan_pipeline *, norwyn_nand_device *) { return 0; }
int identity_fails(brellan_pipeline *, norwyn_nand_device *) { return -1; }

TEST(Probe, MinimalModeReasonsAndMessages) {
  ParamGuard params;
  int (*saved_identity)(brellan_pipeline *, norwyn_nand_device *) = brellan_identity_load;
  // The board identity comes from a stand-in (loads, fails) or, for the
  // reasons a profile knob reaches through the identity PROM, from the
  // card's own PROM.
  enum Identity { ok, fails, prom };
  struct Case {
    Settings card;
    int force;
    Identity identity;
    uint32_t reason;
    const char *says;
  } cases[] = {
      // The stand-in identity carries no firmware configuration, which the
      // channel bring-up of the data path refuses.
      {{}, 0, ok, BRELLAN_REASON_HW_FAILURE, "Unsupported firmware configuration"},
      {{}, 0, fails, BRELLAN_REASON_MID, "MINIMAL MODE DRIVER: failed to load midprom data"},
      {{{"i2c.eeprom_main", "0"}}, 0, prom, BRELLAN_REASON_MID, "MINIMAL MODE DRIVER: failed to load midprom data"},
      // An adapter board that needs external power and has none, no
      // override and no power monitor.
      {{{"identity.board_kind", "2"}, {"i2c.power_monitor", "0"}}, 0, prom, BRELLAN_REASON_POWER,
       "MINIMAL MODE DRIVER: Insufficient power available."},
      {{}, 1, ok, BRELLAN_REASON_FORCED, "MINIMAL MODE DRIVER: forced by module parameter."},
      {{{"firmware.version", "0x70040c"}}, 0, ok, BRELLAN_REASON_FIRMWARE,
       "Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12."},
      {{{"firmware.version", "0x700800"}}, 0, ok, BRELLAN_REASON_FIRMWARE,
       "Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0."},
      {{{"firmware.controller_revision", "109321"}}, 0, ok, BRELLAN_REASON_FIRMWARE,
       "Firmware version 109322 or greater is required. Current firmware version is 109321."},
      {{{"firmware.controller_revision", "0x4001ab58"}}, 0, ok, BRELLAN_REASON_FIRMWARE,
       "poisoned version - Internal use only! ver = 0x4001AB58."},
      {{{"sysmon.core_voltage", "20000"}}, 0, ok, BRELLAN_REASON_HW_FAILURE, "Invalid FPGA core voltage"},
      {{{"sysmon.aux_voltage", "60000"}}, 0, ok, BRELLAN_REASON_HW_FAILURE, "MINIMAL MODE DRIVER: hardware failure."},
      // Accepted windows: 7.1.13 and revision 105900 + 9422 (= 109422).
      {{{"firmware.version", "0x70040d"}}, 0, ok, BRELLAN_REASON_HW_FAILURE, "Firmware version 7.1.13 "},
      {{{"firmware.controller_revision", "105900"}, {"firmware.revision", "9422"}}, 0, ok, BRELLAN_REASON_HW_FAILURE,
       "Firmware version 7.1.16 109422"},
  };
  for (const Case &c : cases) {
    force_minimal_mode = c.force;
    brellan_identity_load = c.identity == ok ? identity_ok : c.identity == fails ? identity_fails : saved_identity;
    Rig rig({c.card});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_TRUE(rig.exists("/dev/wyc0"));
    uint32_t flags = flags_of(rig);
    EXPECT_EQ(flags, c.reason) << c.says << "\n" << rig.log();
    EXPECT_EQ(rig.said(c.says), 1u) << c.says << "\n" << rig.log();
    EXPECT_EQ(rig.control(0)->devices[0]->attach_disabled, 1u);
    rig.unload();
    expect_clean_stop();
  }
  brellan_identity_load = saved_identity;
}

// What the pipeline's init answers decides the remaining reasons.
int g_init_result = 0;
int init_answers(brellan_pipeline *, norwyn_nand_device *) { return g_init_result; }

TEST(Probe, PipelineInitResultsBecomeTheirReasons) {
  ParamGuard params;
  int (*saved_identity)(brellan_pipeline *, norwyn_nand_device *) = brellan_identity_load;
  int (*saved_init)(brellan_pipeline *, norwyn_nand_device *) = brellan_datapath.pipeline_init;
  brellan_identity_load = identity_ok;
  brellan_datapath.pipeline_init = init_answers;
  struct Case {
    int result;
    uint32_t reason;
    const char *says;
  } const cases[] = {
      {-4, BRELLAN_REASON_DUAL_PLANE, "MINIMAL MODE DRIVER: dual plane mode failed."},
      {-1024, BRELLAN_REASON_NAND, "MINIMAL MODE DRIVER: unsupported NAND."},
      {-4096, BRELLAN_REASON_HW_FAILURE, "MINIMAL MODE DRIVER: hardware failure."},
      {-7, BRELLAN_REASON_CHANNEL, "MINIMAL MODE DRIVER: General channel initialization failure. error code:-7"},
  };
  for (const Case &c : cases) {
    g_init_result = c.result;
    Rig rig({{}});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_TRUE(rig.exists("/dev/wyc0"));
    EXPECT_EQ(flags_of(rig), c.reason) << c.result;
    EXPECT_EQ(rig.said(c.says), 1u) << c.says << "\n" << rig.log();
    EXPECT_EQ(rig.control(0)->devices[0]->attach_disabled, 1u);
    rig.unload();
    expect_clean_stop();
  }
  brellan_datapath.pipeline_init = saved_init;
  brellan_identity_load = saved_identity;
}

TEST(Probe, StartupResetSequenceAndIncompleteReset) {
  ParamGuard params;
  Rig rig({{{"firmware.incomplete_reset", "1"}}});
  ASSERT_EQ(rig.load(), 0) << rig.log();
  auto *regs = rig.card(0).find_component<cardsim::FirmwareRegs>();
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(rig.said("incomplete reset detected - flushing."), 1u);
  EXPECT_EQ(regs->flushes(0), 1u);
  // The reset pulses; the pipeline reached its init, so no minimal-mode reset.
  std::vector<uint32_t> want = {0xFFFFFFFFu, 0, 1, 0};
  EXPECT_EQ(regs->reset_writes(0), want);
  EXPECT_EQ(rig.said("using MSI interrupts"), 1u);
  rig.unload();
  expect_clean_stop();
}

TEST(Probe, ForcedMinimalModeResetsThePipeline) {
  ParamGuard params;
  force_minimal_mode = 1;
  Rig rig({{}});
  ASSERT_EQ(rig.load(), 0) << rig.log();
  auto *regs = rig.card(0).find_component<cardsim::FirmwareRegs>();
  std::vector<uint32_t> want = {0xFFFFFFFFu, 0, 1, 0, 0x20000000u, 0};
  EXPECT_EQ(regs->reset_writes(0), want);
  rig.unload();
  expect_clean_stop();
}

TEST(Probe, ToolHoldingTheCardIsWaitedForWithALimit) {
  ParamGuard params;
  uint32_t saved = brellan_tool_wait_ms;
  {
    Rig rig({{{"fault.1", "reg_read ctrl+0x1264 1x3 value 1"}}});  // a tool holds the card for three reads
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_EQ(rig.said("waiting for userspace tool(s)"), 2u) << rig.log();  // and "done waiting"
    EXPECT_EQ(rig.said("done waiting for userspace tool(s)"), 1u);
    EXPECT_TRUE(rig.exists("/dev/wyc0"));
    rig.unload();
  }
  {
    brellan_tool_wait_ms = 50;
    Rig rig({{{"fault.1", "reg_read ctrl+0x1264 1+ value 1"}}});  // and for good
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_EQ(rig.said("still hold the card after 50 ms"), 1u) << rig.log();
    EXPECT_EQ(rig.said("Driver probe failed on all pipelines"), 1u);
    EXPECT_FALSE(rig.exists("/dev/wyc0"));
    EXPECT_EQ(rig.control(0), nullptr);
    rig.unload();
  }
  brellan_tool_wait_ms = saved;
  expect_clean_stop();
}

TEST(Probe, IndirectWindowCardReadsItsFirmwareThroughTheWindow) {
  ParamGuard params;
  Rig rig({{{"firmware.indirect", "1"}}});
  ASSERT_EQ(rig.load(), 0) << rig.log();
  ASSERT_NE(rig.control(0), nullptr);
  EXPECT_TRUE(rig.control(0)->csr.indirect);
  EXPECT_EQ(rig.said("firmware is incompatible"), 0u) << rig.log();
  EXPECT_EQ(rig.said("Firmware version 7.1.16 109400"), 1u) << rig.log();
  EXPECT_EQ(rig.said("failed to load midprom data"), 0u) << rig.log();  // the identity PROM over the two-wire bus
  EXPECT_GT(rig.card(0).indirect_refusals(), 0u);
  rig.unload();
  expect_clean_stop();
}

TEST(Probe, UnloadIsCleanForEveryAttachMode) {
  ParamGuard params;
  for (int bg : {0, 1})
    for (int aa : {0, 1})
      for (int pa : {0, 1}) {
        background_attach = bg;
        auto_attach = aa;
        parallel_attach = pa;
        Rig rig({{}, {{"firmware.pipelines", "2"}}});
        ASSERT_EQ(rig.load(), 0) << rig.log();
        EXPECT_EQ(rig.said("not auto attaching device"), aa ? 0u : 3u) << rig.log();
        if (bg == 0) {
          EXPECT_EQ(qor_auto_attach_pending(), 0u);
        }
        rig.unload();
        expect_clean_stop();
      }
}

// An attach thread that cannot be created must not leave the pending count
// raised: the load with background_attach 0 would never finish.
TEST(Probe, AttachThreadFailureRunsTheAttachInPlace) {
  ParamGuard params;
  background_attach = 0;
  auto_attach = 1;
  parallel_attach = 1;
  // A card whose pipeline stays minimal (no bus clock in its PROM) starts
  // no worker, so the attach thread is the first thread the load creates.
  Rig rig({{{"identity.clock_period_ps", "0"}}});
  ASSERT_EQ(platform_fault_arm("thread.create", 0, 1, -ENOMEM), 0);
  ASSERT_EQ(rig.load(), 0) << rig.log();
  EXPECT_EQ(platform_fault_fired("thread.create"), 1u);
  platform_fault_disarm("thread.create");
  EXPECT_EQ(rig.said("cannot start the attach thread"), 1u) << rig.log();
  EXPECT_EQ(qor_auto_attach_pending(), 0u);
  rig.unload();
  expect_clean_stop();
}

// The module stop waits for an automatic attach still running: each attach
// is held until the test begins the stop (a minute at most).
std::atomic<int> slow_attaches{0};
std::mutex stop_mutex;
std::condition_variable stop_begun;
bool stopping = false;
int slow_attach(norwyn_nand_device *) {
  {
    std::unique_lock<std::mutex> g(stop_mutex);
    stop_begun.wait_for(g, std::chrono::minutes(1), [] { return stopping; });
  }
  slow_attaches++;
  return -EAGAIN;
}

void begin_stop(bool on) {
  std::lock_guard<std::mutex> g(stop_mutex);
  stopping = on;
  stop_begun.notify_all();
}

TEST(Probe, StopWaitsForPendingAttaches) {
  ParamGuard params;
  background_attach = 1;
  auto_attach = 1;
  parallel_attach = 1;
  int (*saved)(norwyn_nand_device *) = qor_auto_attach_body;
  qor_auto_attach_body = slow_attach;
  slow_attaches = 0;
  begin_stop(false);
  {
    Rig rig({{}, {}});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    EXPECT_EQ(slow_attaches.load(), 0);
    begin_stop(true);
    rig.unload();
    EXPECT_EQ(slow_attaches.load(), 2);
  }
  qor_auto_attach_body = saved;
  expect_clean_stop();
}

// Interrupts keep arriving while the card is removed: the entry must never
// reach a device that is being freed.
std::atomic<int> serviced{0};
int counting_service(brellan_pipeline *pl) {
  serviced++;
  return pl->dev->pipeline_index + 1;
}

TEST(Probe, DetachRacesTheCardsInterrupts) {
  ParamGuard params;
  int (*saved)(brellan_pipeline *) = brellan_intr_fast_pipeline;
  brellan_intr_fast_pipeline = counting_service;
  for (int round = 0; round < 3; round++) {
    serviced = 0;
    // Pipelines without a data path (no bus clock in the PROM), so every
    // interrupt reaches the pipeline service this test counts.
    Rig rig({{{"firmware.pipelines", "2"}, {"identity.clock_period_ps", "0"}}});
    ASSERT_EQ(rig.load(), 0) << rig.log();
    brellan_pci_control *c = rig.control(0);
    ASSERT_EQ(c->pipeline_count, 2);
    for (auto *d : c->devices) brellan_intr_active_set(d);
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      while (!stop) {
        rig.card(0).post_interrupt(0, 1);
        rig.card(0).post_interrupt(1, 2);
        std::this_thread::yield();
      }
    });
    while (serviced.load() < 4) std::this_thread::yield();
    rig.unload();
    stop = true;
    poster.join();
    EXPECT_GE(serviced.load(), 4);
  }
  brellan_intr_fast_pipeline = saved;
  expect_clean_stop();
}

int reset_ok(brellan_pipeline *) { return 0; }
int reset_no_device(brellan_pipeline *) { return -ENODEV; }

// The channel user lock and the channel restart of a registered device.
TEST(Probe, ChannelLockUnlockAndReinit) {
  ParamGuard params;
  Rig rig({{}});
  ASSERT_EQ(rig.load(), 0) << rig.log();
  norwyn_nand_device *dev = rig.control(0)->devices[0];
  brellan_pipeline *pl = &dev->pipeline;
  uint32_t ch = 0;
  struct Step {
    norwyn_ioctl_handler fn;
    uint32_t channel;
    int rc;
    uint32_t count_after;
  } steps[] = {
      {norwyn_ioctl_channel_unlock, 0, -EINVAL, 0},  // nothing to give back: no wrap
      {norwyn_ioctl_channel_lock, 0, 0, 1},
      {norwyn_ioctl_channel_lock, 0, 0, 2},
      {norwyn_ioctl_channel_unlock, 0, 0, 1},
      {norwyn_ioctl_channel_unlock, 0, 0, 0},
      {norwyn_ioctl_channel_unlock, 0, -EINVAL, 0},
      {norwyn_ioctl_channel_lock, 1, -EINVAL, 0},
  };
  for (const Step &s : steps) {
    ch = s.channel;
    EXPECT_EQ(s.fn(&ch, dev, pl), s.rc);
    EXPECT_EQ(pl->channel_lock_count, s.count_after);
  }
  ch = 0;
  pl->channel_lock_refusal = 1;  // a storage device exists on the channel
  EXPECT_EQ(norwyn_ioctl_channel_lock(&ch, dev, pl), -EBUSY);
  EXPECT_EQ(norwyn_ioctl_channel_reinit(&ch, dev, pl), -EBUSY);
  pl->channel_lock_refusal = 0;
  pl->client_kind = 2;  // a format runs
  EXPECT_EQ(norwyn_ioctl_channel_reinit(&ch, dev, pl), -EBUSY);
  pl->client_kind = 0;

  // The restart's own result, and the channel state it leaves: the data
  // path's reset runs the channel's bring-up again and the channel runs;
  // a reset that fails leaves it BAD; a restart of a BAD channel brings it
  // back.
  const size_t bringups = rig.said("Powercut flush:");
  EXPECT_EQ(norwyn_ioctl_channel_reinit(&ch, dev, pl), 0) << rig.log();
  EXPECT_EQ(rig.said("Powercut flush:"), bringups + 1) << rig.log();
  EXPECT_EQ(qor_state_value(&pl->channel_state), int32_t(NORWYN_CHANNEL_RUNNING));
  EXPECT_EQ(rig.said("Failing channel."), 0u) << rig.log();
  int (*saved)(brellan_pipeline *) = brellan_channel_reset;
  brellan_channel_reset = reset_no_device;
  EXPECT_EQ(norwyn_ioctl_channel_reinit(&ch, dev, pl), -ENODEV);
  EXPECT_EQ(qor_state_value(&pl->channel_state), int32_t(NORWYN_CHANNEL_BAD));
  EXPECT_EQ(rig.said("Failing channel."), 1u) << rig.log();
  brellan_channel_reset = reset_ok;
  EXPECT_EQ(norwyn_ioctl_channel_reinit(&ch, dev, pl), 0);
  EXPECT_EQ(qor_state_value(&pl->channel_state), int32_t(NORWYN_CHANNEL_RUNNING));
  brellan_channel_reset = saved;

  // A failure while the channel starts is queued, never lost.
  brellan_channel_start_begin(pl);
  brellan_fail_channel(pl, true);
  EXPECT_EQ(qor_state_value(&pl->channel_state), int32_t(NORWYN_CHANNEL_RUNNING));
  EXPECT_EQ(rig.said("queueing channel failure."), 1u);
  uint32_t old = brellan_channel_start_finish(pl);
  EXPECT_EQ(old & 7u, 7u);
  EXPECT_EQ(pl->init_flags & 7u, 0u);
  // Failing twice reports once.
  brellan_fail_channel(pl, false);
  brellan_fail_channel(pl, false);
  EXPECT_EQ(rig.said("Failing channel."), 2u) << rig.log();
  rig.unload();
  expect_clean_stop();
}

// Taking the device lock on the master slows the interrupt timer of every
// pipeline of a split card; a further pipeline's lock leaves the others be.
TEST(Probe, DeviceLockOnTheMasterSetsEveryPipelinesInterruptTimer) {
  ParamGuard params;
  Rig rig({{{"firmware.pipelines", "2"}, {"firmware.pipeline_register", "2"}}});
  ASSERT_EQ(rig.load(), 0) << rig.log();
  brellan_pci_control *card = rig.control(0);
  ASSERT_EQ(card->pipeline_count, 2);
  brellan_pipeline *p0 = &card->devices[0]->pipeline, *p1 = &card->devices[1]->pipeline;
  auto timer = [](brellan_pipeline *pl) { return brellan_ctrl_read(&pl->csr, 0x94); };
  brellan_ctrl_write(&p0->csr, 0x94, 7);
  brellan_ctrl_write(&p1->csr, 0x94, 7);

  norwyn_ioctl_lock_t rec = {};
  rec.operation = NORWYN_LOCK_TAKE;
  ASSERT_EQ(norwyn_ioctl_lock(&rec, card->devices[1], p1), 0);
  EXPECT_EQ(timer(p0), 7u);
  EXPECT_EQ(timer(p1), 7u);
  rec.operation = NORWYN_LOCK_RELEASE;
  ASSERT_EQ(norwyn_ioctl_lock(&rec, card->devices[1], p1), 0);

  rec.operation = NORWYN_LOCK_TAKE;
  ASSERT_EQ(norwyn_ioctl_lock(&rec, card->devices[0], p0), 0);
  EXPECT_EQ(timer(p0), 1000000u);
  EXPECT_EQ(timer(p1), 1000000u);
  EXPECT_EQ(p0->interrupt_timer, 1000000u);
  rec.operation = NORWYN_LOCK_RELEASE;
  ASSERT_EQ(norwyn_ioctl_lock(&rec, card->devices[0], p0), 0);
  rig.unload();
  expect_clean_stop();
}

// The register, link and dump requests of a registered device reach the
// card through its services: interrupt timers and timing words land in
// the card's registers and read back, the PCI Express capability gives the
// link values, a dump logs its reason under the device's name.
TEST(Probe, HardwareRequestsReachTheCardThroughItsServices) {
  ParamGuard params;
  Rig rig({{}});
  ASSERT_EQ(rig.load(), 0) << rig.log();
  norwyn_nand_device *dev = rig.control(0)->devices[0];
  brellan_pipeline *pl = &dev->pipeline;
  auto reg = [&](uint32_t off) { return brellan_ctrl_read(&pl->csr, off); };

  norwyn_ioctl_intr_timers_t t = {};
  t.timer0 = 0x1234;
  t.timer1 = 0;  // zero leaves the register as it is
  brellan_ctrl_write(&pl->csr, 0x98, 77);
  ASSERT_EQ(norwyn_ioctl_set_intr_timers(&t, dev, pl), 0);
  EXPECT_EQ(reg(0x94), 0x1234u);
  EXPECT_EQ(reg(0x98), 77u);
  memset(&t, 0xEE, sizeof t);
  ASSERT_EQ(norwyn_ioctl_get_intr_timers(&t, dev, pl), 0);
  EXPECT_EQ(t.timer0, 0x1234u);
  EXPECT_EQ(t.timer1, 0u);
  EXPECT_EQ(t.monitor, reg(0x510) & 0xFFFFu);

  norwyn_ioctl_timing_t tm = {};
  tm.operation = 0;
  tm.program = 1;
  tm.field_lo = 0x1111;
  tm.field_hi = 0x2222;
  tm.bit31 = 1;
  ASSERT_EQ(norwyn_ioctl_timing_control(&tm, dev, pl), 0);
  EXPECT_EQ(reg(0x1048), 0x1111u | (0x2222u << 16) | (1u << 31));
  EXPECT_EQ(reg(0x94), 1u);
  EXPECT_EQ(reg(0x1044), 0u);
  memset(&tm, 0, sizeof tm);
  tm.operation = 1;
  ASSERT_EQ(norwyn_ioctl_timing_control(&tm, dev, pl), 0);
  EXPECT_EQ(tm.field_lo, 0x1111u);
  EXPECT_EQ(tm.field_hi, 0x2222u);
  EXPECT_EQ(tm.bit15, 0u);
  EXPECT_EQ(tm.bit31, 1u);
  tm.operation = 2;
  EXPECT_EQ(norwyn_ioctl_timing_control(&tm, dev, pl), -EINVAL);

  norwyn_ioctl_pcie_link_t link = {};
  ASSERT_EQ(norwyn_ioctl_get_pcie_link(&link, dev, pl), 0);
  EXPECT_NE(link.card.max_width, 0u);
  EXPECT_NE(link.card.cur_speed, 0u);

  struct {
    uint32_t selector;
    int rc;
    const char *logged;
  } const dumps[] = {
      {0, 0, "State dump requested."},
      {1, 0, "State dump requested."},
      {2, 0, "PCIe link counters requested."},
      {4, -EINVAL, nullptr},
  };
  for (const auto &d : dumps) {
    size_t before = d.logged ? rig.said(d.logged) : 0;
    uint32_t sel = d.selector;
    EXPECT_EQ(norwyn_ioctl_pcie_counters_dump(&sel, dev, pl), d.rc) << d.selector;
    if (d.logged) {
      EXPECT_EQ(rig.said((std::string(brellan_dev_name(dev)) + ": " + d.logged).c_str()),
                before + 1)
          << rig.log();
    }
  }

  uint32_t ch = 0;
  pl->client_kind = 2;
  EXPECT_EQ(norwyn_ioctl_channel_reinit(&ch, dev, pl), -EBUSY);
  pl->client_kind = 0;
  EXPECT_EQ(rig.said((std::string(brellan_dev_name(dev)) +
                      ": channel reinit refused: the channel is in use")
                         .c_str()),
            1u)
      << rig.log();
  rig.unload();
  expect_clean_stop();
}

TEST(Probe, DeviceListAndExternalPowerMatching) {
  struct ListCase {
    const char *list, *name;
    int match;
  } lists[] = {{"0000:01:00.0", "0000:01:00.0", 1}, {"0000:01:00", "0000:01:00.0", 0}, {"a,0000:01:00.0,b", "0000:01:00.0", 1},
               {"", "x", 0}, {"x", "", 0}, {",,", "x", 0}};
  for (const ListCase &c : lists) EXPECT_EQ(brellan_device_in_list(c.list, c.name), c.match) << c.list;

  struct PowerCase {
    const char *list, *serial;
    int match;
    uint32_t limit;
  } power[] = {
      {"1000001,1000002:25", "1000002", 1, 24750}, {"1000001,1000002:25", "1000001", 1, 0},
      {"1000001,1000002:25", "100000", 0, 0},      {"1000001:0", "1000001", 1, 0},
      {"1000001:x5", "1000001", 1, 0},             {"10000011", "1000001", 0, 0},
  };
  for (const PowerCase &c : power) {
    uint32_t limit = 0;
    EXPECT_EQ(brellan_external_power_match(c.list, c.serial, &limit), c.match) << c.list << " " << c.serial;
    EXPECT_EQ(limit, c.limit) << c.list << " " << c.serial;
  }
}

}  // namespace
