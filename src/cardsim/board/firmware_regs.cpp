// Firmware, identity and control registers of the model card (see firmware_regs.h).
#include "cardsim/board/firmware_regs.h"

namespace cardsim {

namespace {
constexpr uint32_t kResetControl = 0x84;
constexpr uint32_t kEccControl = 0x41C, kRandomizerControl0 = 0x424, kRandomizerControl1 = 0x434;
constexpr uint32_t kResetFlush = 0xC84;
constexpr uint32_t kResetStatus = 0xC88;
constexpr uint32_t kPipelineCount = 0x1240;
constexpr uint32_t kToolBusy = 0x1264;
}  // namespace

FirmwareRegs::FirmwareRegs(Card &card) : card_(card) {
  const Profile &p = card.profile();
  pipeline_reg_ = uint32_t(p.get_u64("firmware.pipeline_register", p.pipelines));
  uint32_t incomplete = p.get_u64("firmware.incomplete_reset", 0) ? 1u : 0u;
  for (int i = 0; i < 2; i++) {
    incomplete_reset_[i] = incomplete;
    flushes_[i] = 0;
    flush_reg_[i] = 0;
  }
}

std::vector<uint32_t> FirmwareRegs::reset_writes(int pipeline) const {
  std::lock_guard<std::mutex> g(mu_);
  return resets_[pipeline & 1];
}

uint32_t FirmwareRegs::read(int pipeline, uint32_t reg) {
  switch (reg) {
    case kResetControl: {
      std::lock_guard<std::mutex> g(mu_);
      return resets_[pipeline].empty() ? 0 : resets_[pipeline].back();
    }
    case kResetFlush:
      return flush_reg_[pipeline];
    case kResetStatus:
      return incomplete_reset_[pipeline].load();
    case kPipelineCount:
      return pipeline_reg_;
    case kToolBusy:
      busy_polls_++;
      return busy_word_.load();
    default:
      return kUnmodelled;
  }
}

void FirmwareRegs::write(int pipeline, uint32_t reg, uint32_t value) {
  switch (reg) {
    case kResetControl: {
      {
        std::lock_guard<std::mutex> g(mu_);
        resets_[pipeline].push_back(value);
      }
      // Bit 0 resets the NAND controller: its ECC bypass and randomizer
      // control (0x41C, 0x424, 0x434) go back to 0, so a raw mode ends here
      // and the channel's bring-up programs them again.
      if (value & 1u)
        for (uint32_t r : {kEccControl, kRandomizerControl0, kRandomizerControl1}) card_.poke_ctrl(pipeline, r, 0);
      return;
    }
    case kResetFlush:
      flush_reg_[pipeline] = value;
      if (value == 1) {
        flushes_[pipeline]++;
        incomplete_reset_[pipeline] = 0;
      }
      return;
    case kToolBusy:
      set_tool_busy(value);
      return;
    default:
      return;
  }
}

namespace {

std::unique_ptr<Component> make(Card &card) {
  auto c = std::make_unique<FirmwareRegs>(card);
  FirmwareRegs *f = c.get();
  const Profile &p = card.profile();
  for (int pl = 0; pl < card.pipelines(); pl++) {
    const Windows w = Card::windows(pl);
    for (uint32_t reg : {kResetControl, kResetFlush, kResetStatus, kPipelineCount, kToolBusy}) {
      card.claim_ctrl(pl, reg, 4,
                      {[f, pl, w](uint32_t o) { return f->read(pl, o - w.ctrl); },
                       [f, pl, w](uint32_t o, uint32_t v) { f->write(pl, o - w.ctrl, v); }},
                      "firmware registers");
    }
    uint32_t temp = uint32_t(p.get_u64("sysmon.temperature", 41350)) & 0xFFFF;
    uint32_t core = uint32_t(p.get_u64("sysmon.core_voltage", 21845)) & 0xFFFF;
    uint32_t aux = uint32_t(p.get_u64("sysmon.aux_voltage", 54613)) & 0xFFFF;
    card.poke_ctrl(pl, 0x510, temp | temp << 16);
    card.poke_ctrl(pl, 0x514, core);
    card.poke_ctrl(pl, 0x518, aux);
    card.poke_ctrl(pl, 0x55C, core | core << 16);
    card.poke_ctrl(pl, 0x560, aux | aux << 16);
    uint32_t features = card.peek_ctrl(pl, 0x1204);
    if (p.get_u64("board.pmp", 0)) features |= 1u << 28;
    card.poke_ctrl(pl, 0x1204, features);
    card.poke_ctrl(pl, 0x122C, uint32_t(p.get_u64("board.config0", 0)));
    card.poke_ctrl(pl, 0x1234, uint32_t(p.get_u64("board.config1", 0)));
    card.poke_ctrl(pl, 0x1230, uint32_t(p.get_u64("board.config2", 0)));
    // Read-only words the firmware reports: the image in the controller's
    // flash that the next reset activates (by default the one running, so
    // no update is pending) and the option ROM base in the NOR flash (0:
    // the card carries no option ROM; the NOR flash is not modelled yet).
    const struct {
      uint32_t reg;
      uint32_t value;
    } reported[] = {
        {0x1258, uint32_t(p.get_u64("firmware.pending_version", p.fw_version))},
        {0x1268, uint32_t(p.get_u64("firmware.pending_revision", p.fw_revision))},
        {0x1248, uint32_t(p.get_u64("firmware.optrom_base", 0))},
    };
    for (const auto &r : reported) {
      uint32_t value = r.value;
      card.claim_ctrl(pl, r.reg, 4, {[value](uint32_t) { return value; }, [](uint32_t, uint32_t) {}},
                      "firmware registers");
    }
  }
  return c;
}

}  // namespace

}  // namespace cardsim

CARDSIM_REGISTER_COMPONENT(firmware_regs, cardsim::make);
