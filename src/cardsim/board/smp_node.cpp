// The SMP application and boot loader (see smp_node.h).
#include "cardsim/board/smp_node.h"

#include <stdio.h>
#include <string.h>

#include "cardsim/core/card.h"

namespace cardsim {

namespace {
constexpr uint8_t kReady = 0x02, kVersion = 0x10, kInfo = 0x11, kPageNumber = 0x12, kPageData = 0x13,
                  kProgram = 0x14, kBegin = 0x15, kEnd = 0x16, kLeave = 0x19, kStatus = 0x1A;
constexpr uint8_t kEnterBoot = 0xF0;
constexpr uint8_t kStatusFailed = 0x80;
}  // namespace

uint8_t SmpApplication::read_reg(uint8_t reg) {
  // Computed from the node, not from regs, so a new version shows at once. 0x010203 reads as 1, 2,
  // 3 from registers 1 to 3.
  if (reg >= 1 && reg <= 3) return uint8_t(node_->version_ >> (8 * (3 - reg)));
  return SensorMcu::read_reg(reg);
}

void SmpApplication::write_reg(uint8_t reg, uint8_t value) {
  if (reg == kEnterBoot) {
    // Any value triggers the switch, and the byte is not stored even when the switch is ignored.
    if (!node_->ignore_switch_) node_->enter_boot();
    return;
  }
  SensorMcu::write_reg(reg, value);
}

bool SmpBootLoader::on_address(uint8_t address) {
  if (!(address & 1)) {
    expect_command_ = true;
    return true;
  }
  // The reply is built at the read address from the last command, which stays selected. A host can
  // thus poll with read addresses alone, each getting a fresh reply.
  reply_.clear();
  reply_pos_ = 0;
  switch (command_) {
    case kReady:
      // Called once per read address because ready_status() counts down the busy reads.
      reply_.push_back(node_->ready_status());
      break;
    case kVersion:
      reply_ = {uint8_t(node_->boot_version_ >> 16), uint8_t(node_->boot_version_ >> 8),
                uint8_t(node_->boot_version_), 0};
      break;
    case kInfo:
      reply_ = {uint8_t(node_->page_size_), uint8_t(node_->page_size_ >> 8), 0, 0};
      break;
    case kStatus:
      // Taken straight from the application's registers, which stay readable here while the
      // application itself is silent on the bus.
      reply_.push_back(node_->app_->regs[4]);
      break;
    default:
      break;
  }
  return true;
}

bool SmpBootLoader::on_write(uint8_t byte) {
  if (expect_command_) {
    expect_command_ = false;
    command_ = byte;
    data_count_ = 0;
    if (command_ == kPageNumber && node_->fail_page_numbers_ > 0) {
      node_->fail_page_numbers_--;
      // Besides refusing the command byte, this forgets the command, so data bytes that still
      // follow change nothing.
      command_ = 0;
      return false;
    }
    if (command_ == kPageData && node_->fail_page_data_ > 0) {
      node_->fail_page_data_--;
      command_ = 0;
      return false;
    }
    return true;
  }
  // Counts data bytes since the command byte; the commands below use index 0 to act once however
  // many bytes follow.
  uint32_t index = data_count_++;
  switch (command_) {
    case kPageNumber:
      node_->page_number_byte(index, byte);
      return index < 2;
    case kPageData:
      return node_->page_data_byte(index, byte);
    case kProgram:
      if (index == 0 && byte == 1) node_->program();
      return true;
    case kBegin:
      if (index == 0) {
        node_->loads_begun++;
        node_->failed_ = false;
        node_->load_ended_ = false;
      }
      return true;
    case kEnd:
      if (index == 0) {
        node_->loads_ended++;
        node_->load_ended_ = true;
        // The only point at which the flash reaches its file: pages programmed in a load that
        // never ends are lost with the process.
        node_->save_flash();
      }
      return true;
    case kLeave:
      if (index == 0) node_->leave_boot();
      return true;
    default:
      return true;
  }
}

uint8_t SmpBootLoader::on_read() { return reply_pos_ < reply_.size() ? reply_[reply_pos_++] : 0xFF; }

SmpNode::SmpNode(uint8_t application, const SensorMcu &base, const SmpSettings &s)
    : version_(s.version),
      boot_version_(s.boot_version),
      page_size_(s.page_size),
      busy_reads_(s.busy_reads),
      flash_(s.flash_bytes, 0xFF),
      flash_path_(s.flash_path) {
  // The flash kept from an earlier start, and the version its application
  // carries.
  if (!flash_path_.empty()) {
    if (FILE *f = fopen(flash_path_.c_str(), "rb")) {
      std::vector<uint8_t> kept(flash_.size());
      // A file shorter than the flash is ignored as a whole and the flash stays erased; of a
      // longer one only the first flash_.size() bytes are used.
      if (fread(kept.data(), 1, kept.size(), f) == kept.size()) flash_ = kept;
      fclose(f);
    }
  }
  // Nine bytes are the six of the magic and the three of the version; the size test keeps a tiny
  // flash from being read past its end.
  if (flash_.size() >= 9 && memcmp(flash_.data(), kSmpImageMagic, sizeof kSmpImageMagic) == 0)
    version_ = uint32_t(flash_[6]) << 16 | uint32_t(flash_[7]) << 8 | flash_[8];
  // Both devices keep a raw pointer to this node, so it must stay at its address and outlive their
  // use on the bus.
  app_ = std::make_shared<SmpApplication>(base, this);
  boot_ = std::make_shared<SmpBootLoader>(uint8_t(application + 2), this);
  // Set after the copy, because the application also inherits the presence flag of the part it was
  // copied from.
  app_->present = !s.in_boot;
  boot_->present = s.in_boot;
}

void SmpNode::save_flash() const {
  if (flash_path_.empty()) return;
  // Written beside the real file and renamed only when complete, so a failed write leaves the
  // earlier image in place.
  std::string tmp = flash_path_ + ".tmp";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) return;
  bool ok = fwrite(flash_.data(), 1, flash_.size(), f) == flash_.size();
  // fclose() comes first in the condition so that it runs even after a short write; it can itself
  // report buffered data that did not reach the file.
  ok = fclose(f) == 0 && ok;
  if (ok) rename(tmp.c_str(), flash_path_.c_str());
  else remove(tmp.c_str());
}

void SmpNode::enter_boot() {
  boot_switches++;
  app_->present = false;
  boot_->present = true;
  failed_ = false;
  load_ended_ = false;
}

void SmpNode::leave_boot() {
  leaves++;
  // The stamp in the flash is not looked at here, only in the constructor; without
  // version_after_load_ the old version stays until the next start.
  if (load_ended_ && version_after_load_) version_ = version_after_load_;
  load_ended_ = false;
  boot_->present = false;
  app_->present = true;
}

void SmpNode::page_number_byte(uint32_t index, uint8_t byte) {
  if (index == 0) {
    page_number_ = uint32_t(byte) << 8;
  } else if (index == 1) {
    page_number_ |= byte;
    // The second byte completes the number (0x01, 0x02 is page 258) and starts an empty buffer of
    // the present page size, so page data sent earlier does not count for it.
    page_numbers++;
    page_bytes_ = 0;
    failed_ = false;
    page_.assign(page_size_, 0xFF);
  }
}

bool SmpNode::page_data_byte(uint32_t index, uint8_t byte) {
  // Each new data command refills the page from its start; data cannot be split over several
  // commands.
  if (index == 0) page_bytes_ = 0;
  // The size comparison also refuses data before the first page number, or after set_page_size()
  // changed the size under an existing buffer.
  if (page_bytes_ >= page_size_ || page_.size() != page_size_) return false;
  page_[page_bytes_++] = byte;
  return true;
}

void SmpNode::program() {
  // 64 bits keep a large page number times page size from wrapping past the bounds check. With
  // 128-byte pages and 65,536 bytes of flash, page 511 ends exactly at the limit and page 512 is
  // refused.
  uint64_t at = uint64_t(page_number_) * page_size_;
  bool refused = refuse_programs_ > 0;
  if (refused) refuse_programs_--;
  if (refused || page_bytes_ != page_size_ || page_size_ == 0 || at + page_size_ > flash_.size()) {
    programs_refused++;
    failed_ = true;
    return;
  }
  memcpy(flash_.data() + at, page_.data(), page_size_);
  programs++;
  failed_ = false;
  busy_left_ = busy_reads_;
}

uint8_t SmpNode::ready_status() {
  // Failure outranks busy, and stay_busy_ does not use up the count. With busy_reads 2, the polls
  // after a program read 1, 1, 0.
  if (failed_) return kStatusFailed;
  if (stay_busy_) return 1;
  if (busy_left_ > 0) {
    busy_left_--;
    return 1;
  }
  return 0;
}

namespace {

std::unique_ptr<SmpNode> make_node(Card &card, I2cComponent *i2c, const char *prefix, uint8_t application) {
  const Profile &p = card.profile();
  auto key = [&](const char *name) { return std::string(prefix) + name; };
  if (p.get_u64(key("node"), 0) == 0) return nullptr;
  SmpSettings s;
  s.version = uint32_t(p.get_u64(key("version"), s.version));
  s.boot_version = uint32_t(p.get_u64(key("boot_version"), s.boot_version));
  s.page_size = uint32_t(p.get_u64(key("page_size"), s.page_size));
  s.flash_bytes = uint32_t(p.get_u64(key("flash_bytes"), s.flash_bytes));
  s.in_boot = p.get_u64(key("in_boot"), 0) != 0;
  s.busy_reads = uint32_t(p.get_u64(key("busy_reads"), s.busy_reads));
  // Drops the prefix's final dot: "smp." becomes smp.img.
  if (!card.dir().empty()) s.flash_path = card.dir() + "/" + std::string(prefix, strlen(prefix) - 1) + ".img";
  // The SMP is the sensor microcontroller at these addresses: it takes the
  // part's place and keeps its records.
  SensorMcu blank(application);
  SensorMcu *old = i2c->sensor_mcu(application);
  const SensorMcu &base = old ? *old : blank;
  auto node = std::make_unique<SmpNode>(application, base, s);
  node->application()->present = !s.in_boot;
  // Silenced only after its records were copied. It stays attached to the bus, so without this two
  // devices would answer the same address.
  if (old) old->present = false;
  // For 0x8C this looks up 0x8E, where the I2C component has no part, so nothing changes.
  if (SensorMcu *old_boot = i2c->sensor_mcu(uint8_t(application + 2))) old_boot->present = false;
  i2c->bus().attach(node->application());
  i2c->bus().attach(node->boot_loader());
  return node;
}

}  // namespace

SmpComponent::SmpComponent(Card &card) {
  I2cComponent *i2c = card.find_component<I2cComponent>();
  // Without the I2C component there is no bus to join: both nodes stay null, and node() returns
  // null for every address.
  if (!i2c) return;
  smp_ = make_node(card, i2c, "smp.", 0x88);
  base_ = make_node(card, i2c, "smp_base.", 0x8C);
}

SmpNode *SmpComponent::node(uint8_t application) {
  if (application == 0x88) return smp_.get();
  if (application == 0x8C) return base_.get();
  return nullptr;
}

namespace {
std::unique_ptr<Component> make_smp(Card &card) { return std::make_unique<SmpComponent>(card); }
}  // namespace

}  // namespace cardsim

CARDSIM_REGISTER_COMPONENT(smp, cardsim::make_smp);
