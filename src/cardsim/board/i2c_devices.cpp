/*
 * Simulates the parts on a card's two-wire bus byte by byte, then builds them from the profile and
 * maps the bus into every pipeline's controller window. A transfer reaches a device as an address
 * byte, whose bit 0 means read, followed by its data bytes. Each device keeps a pointer or phase
 * between those calls, so the address call has to come first to reset it. EEPROM contents outlive
 * the run through files in the card directory, written at a stop condition or when the component
 * stops.
 */
#include "cardsim/board/i2c_devices.h"

#include <cstdio>
#include <fstream>

#include "cardsim/core/card.h"
#include "cardsim/core/card_file.h"
#include "cardsim/board/factory_prom.h"
#include "cardsim/oldmedia/old_media_nand.h"

namespace cardsim {

// ---- EEPROM ----

Eeprom::Eeprom(uint8_t base, const I2cBus *bus, std::string file)
    : base_(base), bus_(bus), file_(std::move(file)), data_(1024, 0xFF) {}

void Eeprom::load(const std::vector<uint8_t> &bytes) {
  // Refilling with 0xFF first leaves the tail of a short image reading as erased; bytes past 1,024
  // are ignored. Loading does not set dirty_, so it causes no write to the file.
  data_.assign(1024, 0xFF);
  for (size_t i = 0; i < bytes.size() && i < 1024; i++) data_[i] = bytes[i];
}

void Eeprom::save() {
  // Cleared before the write is tried, so a failed save is reported once and tried again only
  // after another byte is stored.
  dirty_ = false;
  if (file_.empty()) return;
  std::string error;
  if (!write_card_file(file_, data_.data(), data_.size(), &error))
    fprintf(stderr, "cardsim: EEPROM %#x not saved: %s\n", base_, error.c_str());
}

bool Eeprom::on_address(uint8_t address) {
  // Turns the address into a block number: with base 0xA0, address 0xA4 gives 4 / 2 = block 2, so
  // offsets start at 0x200.
  block_ = uint32_t(((address & 0xFE) - base_) / 2) & 3;
  if (address & 1) {
    pointer_ = (block_ << 8) | (pointer_ & 0xFF);  // a read continues from the pointer in the addressed block
    expect_pointer_ = false;
  } else {
    // The next written byte is an offset, not data. A random read therefore writes the offset
    // first, then sends the read address, which keeps the low 8 bits of the pointer.
    expect_pointer_ = true;
  }
  return true;
}

bool Eeprom::on_write(uint8_t byte) {
  if (expect_pointer_) {
    pointer_ = (block_ << 8) | byte;
    expect_pointer_ = false;
    return true;
  }
  // A refused byte is still acknowledged and still moves the pointer, so the host can only notice
  // it by reading back.
  if (bus_ && bus_->write_protected()) {
    writes_refused++;
  } else {
    data_[pointer_] = byte;
    bytes_written++;
    dirty_ = true;
  }
  pointer_ = (block_ << 8) | ((pointer_ + 1) & 0xFF);  // the pointer wraps inside its block
  return true;
}

uint8_t Eeprom::on_read() {
  uint8_t v = data_[pointer_];
  // Reads run through all four blocks, unlike writes: 0x0FF is followed by 0x100, and 0x3FF by 0.
  pointer_ = (pointer_ + 1) & 0x3FF;
  return v;
}

void Eeprom::on_stop() {
  // Saves once per transaction instead of once per byte; a transaction that stored nothing leaves
  // the file alone.
  if (dirty_) save();
}

// ---- power monitor chip ----

namespace {

// The chip's calibration as the driver programs it (register 22 = 1,677
// over a 20 mOhm shunt): current register = shunt register x 1,677 / 4,096,
// 1 LSB = 40,000 / 32,767 mA; power register LSB = 480,000 / 19,660 mW.
constexpr uint32_t kCalibration = 1677;
constexpr uint16_t kShunt = 10005;  // x 10 uV: 100.05 mV, 5 A over the shunt (current register 4,096)
constexpr uint16_t kBus = 24300;    // / 2 mV: 12.15 V

// The product needs 32 bits: 10,005 x 1,677 = 16,778,385, and dividing by 4,096 gives 4,096.
uint16_t current_register(uint16_t shunt) { return uint16_t(uint32_t(shunt) * kCalibration / 4096); }

}  // namespace

uint16_t PowerMonitor::power_register() const {
  // Power of the present readings, rounded up so that a peak taken from it
  // never reads below the power the driver derives from the same current.
  uint64_t mv = regs[4] / 2;
  // The current register is signed; a negative current counts as no power. 4,096 gives 5,000 mA,
  // which at 12,150 mV is 60,750 mW and, rounded up, a register value of 2,489.
  uint64_t ma = uint64_t(int16_t(regs[6]) < 0 ? 0 : regs[6]) * 40000 / 32767;
  uint64_t mw = mv * ma / 1000;
  uint64_t reg = (mw * 19660 + 479999) / 480000;
  return uint16_t(reg > 0xFFFF ? 0xFFFF : reg);
}

PowerMonitor::PowerMonitor() {
  regs[0] = 0x8000;
  regs[1] = 0x0080;  // ready
  regs[2] = 132;
  // One steady load, every register consistent with it: the current and
  // the shunt voltage agree through the calibration, and each peak (7, 8
  // shunt, 9, 10 bus, 11 power) starts at the present reading.
  regs[3] = kShunt;
  regs[4] = kBus;
  regs[6] = current_register(kShunt);
  regs[7] = regs[8] = regs[3];
  regs[9] = regs[10] = regs[4];
  // Has to follow registers 4 and 6, from which power_register() computes its result.
  regs[11] = power_register();
  regs[21] = 0xFFF0;
  regs[22] = kCalibration;
}

bool PowerMonitor::on_address(uint8_t address) {
  if (address & 1) {
    // A read starts with the high byte again but keeps pointer_, so the same register can be
    // polled without sending its number each time.
    read_lsb_ = false;
  } else {
    phase_ = 0;
  }
  return true;
}

bool PowerMonitor::on_write(uint8_t byte) {
  if (phase_ == 0) {
    pointer_ = byte & 31;
    phase_ = 1;
  } else if (phase_ == 1) {
    msb_ = byte;
    phase_ = 2;
  } else {
    // A register changes only when both bytes have arrived; a transfer that stops after the high
    // byte leaves it as it was.
    uint16_t v = uint16_t(msb_ << 8 | byte);
    if (pointer_ >= 7 && pointer_ <= 11 && v == 1) {
      // Writing 1 to a peak register restarts it from the current reading.
      regs[pointer_] = pointer_ <= 8 ? regs[3] : pointer_ <= 10 ? regs[4] : power_register();
    } else {
      // Stored as is: a new calibration in register 22 does not recompute registers 6 or 11.
      regs[pointer_] = v;
    }
    // Back to the high byte, not to the pointer: further byte pairs in the same transfer overwrite
    // the same register.
    phase_ = 1;
  }
  return true;
}

uint8_t PowerMonitor::on_read() {
  uint8_t v = read_lsb_ ? uint8_t(regs[pointer_]) : uint8_t(regs[pointer_] >> 8);
  read_lsb_ = !read_lsb_;
  return v;
}

// ---- PCIe switch ----

bool PcieSwitch::on_address(uint8_t address) {
  if (address & 1) {
    read_index_ = 0;
  } else {
    cmd_len_ = 0;
  }
  return true;
}

bool PcieSwitch::on_write(uint8_t byte) {
  // Bytes after the fourth are acknowledged and dropped. A new write address resets only the
  // length, so a shorter command keeps the later bytes of the one before.
  if (cmd_len_ < 4) cmd_[cmd_len_++] = byte;
  return true;
}

// Builds a word-aligned offset below 4 KiB: the low two bits of the third byte become bits 10-11,
// the fourth byte bits 2-9. Bytes 0x01 and 0x8F give 0x400 | 0x23C = 0x63C.
uint32_t PcieSwitch::selected_register() const { return uint32_t(cmd_[2] & 3) << 10 | uint32_t(cmd_[3]) << 2; }

uint8_t PcieSwitch::on_read() {
  // Looked up with find() so that reading an unset register answers 0 without adding it to the
  // map.
  auto it = regs.find(selected_register());
  uint32_t v = it == regs.end() ? 0 : it->second;
  // Reading past four bytes repeats the same value from its high byte.
  int i = read_index_++ & 3;
  return uint8_t(v >> (8 * (3 - i)));
}

// ---- sensor microcontroller ----

bool SensorMcu::on_address(uint8_t address) {
  RegisterDevice::on_address(address);
  if (address & 1) {
    // A read of a record register streams the whole record table.
    stream_.clear();
    stream_pos_ = 0;
    // The table is copied into the stream at the read address, so a record changed during the
    // transfer shows up only in the next one. Other registers leave the stream empty.
    const std::vector<Record> *table = pointer_ == 17 ? &temperatures : pointer_ == 19 ? &powers : nullptr;
    if (table)
      for (const Record &r : *table) {
        // Five bytes per record: {1, 35} is sent as 01 23 00 00 00.
        stream_.push_back(r.id);
        for (int i = 0; i < 4; i++) stream_.push_back(uint8_t(r.value >> (8 * i)));
      }
  }
  return true;
}

uint8_t SensorMcu::read_reg(uint8_t reg) {
  // The length of the stream in bytes, not the number of records: one record reads 5. The byte can
  // express at most 51 records (255).
  if (reg == 16) return uint8_t(temperatures.size() * 5);
  if (reg == 18) return uint8_t(powers.size() * 5);
  return regs[reg];
}

uint8_t SensorMcu::on_read() {
  if (pointer_ == 17 || pointer_ == 19) return stream_pos_ < stream_.size() ? stream_[stream_pos_++] : 0xFF;
  return RegisterDevice::on_read();
}

// ---- the component ----

namespace {
std::vector<uint8_t> read_file(const std::string &path, bool *found) {
  // found separates a missing file from an empty one: an empty file still counts as kept contents
  // and gives an erased EEPROM, not a factory image.
  std::ifstream f(path, std::ios::binary);
  *found = bool(f);
  if (!f) return {};
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
}  // namespace

I2cComponent::I2cComponent(Card &card) : card_(card), bus_(card.pipelines(), &card.faults()) {
  const Profile &p = card.profile();
  switch_ = std::make_shared<BoardSwitch>(uint8_t(p.get_u64("i2c.switch_value", 8)));
  switch_->present = p.get_u64("i2c.switch", 1) != 0;
  bus_.attach(switch_);

  struct {
    uint8_t base;
    const char *key;
    uint64_t dflt;
  } proms[] = {{0xA0, "i2c.eeprom_main", 1}, {0xA8, "i2c.eeprom_adapter_a", 0}, {0xB0, "i2c.eeprom_adapter_b", 0}};
  for (auto &pr : proms) {
    char name[32];
    snprintf(name, sizeof(name), "eeprom_%02x.bin", pr.base);
    // Without a card directory the name stays empty, which turns off both loading and saving.
    std::string file = card.dir().empty() ? std::string() : card.dir() + "/" + name;
    auto e = std::make_shared<Eeprom>(pr.base, &bus_, file);
    // A card of the older format carries an adapter PROM in the older MID form.
    const bool old_prom = pr.base == 0xA8 && p.get_u64("old_media.enabled", 0) != 0;
    // The profile key overrides the default, so even the older format's adapter PROM can be
    // switched off.
    e->present = p.get_u64(pr.key, old_prom ? 1 : pr.dflt) != 0;
    bool found = false;
    std::vector<uint8_t> bytes = file.empty() ? std::vector<uint8_t>() : read_file(file, &found);
    if (found) {
      e->load(bytes);
    } else if (pr.base == 0xA0 || old_prom) {
      e->load(old_prom ? old_media_identity_prom(p) : factory_identity_image(FactoryIdentity::from_profile(p)));
      // Written at once so that the next start finds the same identity; an absent part leaves no
      // file behind.
      if (!file.empty() && e->present) e->save();
    }
    eeproms_[pr.base] = e;
    bus_.attach(e);
  }

  leds_ = std::make_shared<LedDriver>();
  leds_->present = p.get_u64("i2c.led", 1) != 0;
  bus_.attach(leds_);
  temp_ = std::make_shared<TempSensor>(uint8_t(p.get_u64("i2c.temp_sensor_address", 0x98)),
                                       int8_t(p.get_u64("i2c.board_temp_c", 35)));
  temp_->present = p.get_u64("i2c.temp_sensor", 1) != 0;
  bus_.attach(temp_);
  power_ = std::make_shared<PowerMonitor>();
  power_->present = p.get_u64("i2c.power_monitor", 1) != 0;
  bus_.attach(power_);
  pcie_ = std::make_shared<PcieSwitch>();
  pcie_->present = p.get_u64("i2c.pcie_switch", 0) != 0;
  pcie_->regs[0x63C] = p.get_u64("i2c.external_power", 0) ? 0x4u : 0u;
  bus_.attach(pcie_);
  struct {
    uint8_t address;
    const char *key;
    uint64_t dflt;
  } mcus[] = {{0x88, "i2c.sensor_mcu", 1}, {0x8A, "i2c.sensor_boot", 0}, {0x8C, "i2c.sensor_mcu2", 0}};
  for (auto &m : mcus) {
    auto d = std::make_shared<SensorMcu>(m.address);
    // Absent parts are attached too and merely marked, so sensor_mcu() still finds them and
    // presence can change later.
    d->present = p.get_u64(m.key, m.dflt) != 0;
    d->regs[4] = uint8_t(p.get_u64("i2c.position", 0));
    // Record 1 takes the same profile value as the board sensor. The power table starts empty, so
    // register 18 reads 0.
    d->temperatures.push_back({1, uint32_t(p.get_u64("i2c.board_temp_c", 35))});
    mcus_[m.address] = d;
    bus_.attach(d);
  }

  for (int pl = 0; pl < card.pipelines(); pl++) {
    uint32_t ctrl = Card::windows(pl).ctrl;
    // The handlers receive offsets that include the window base, hence the subtraction. Reading
    // 0x1000 gives 0 and writing 0x1004 does nothing.
    card.claim_ctrl(pl, 0x1000, 8,
                    {[this, ctrl](uint32_t off) { return off - ctrl == 0x1004 ? bus_.read_hw_status() : 0u; },
                     [this, ctrl](uint32_t off, uint32_t v) {
                       if (off - ctrl == 0x1000) bus_.write_hw_command(v);
                     },
                     true},
                    "i2c-engine");
    card.claim_ctrl(pl, 0x100C, 4,
                    {[this](uint32_t) { return bus_.read_wp(); }, [this](uint32_t, uint32_t v) { bus_.write_wp(v); },
                     true},
                    "i2c-wp");
    // Only the line register passes on the pipeline number; the engine and write-protection
    // handlers act on the one shared bus state whichever window is used.
    card.claim_ctrl(pl, 0x1010, 4,
                    {[this, pl](uint32_t) { return bus_.read_lines(pl); },
                     [this, pl](uint32_t, uint32_t v) { bus_.write_lines(pl, v); }, true},
                    "i2c");
  }
}

void I2cComponent::stop() {
  // Flushes bytes stored by a transaction that never reached its stop condition; EEPROMs without
  // changes write nothing.
  for (auto &e : eeproms_) e.second->on_stop();
}

// Takes the base address only: 0xA0 finds the main EEPROM, 0xA2 returns null although that EEPROM
// answers there.
Eeprom *I2cComponent::eeprom(uint8_t base) {
  auto it = eeproms_.find(base);
  return it == eeproms_.end() ? nullptr : it->second.get();
}

SensorMcu *I2cComponent::sensor_mcu(uint8_t address) {
  auto it = mcus_.find(address);
  return it == mcus_.end() ? nullptr : it->second.get();
}

namespace {
std::unique_ptr<Component> make_i2c(Card &card) { return std::make_unique<I2cComponent>(card); }
}  // namespace

}  // namespace cardsim

CARDSIM_REGISTER_COMPONENT(i2c, cardsim::make_i2c);
