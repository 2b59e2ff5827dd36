// The XMEGA model; see xmega.h.
#include "cardsim/mcu/xmega.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace cardsim {

namespace {
// Decodes a PDI byte stream and applies it to four memory arrays that start out erased. pdi_in()
// collects an opcode and its operands, then routes data accesses through read_data() and
// write_data() and control accesses through read_cs() and write_cs(). Memory access over this path
// needs a fixed order: reset, key, NVM command, then the access itself. The direct operations skip
// those gates but change the same arrays and log to the same events_, whose length tells save()
// whether there is anything to write.
constexpr uint32_t kNvmCmd = 0x010001CA, kNvmCtrlA = 0x010001CB, kNvmStatus = 0x010001CF;
constexpr uint8_t kKey[8] = {0xFF, 0x88, 0xD8, 0xCD, 0x45, 0xAB, 0x89, 0x12};
constexpr uint8_t kResetSignature = 0x59;

// NVM commands.
constexpr uint8_t kLoadPageBuffer = 0x23, kErasePageBuffer = 0x26, kChipErase = 0x40, kWriteFuse = 0x4C,
                  kEraseUserSig = 0x18, kEraseWriteApp = 0x25, kEraseWriteBoot = 0x2D, kWriteUserSig = 0x1A,
                  kReadNvm = 0x43, kReadUserSig = 0x01, kReadFuses = 0x07;

// Assembles n bytes, lowest first; n may be at most 4 to fit the result, and the caller must
// ensure that from + n lies within b.
uint32_t le(const std::vector<uint8_t> &b, size_t from, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) v |= uint32_t(b[from + i]) << (8 * i);
  return v;
}

// Sizes of the PDI instruction fields: 00 one byte ... 11 four bytes.
size_t size_of(uint8_t bits) { return size_t(bits & 3) + 1; }
}  // namespace

Xmega::Xmega()
    : app_(kAppBytes, 0xFF),
      boot_(kBootBytes, 0xFF),
      usersig_(kUserSigBytes, 0xFF),
      fuses_(kFuseBytes, 0xFF),
      page_buffer_(kPage, 0xFF) {}

// Logs no event, so save() does not count a fill as a change.
void Xmega::fill(uint8_t v) {
  for (auto *m : {&app_, &boot_, &usersig_, &fuses_}) std::fill(m->begin(), m->end(), v);
}

// Maps a chip address to its byte, or returns null outside the four ranges. left receives the
// bytes remaining in that range, the addressed one included: 0x821FFF gives 1. Application and
// boot addresses adjoin but live in separate vectors, so a caller must not run past left.
uint8_t *Xmega::cell(uint32_t a, uint32_t *left) {
  struct R {
    uint32_t base, bytes;
    std::vector<uint8_t> *mem;
  } ranges[] = {{kApp, kAppBytes, &app_},
                {kBoot, kBootBytes, &boot_},
                {kUserSig, kUserSigBytes, &usersig_},
                {kFuses, kFuseBytes, &fuses_}};
  for (const R &r : ranges)
    if (a >= r.base && a < r.base + r.bytes) {
      if (left) *left = r.base + r.bytes - a;
      return r.mem->data() + (a - r.base);
    }
  return nullptr;
}

// Leaves the signature row and the fuses as they are; the event's address is a plain 0.
void Xmega::chip_erase() {
  std::fill(app_.begin(), app_.end(), 0xFF);
  std::fill(boot_.begin(), boot_.end(), 0xFF);
  events_.push_back({Op::ChipErase, 0});
}

void Xmega::erase_user_sig() {
  std::fill(usersig_.begin(), usersig_.end(), 0xFF);
  events_.push_back({Op::UserSigErase, kUserSig});
}

// Stores the value as given instead of ANDing it, so a fuse bit can return to 1 without an erase.
bool Xmega::write_fuse(uint32_t a, uint8_t v) {
  if (a < kFuses || a >= kFuses + kFuseBytes) return false;
  fuses_[a - kFuses] = v;
  events_.push_back({Op::FuseWrite, a});
  return true;
}

// Takes any start address and length that stay within one range, with no page alignment. Fuses are
// refused, since they go through write_fuse(). Whatever its length, a call counts as one page
// write, and the failure knob does not apply here.
bool Xmega::program(uint32_t a, const uint8_t *bytes, size_t n) {
  uint32_t left = 0;
  uint8_t *c = cell(a, &left);
  if (c == nullptr || a >= kFuses || n > left) return false;
  // Programming can only clear bits: 0x0F over 0xF0 leaves 0x00, so the range must be erased first
  // to hold the exact data.
  for (size_t i = 0; i < n; i++) c[i] &= bytes[i];
  events_.push_back({Op::PageWrite, a});
  page_writes++;
  return true;
}

void Xmega::page_write(uint32_t a, uint8_t command) {
  const bool app = a >= kApp && a < kApp + kAppBytes, boot = a >= kBoot && a < kBoot + kBootBytes,
             sig = a >= kUserSig && a < kUserSig + kUserSigBytes;
  // Erasing the row leaves the page buffer untouched.
  if (command == kEraseUserSig) {
    if (sig) erase_user_sig();
    return;
  }
  // The command must match the range of the address; an application command aimed at the boot
  // section changes nothing.
  if (!((command == kEraseWriteApp && app) || (command == kEraseWriteBoot && boot) ||
        (command == kWriteUserSig && sig)))
    return;
  uint32_t base = app ? kApp : boot ? kBoot : kUserSig;
  // Rounds down to the page start: 0x800234 is offset 564, which falls in page 1 at 0x800200.
  uint8_t *page = cell(base + (a - base) / kPage * kPage);
  // Erase-and-write commands erase the page first; the signature-row write
  // programs over what is there.
  if (command != kWriteUserSig) std::fill(page, page + kPage, 0xFF);
  for (uint32_t i = 0; i < kPage; i++) page[i] &= page_buffer_[i];
  // The phase advances only while failures remain. With 2 failures and every 3, the first and
  // fourth writes go wrong and later ones are normal.
  if (fail_pages_ > 0 && fail_phase_++ % fail_every_ == 0) {
    fail_pages_--;
    page[0] ^= 0x01;
  }
  events_.push_back({Op::PageWrite, base + (a - base) / kPage * kPage});
  page_writes++;
  // The buffer returns to 0xFF after each write, so bytes not loaded for the next page leave its
  // cells unchanged.
  std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
}

uint8_t Xmega::read_data(uint32_t a) {
  if (a == kNvmStatus) return 0;  // never busy: commands complete at once
  if (a == kNvmCmd) return nvm_cmd_;
  if (!nvmen_) return 0;
  uint8_t *c = cell(a);
  if (c == nullptr) return 0;
  const bool flash = a < kUserSig, sig = a >= kUserSig && a < kFuses;
  // A read returns the cell only under the read command for its range; otherwise it gives 0, not
  // an error.
  if ((flash && nvm_cmd_ == kReadNvm) || (sig && nvm_cmd_ == kReadUserSig) || (a >= kFuses && nvm_cmd_ == kReadFuses))
    return *c;
  return 0;
}

void Xmega::write_data(uint32_t a, uint8_t v) {
  if (a == kNvmCmd) {
    nvm_cmd_ = v;
    return;
  }
  if (a == kNvmCtrlA) {
    // Bit 0 triggers the command set earlier, so CMD has to be written first. Only the page-buffer
    // erase and the chip erase run from here; page commands run from a store to the target
    // address.
    if (!(v & 1) || !nvmen_) return;
    if (nvm_cmd_ == kErasePageBuffer) std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
    if (nvm_cmd_ == kChipErase) chip_erase();
    return;
  }
  if (!nvmen_ || cell(a) == nullptr) return;
  // Fuses are handled before the buffer and page commands, so those never reach them.
  if (a >= kFuses) {
    if (nvm_cmd_ == kWriteFuse) write_fuse(a, v);
    return;
  }
  if (nvm_cmd_ == kLoadPageBuffer) {
    uint32_t base = a < kBoot ? kApp : a < kUserSig ? kBoot : kUserSig;
    // Only the offset within the page counts: 0x820005 and 0x820205 both fill entry 5. The page
    // itself is chosen by the later store that starts the write.
    page_buffer_[(a - base) % kPage] = v;
    return;
  }
  if (nvm_cmd_ == kEraseWriteApp || nvm_cmd_ == kEraseWriteBoot || nvm_cmd_ == kWriteUserSig ||
      nvm_cmd_ == kEraseUserSig) {
    page_write(a, nvm_cmd_);
    // The NVM controller takes over for the page write: a repetition still
    // pending on the store that started it is dropped.
    repeat_ = 0;
  }
}

uint8_t Xmega::read_cs(uint8_t reg) const {
  switch (reg) {
    case 0:
      return nvmen_ ? 0x02 : 0x00;
    case 1:
      return reset_ ? 0x01 : 0x00;
    case 2:
      return cs_ctrl_;
    default:
      return 0;
  }
}

void Xmega::write_cs(uint8_t reg, uint8_t v) {
  if (reg == 1) {
    reset_ = v == kResetSignature;
    // Releasing the reset also ends NVM access, so the key has to be sent again after the next
    // reset.
    if (!reset_) nvmen_ = false;
  } else if (reg == 2) {
    cs_ctrl_ = v;
  }
}

// The pointer, the NVM command, the page buffer and control register 2 keep their values across a
// detach.
void Xmega::pdi_detach() {
  collecting_ = false;
  operand_.clear();
  repeat_ = 0;
  reset_ = false;
  nvmen_ = false;
}

// Works in two phases. An opcode byte sets need_; with no operands it runs at once, otherwise
// later calls fill operand_ until need_ bytes are there. An instruction may therefore be split
// across any number of calls.
void Xmega::pdi_in(uint8_t b, std::deque<uint8_t> &answers) {
  std::deque<uint8_t> dropped;
  // A silent chip still carries out its instructions; only the answers are thrown away.
  std::deque<uint8_t> &out = silent ? dropped : answers;
  if (!collecting_) {
    opcode_ = b;
    operand_.clear();
    const uint8_t kind = b >> 5;
    if (kind != 1 && kind != 3 && kind != 5) repeat_ = 0;  // REPEAT applies to LD and ST only
    switch (kind) {
      case 0:
        need_ = size_of(b >> 2);
        break;  // LDS: address
      case 2:
        // For 0x4C, bits 3-2 are 11 and bits 1-0 are 00: four address bytes plus one data byte, so
        // need_ is 5.
        need_ = size_of(b >> 2) + size_of(b);
        break;  // STS: address and data
      case 3:
        need_ = size_of(b);
        break;  // ST: data (or the pointer)
      case 5:
        need_ = size_of(b);
        break;  // REPEAT: count
      case 6:
        need_ = 1;
        break;  // STCS
      case 7:
        need_ = b == 0xE0 ? 8 : 0;
        break;  // KEY
      default:
        need_ = 0;
        break;  // LD, LDCS
    }
    if (need_ == 0) {
      uint8_t kind2 = b >> 5;
      if (kind2 == 1) {  // LD
        const uint8_t mode = (b >> 2) & 3;
        const size_t d = size_of(b);
        // repeat_ counts extra executions, hence the <=: a count of 9 with two-byte data answers
        // 20 bytes.
        for (uint32_t k = 0; k <= repeat_; k++) {
          for (size_t i = 0; i < d; i++) {
            // Mode 2 returns the pointer itself, lowest byte first; mode 1 steps it after each
            // byte, and the others read the same address again.
            if (mode == 2) {
              out.push_back(uint8_t(pointer_ >> (8 * i)));
            } else {
              out.push_back(read_data(pointer_));
              if (mode == 1) pointer_++;
            }
          }
        }
        repeat_ = 0;
      } else if (kind2 == 4) {  // LDCS
        out.push_back(read_cs(b & 0x0F));
      }
      return;
    }
    collecting_ = true;
    return;
  }
  operand_.push_back(b);
  if (operand_.size() < need_) return;
  collecting_ = false;
  const uint8_t kind = opcode_ >> 5;
  switch (kind) {
    case 0: {  // LDS
      const size_t as = size_of(opcode_ >> 2), ds = size_of(opcode_);
      const uint32_t a = le(operand_, 0, as);
      for (size_t i = 0; i < ds; i++) out.push_back(read_data(a + uint32_t(i)));
      return;
    }
    case 2: {  // STS
      const size_t as = size_of(opcode_ >> 2), ds = size_of(opcode_);
      const uint32_t a = le(operand_, 0, as);
      for (size_t i = 0; i < ds; i++) write_data(a + uint32_t(i), operand_[as + i]);
      return;
    }
    case 3: {  // ST
      const uint8_t mode = (opcode_ >> 2) & 3;
      // Loading the pointer uses up a pending repeat, so REPEAT has to follow it and come directly
      // before the store it multiplies.
      if (mode == 2) {
        pointer_ = le(operand_, 0, operand_.size());
        repeat_ = 0;
        return;
      }
      for (uint8_t v : operand_) {
        write_data(pointer_, v);
        if (mode == 1) pointer_++;
      }
      // Goes back to collecting with the same opcode_ and need_, so the programmer sends just the
      // data. A count of 511 before a one-byte store takes 512 bytes, a full page.
      if (repeat_ > 0) {
        repeat_--;
        operand_.clear();
        collecting_ = true;
      }
      return;
    }
    case 5:  // REPEAT
      repeat_ = le(operand_, 0, operand_.size());
      return;
    case 6:  // STCS
      write_cs(opcode_ & 0x0F, operand_[0]);
      return;
    case 7:  // KEY: accepted while the chip is held in reset
      // A key sent before the reset, or a wrong one, leaves NVM access as it was.
      if (reset_ && std::equal(operand_.begin(), operand_.end(), kKey)) nvmen_ = true;
      return;
    default:
      return;
  }
}

void Xmega::load(const std::string &path) {
  if (path.empty()) return;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return;
  std::vector<uint8_t> all(kAppBytes + kBootBytes + kUserSigBytes + kFuseBytes);
  // The extra fgetc rejects a longer file. The memories are replaced only after the whole read
  // succeeded, so a bad file leaves them alone.
  bool ok = fread(all.data(), 1, all.size(), f) == all.size() && fgetc(f) == EOF;
  fclose(f);
  if (!ok) return;
  const uint8_t *at = all.data();
  for (std::vector<uint8_t> *m : {&app_, &boot_, &usersig_, &fuses_}) {
    m->assign(at, at + m->size());
    at += m->size();
  }
  saved_events_ = events_.size();
}

void Xmega::save(const std::string &path) {
  // events_ only grows, so an equal length means no logged change since the last load or save.
  if (path.empty() || events_.size() == saved_events_) return;
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) return;
  bool ok = true;
  // This order must match the one in load(), as the file holds no markers between the memories.
  for (const std::vector<uint8_t> *m : {&app_, &boot_, &usersig_, &fuses_})
    ok = fwrite(m->data(), 1, m->size(), f) == m->size() && ok;
  ok = fclose(f) == 0 && ok;
  // saved_events_ moves only after a successful rename, so a failed save is tried again on the
  // next call.
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
    saved_events_ = events_.size();
  } else {
    remove(tmp.c_str());
  }
}

namespace {
// Needs 10 bytes, six of magic and four of version. On false, version is left unwritten; an erased
// memory fails the comparison.
bool stamp_of(const std::vector<uint8_t> &memory, uint8_t version[4]) {
  static const char kMagic[6] = {'Q', 'O', 'R', 'M', 'C', 'U'};
  if (memory.size() < 10 || memcmp(memory.data(), kMagic, sizeof kMagic) != 0) return false;
  memcpy(version, memory.data() + 6, 4);
  return true;
}
}  // namespace

bool Xmega::version_stamp(uint8_t version[4]) const { return stamp_of(app_, version); }
bool Xmega::boot_version_stamp(uint8_t version[4]) const { return stamp_of(boot_, version); }

}  // namespace cardsim
