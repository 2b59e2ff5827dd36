// The card's NAND channel: registers, bank commands, rows (see nand.h).
#include "cardsim/nand/nand.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cardsim/coding/coding.h"
#include "cardsim/oldmedia/old_media_nand.h"
#include "cardsim/transport/transport.h"

namespace cardsim {

namespace {

constexpr uint32_t kRegDataPads = 0xD4, kRegBanks = 0xD8;
constexpr uint32_t kRegLen0 = 0x180, kRegLen1 = 0x184, kRegMask0 = 0x18C, kRegBankCmd = 0x190, kRegMask1 = 0x194;
constexpr uint32_t kRegAddr = 0x91C, kAddrStride = 0x20;
constexpr uint32_t kRegCountReset = 0xC20;
constexpr uint32_t kRegProgWord = 0xD00, kRegProgTrigger = 0xD0C, kRegProgMask1 = 0xDB8, kRegProgMask0 = 0xDBC,
                   kRegProgRows = 0xDC0;
constexpr uint32_t kRegHwEcc = 0x420;
constexpr uint32_t kRegEccControl = 0x41C, kRegRandCtrl0 = 0x424, kRegRandCtrl1 = 0x434;
constexpr uint32_t kRegSeedProgram = 0x428, kRegSeedRead = 0x438;
constexpr uint32_t kRegProgLengths = 0x1548, kRegProgDataMask = 0x1580, kRegProgHeader = 0x1584;
constexpr uint32_t kRegReadLengths = 0x1558, kRegReadDataMask = 0x1588, kRegReadFlags = 0x158C;
constexpr uint32_t kRegDrpCtrl = 0x1608, kRegDrpStatus = 0x160C;
constexpr uint32_t kRegDirect = 0x1780, kRegDirectBus = 0x1784, kRegDirectLanes = 0x1788;
constexpr uint32_t kTrigger = 55;
constexpr uint32_t kBanksMax = 16;

constexpr uint32_t kReset = 0x7CFFFF2, kErase1 = 0x7EFFFF3, kErase2 = 0x7EFFFF7, kSync = 0x7EFFFFB;
constexpr uint32_t kProg1 = 0x7EFFFF1, kProgMark = 0x7EFFFFE, kProg2 = 0x7EFFFF6;
constexpr uint32_t kReadFixedMask = 0x0FF07C00, kReadFixed = 0x07E07C00;

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%#x", v);
  return b;
}

// Pads of a mask, lowest first.
std::vector<uint32_t> pads_of(uint32_t mask, uint32_t pads) {
  std::vector<uint32_t> v;
  for (uint32_t p = 0; p < pads && p < 32; p++)
    if (mask & (1u << p)) v.push_back(p);
  return v;
}

bool parse_id(const std::string &text, uint8_t id[8]) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':' && c != ',') digits += c;
  if (digits.size() % 2 || digits.size() > 16 || digits.empty()) return false;
  memset(id, 0, 8);
  for (size_t i = 0; i < digits.size() / 2; i++) {
    char *end = nullptr;
    std::string b = digits.substr(2 * i, 2);
    unsigned long v = strtoul(b.c_str(), &end, 16);
    if (!end || *end) return false;
    id[i] = uint8_t(v);
  }
  return true;
}

}  // namespace

Nand::Nand(Card &card) : card_(card), checker_(card.index()) {
  const Profile &pr = card.profile();
  NandGeometry g = NandGeometry::from_profile(pr);
  std::string error;
  const bool fresh = card.dir().empty() || access((card.dir() + "/nand.state").c_str(), F_OK) != 0;
  array_ = NandArray::open(card.dir(), g, &checker_, &error);
  if (!array_) {
    fprintf(stderr, "cardsim: card %d: NAND array: %s\n", card.index(), error.c_str());
    abort();
  }
  last_status_.assign(g.chips(), kStatusOk);
  const std::string id = pr.get_string("nand.id", "ec de 00 15 10 00 00 00");
  if (!parse_id(id, id_)) {
    fprintf(stderr, "cardsim: card %d: nand.id '%s' is not up to 8 hex bytes\n", card.index(), id.c_str());
    abort();
  }
  data_pads_ = uint32_t(pr.get_u64("nand.data_pads", g.pads ? g.pads - 1 : 0));
  supported_banks_ = uint32_t(pr.get_u64("nand.supported_banks", g.banks));
  chip_enables_ = uint32_t(pr.get_u64("nand.chip_enables", g.banks));
  // The ECC engine's code (its registers belong to the coding component)
  // decides the chunk size and which injected bit errors it corrects.
  const EccParams ecc = ecc_params(pr);
  ecc_bits_ = ecc.code_bits;
  ecc_data_ = ecc.data_bits;
  ecc_t_ = ecc.t;
  drp_ready_after_ = pr.get_u64("nand.drp_ready_after", 0);
  drp_lock_after_ = pr.get_u64("nand.drp_lock_after", 0);
  tear_bytes_ = uint32_t(pr.get_u64("nand.tear_bytes", g.raw_page() / 2));
  check_bytes_ = pr.get_u64("nand.check_bytes", 0) != 0 && ecc_bits_ > ecc_data_;
  trigger_carry_ = pr.get_u64("nand.trigger_carry", 0) != 0;
  // A new card of an older-format profile comes with that format's media
  // (its factory state: not journaled).
  array_->set_journal(false);
  if (fresh && !lay_old_media(pr, *array_, chunk_bytes(), chunk_data_bytes(), check_bytes_, &error)) {
    fprintf(stderr, "cardsim: card %d: older media: %s\n", card.index(), error.c_str());
    abort();
  }
  array_->set_journal(pr.get_u64("nand.journal", 1) != 0);
  for (auto &pp : pipes_) {
    for (auto &r : pp.page_register) r = -1;
    pp.ce.resize(kBanksMax);
  }
}

Nand::~Nand() = default;

uint32_t Nand::chunk_bytes() const {
  auto units = [](uint32_t bits) { return 8 * (((bits + 7) / 8 + 7) / 8); };
  return units(ecc_data_) + (ecc_bits_ > ecc_data_ ? units(ecc_bits_ - ecc_data_) : 0);
}

uint32_t Nand::chunk_data_bytes() const {
  if (!check_bytes_) return chunk_bytes();
  return 8 * (((ecc_data_ + 7) / 8 + 7) / 8);
}

// Check bytes of one chunk: byte i is the XOR of the data bytes at
// positions congruent to i, salted, so a read that starts inside a chunk
// or past its check bytes delivers the wrong bytes.
void put_check_bytes(const uint8_t *data, size_t data_bytes, uint8_t *check, size_t check_bytes) {
  for (size_t i = 0; i < check_bytes; i++) check[i] = uint8_t(0x5A + i);
  // Byte j folds into check byte j mod check_bytes (the index wraps rather
  // than dividing per byte: this runs over every byte programmed).
  for (size_t j = 0, c = 0; j < data_bytes; j++) {
    check[c] ^= data[j];
    if (++c == check_bytes) c = 0;
  }
}

// ---- views ----

bool Nand::powered() const {
  std::lock_guard<std::mutex> g(mu_);
  return powered_;
}

void Nand::power_on() {
  std::lock_guard<std::mutex> g(mu_);
  powered_ = true;
}

uint64_t Nand::lost_operations() const {
  std::lock_guard<std::mutex> g(mu_);
  return lost_;
}

std::array<uint8_t, 4> Nand::feature(int p, uint32_t ce, uint8_t address) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = pipes_[p].features.find({ce, address});
  return it == pipes_[p].features.end() ? std::array<uint8_t, 4>{} : it->second;
}

std::vector<std::pair<uint32_t, uint8_t>> Nand::direct_commands(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].commands;
}

uint16_t Nand::drp_register(int p, uint8_t address) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].drp[address & 0x7F];
}

uint64_t Nand::bank_resets(int p, uint32_t bank) const {
  std::lock_guard<std::mutex> g(mu_);
  return bank < kBanksMax ? pipes_[p].resets[bank] : 0;
}

uint32_t Nand::bank_completed(int p, uint32_t bank) const {
  std::lock_guard<std::mutex> g(mu_);
  return bank < kBanksMax ? pipes_[p].completed[bank] : 0;
}

std::vector<NandRecord> Nand::records(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].records;
}

void Nand::clear_records(int p) {
  std::lock_guard<std::mutex> g(mu_);
  pipes_[p].records.clear();
}

uint8_t Nand::last_status(int p, uint32_t bank, uint32_t pad) const {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t b = global_bank(p, bank);
  if (b >= geometry().all_banks() || pad >= geometry().pads) return kStatusOk;
  return last_status_[geometry().chip(b, pad)];
}

void Nand::feed_write_buffer(int p, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  pp.write_buffer.erase(pp.write_buffer.begin(), pp.write_buffer.begin() + long(pp.wb_pos));
  pp.wb_pos = 0;
  pp.write_buffer.insert(pp.write_buffer.end(), bytes.begin(), bytes.end());
}

size_t Nand::write_buffer_left(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].write_buffer.size() - pipes_[p].wb_pos;
}

std::vector<uint8_t> Nand::take_read_data(int p) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  std::vector<uint8_t> out(pp.read_data.begin() + long(pp.rd_pos), pp.read_data.end());
  pp.read_data.clear();
  pp.rd_pos = 0;
  return out;
}

void Nand::packetizer_announce(int p, uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  pipes_[p].packetized = true;
  pipes_[p].announced += bytes;
}

void Nand::packetizer_fill(int p, const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  // Bytes owed to a page whose trigger already failed its count are dropped,
  // so the next page starts with its own bytes.
  const size_t drop = size_t(std::min<uint64_t>(pp.fill_drop, len));
  pp.fill_drop -= drop;
  data += drop;
  len -= drop;
  if (!len) return;
  if (pp.wb_pos && (pp.wb_pos == pp.write_buffer.size() || pp.wb_pos > (1u << 20))) {
    pp.write_buffer.erase(pp.write_buffer.begin(), pp.write_buffer.begin() + long(pp.wb_pos));
    pp.wb_pos = 0;
  }
  pp.write_buffer.insert(pp.write_buffer.end(), data, data + len);
  pp.filled += len;
}

size_t Nand::take_read_fifo(int p, uint8_t *out, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  const size_t n = std::min(len, pp.read_data.size() - pp.rd_pos);
  if (n) memcpy(out, pp.read_data.data() + pp.rd_pos, n);
  pp.rd_pos += n;
  if (pp.rd_pos == pp.read_data.size() || pp.rd_pos > (1u << 20)) {
    pp.read_data.erase(pp.read_data.begin(), pp.read_data.begin() + long(pp.rd_pos));
    pp.rd_pos = 0;
  }
  return n;
}

size_t Nand::read_fifo_left(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].read_data.size() - pipes_[p].rd_pos;
}

uint64_t Nand::count_restarts(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].restarts;
}

// mu_ held.
uint32_t Nand::randomizer_level() {
  const Coding *c = card_.find_component<Coding>();
  return c ? c->randomizer_level() : 1;
}

uint64_t Nand::corrected_bits() const {
  std::lock_guard<std::mutex> g(mu_);
  return corrected_bits_;
}

uint64_t Nand::uncorrectable_chunks() const {
  std::lock_guard<std::mutex> g(mu_);
  return uncorrectable_;
}

uint64_t Nand::raw_reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return raw_reads_;
}

// ---- registers ----

uint32_t Nand::read(int p, uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  return read_locked(p, reg);
}

// mu_ held.
uint32_t Nand::read_locked(int p, uint32_t reg) {
  Pipe &pp = pipes_[p];
  switch (reg) {
    case kRegDataPads: return data_pads_;
    case kRegBanks: return supported_banks_ << 16 | (chip_enables_ & 0xFFFF);
    case kRegDrpStatus: return drp_status(p);
    default: break;
  }
  if (reg >= kRegDirectLanes && reg < kRegDirectLanes + 32) return pp.lanes[(reg - kRegDirectLanes) / 4];
  auto it = pp.regs.find(reg);
  return it == pp.regs.end() ? 0 : it->second;
}

void Nand::write(int p, uint32_t reg, uint32_t value) {
  Pending pending;
  {
    std::lock_guard<std::mutex> g(mu_);
    Pipe &pp = pipes_[p];
    pp.regs[reg] = value;
    if (reg >= kRegAddr && reg < kRegAddr + kAddrStride * kBanksMax && (reg - kRegAddr) % kAddrStride == 0) {
      pp.addr[(reg - kRegAddr) / kAddrStride].push_back(uint8_t(value));
      return;
    }
    switch (reg) {
      case kRegBankCmd: bank_command(p, value, &pending); break;
      case kRegProgWord: {
        pp.staged = true;
        pp.staged_word = value;
        for (int i = 0; i < 6; i++) {
          auto it = pp.regs.find(kRegProgRows + 4 * uint32_t(i));
          pp.staged_rows[size_t(i)] = it == pp.regs.end() ? 0 : it->second & 0xFF;
        }
        pp.staged_mask[0] = pp.regs[kRegProgMask0];
        pp.staged_mask[1] = pp.regs[kRegProgMask1];
        pp.staged_params = pp.prog_params;
        pp.prog_params.clear();
        pp.staged_seeds.swap(pp.prog_seeds);
        pp.prog_seeds.clear();
        break;
      }
      case kRegSeedProgram: pp.prog_seeds.push_back(value); break;
      case kRegSeedRead: {
        if (!pp.read_seeds) pp.read_seeds = std::make_unique<SeedStream>(chunk_data_bytes(), randomizer_level());
        pp.read_seeds->push(value);
        break;
      }
      case kRegProgTrigger: program_trigger(p, value, &pending); break;
      case kRegCountReset:
        // Bring-up's fixed set-up: the host has just zeroed its own bank
        // sequences, so the card starts counting afresh too.
        for (auto &c : pp.completed) c = 0;
        pp.restarts++;
        pp.chunk_next = 1;
        // Seed words of commands that never ran (a channel that failed or
        // was reset) do not carry over to the restarted channel.
        pp.prog_seeds.clear();
        pp.read_seeds.reset();
        break;
      case kRegProgLengths: pp.prog_partial.lengths = value; break;
      case kRegProgDataMask: pp.prog_partial.mask = value; break;
      case kRegProgHeader:
        pp.prog_partial.third = value;
        pp.prog_params.push_back(pp.prog_partial);
        break;
      case kRegReadLengths: pp.read_partial.lengths = value; break;
      case kRegReadDataMask: pp.read_partial.mask = value; break;
      case kRegReadFlags:
        pp.read_partial.third = value;
        pp.read_params.push_back(pp.read_partial);
        break;
      case kRegDrpCtrl: drp_write(p, value); break;
      case kRegDirect: pp.direct = value & 1; break;
      case kRegDirectBus: direct_cycle(p, value); break;
      default: break;
    }
  }
  emit(pending);
  // Chunks a read handed to the host's ECC: their check-byte records go out
  // through the coding component, outside this component's lock.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> posts;
  {
    std::lock_guard<std::mutex> g(mu_);
    posts.swap(pipes_[p].chunk_posts);
  }
  if (posts.empty() || !card_.plugged()) return;
  if (Coding *coding = card_.find_component<Coding>())
    for (const auto &[chunk, positions] : posts) coding->post_chunk(p, chunk, positions);
}

void Nand::emit(const Pending &pending) {
  if (pending.empty()) return;
  // Off the bus there is no host memory to write records into; the
  // records stay in records() for tests.
  if (!card_.plugged()) return;
  if (!transport_) transport_ = card_.find_component<Transport>();
  if (!transport_) return;
  for (const auto &pr : pending) transport_->emit(pr.first, pr.second.record, pr.second.block, !pr.second.block.empty());
}

// ---- power and faults of media operations ----

// mu_ held. Whether a media operation on the die may run: false when the
// power is off (or goes off before it). `torn` asks for a torn operation,
// `cut_after` for the power to go off once it is done.
bool Nand::media_op_allowed(uint32_t bank, uint32_t pad, bool *torn, bool *cut_after) {
  (void)bank, (void)pad;
  *torn = *cut_after = false;
  if (!powered_) {
    lost_++;
    return false;
  }
  FaultHit hit;
  if (card_.faults().any() && card_.faults().check(FaultOp::power_cut, FaultEvent{}, &hit)) {
    if (hit.action == FaultAction::cut) {
      powered_ = false;
      lost_++;
      return false;
    }
    *cut_after = true;
    *torn = hit.action == FaultAction::cut_harsh;
  }
  return true;
}

// mu_ held.
bool Nand::dead(uint32_t bank, uint32_t pad) {
  FaultHit hit;
  return card_.faults().any() && card_.faults().check(FaultOp::nand_pad, FaultEvent{pad, bank}, &hit) &&
         hit.action == FaultAction::drop;
}

// mu_ held.
uint8_t Nand::do_erase(uint32_t bank, uint32_t pad, uint32_t block) {
  const NandGeometry &g = geometry();
  if (!g.valid(bank, pad, block, 0)) return array_->erase(bank, pad, block);  // counts address_bad
  if (dead(bank, pad)) return 0x00;
  FaultHit hit;
  if (card_.faults().any() &&
      card_.faults().check(FaultOp::nand_erase, FaultEvent{g.chip(bank, pad), block}, &hit)) {
    if (hit.action == FaultAction::delay) usleep(useconds_t(hit.arg));
    if (hit.action == FaultAction::fail) return kStatusFail;
  }
  bool torn, cut_after;
  if (!media_op_allowed(bank, pad, &torn, &cut_after)) return kStatusFail;
  uint8_t s = torn ? array_->erase_torn(bank, pad, block) : array_->erase(bank, pad, block);
  if (cut_after) powered_ = false;
  return s;
}

// mu_ held.
uint8_t Nand::do_program(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page,
                         const std::vector<uint8_t> &raw) {
  const NandGeometry &g = geometry();
  if (!g.valid(bank, pad, block, page)) return array_->program(bank, pad, block, page, raw.data(), raw.size());
  if (dead(bank, pad)) return 0x00;
  FaultHit hit;
  if (card_.faults().any() &&
      card_.faults().check(FaultOp::nand_program, FaultEvent{g.chip(bank, pad), uint64_t(block) * g.pages + page},
                           &hit)) {
    if (hit.action == FaultAction::delay) usleep(useconds_t(hit.arg));
    if (hit.action == FaultAction::fail) return kStatusFail;
  }
  bool torn, cut_after;
  if (!media_op_allowed(bank, pad, &torn, &cut_after)) return kStatusFail;
  uint8_t s = torn ? array_->program_torn(bank, pad, block, page, raw.data(), raw.size(), tear_bytes_)
                   : array_->program(bank, pad, block, page, raw.data(), raw.size());
  if (cut_after) powered_ = false;
  return s;
}

// ---- bank commands ----

// mu_ held. Counts the command and writes its records: the failure record
// first when a status byte is bad, then the count when reported.
void Nand::finish(int p, uint32_t bank, bool report, const std::vector<uint8_t> *status, uint32_t first_word,
                  Pending *out) {
  Pipe &pp = pipes_[p];
  const uint32_t count = pp.completed[bank] = (pp.completed[bank] + 1) & 0xFFFFFF;
  if (status) {
    bool failed = false;
    for (uint8_t s : *status) failed |= s != kStatusOk && s != 0xC0;
    if (failed) {
      // First word, then one status byte per (plane, die) in rows of
      // align4(pads) bytes, two planes, little-endian in words.
      const uint32_t row = align4(geometry().pads);
      std::vector<uint8_t> bytes(2 * size_t(row), kStatusOk);
      for (size_t i = 0; i < status->size() && i < bytes.size(); i++) bytes[i] = (*status)[i];
      NandRecord r;
      r.record = (16 + bank) | (count & 0x3FFFFF) << 8;
      r.block.push_back(first_word);
      for (size_t i = 0; i < bytes.size(); i += 4)
        r.block.push_back(uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                          uint32_t(bytes[i + 3]) << 24);
      pp.records.push_back(r);
      out->emplace_back(p, r);
    }
  }
  if (report) {
    NandRecord r{(32 + bank) | count << 8, {}};
    pp.records.push_back(r);
    out->emplace_back(p, r);
  }
}

// mu_ held.
void Nand::bank_command(int p, uint32_t word, Pending *out) {
  Pipe &pp = pipes_[p];
  const NandGeometry &g = geometry();
  const uint32_t bank = word >> 28;
  std::vector<uint8_t> addr;
  if (bank < kBanksMax) addr.swap(pp.addr[bank]);
  std::vector<Triple> params;
  params.swap(pp.read_params);
  if (bank >= g.banks) {
    checker_.fail(NandCheck::bank_bad, "word " + hex(word) + " for bank " + std::to_string(bank) + " of " +
                                           std::to_string(g.banks));
    return;
  }
  const uint32_t gb = global_bank(p, bank);
  FaultHit hit;
  if (card_.faults().any() && card_.faults().check(FaultOp::nand_bank, FaultEvent{gb}, &hit) &&
      hit.action == FaultAction::drop)
    return;  // stuck: taken, never completed
  if (!powered_) {
    lost_++;
    return;
  }
  const uint32_t body = word & 0x0FFFFFFF;
  auto row_at = [&](size_t i) { return uint32_t(addr[i]) | uint32_t(addr[i + 1]) << 8 | uint32_t(addr[i + 2]) << 16; };
  const uint32_t masks[2] = {pp.regs[kRegMask0], pp.regs[kRegMask1]};
  if (body == kReset) {
    pp.resets[bank]++;
    pp.page_register[bank] = -1;
    finish(p, bank, true, nullptr, 0, out);
    return;
  }
  if (body == kSync) {
    finish(p, bank, true, nullptr, 0, out);
    return;
  }
  if (body == kErase1 || body == kErase2) {
    const size_t rows = body == kErase1 ? 1 : 2;
    if (addr.size() != 3 * rows) {
      checker_.fail(NandCheck::address_cycles_bad, "erase " + hex(word) + " after " + std::to_string(addr.size()) +
                                                       " address cycles, wants " + std::to_string(3 * rows));
      finish(p, bank, true, nullptr, 0, out);
      return;
    }
    std::vector<uint32_t> r;
    for (size_t i = 0; i < rows; i++) r.push_back(row_at(3 * i));
    std::vector<uint8_t> status;
    erase_rows(p, bank, r, masks, &status);
    if (!powered_) return;  // the power went during the command: it never completes
    finish(p, bank, true, &status, r[0] >> g.page_bits(), out);
    return;
  }
  if ((word & kReadFixedMask) == kReadFixed) {
    const uint32_t opcode = word & 0xF, s1 = (word >> 15) & 31, s2 = (word >> 5) & 31;
    const bool report = word & 0x10;
    if (s1 != s2) checker_.fail(NandCheck::retry_step_bad, "read word " + hex(word));
    switch (opcode) {
      case 0:
      case 8: {
        int64_t row = -1;
        uint32_t column = 0;
        if (addr.size() == 5) {
          column = uint32_t(addr[0]) | uint32_t(addr[1]) << 8;
          row = row_at(2);
        } else if (addr.size() == 2 && opcode == 8) {
          column = uint32_t(addr[0]) | uint32_t(addr[1]) << 8;
          row = pp.page_register[bank];
        }
        if (row < 0) {
          checker_.fail(NandCheck::address_cycles_bad, "read " + hex(word) + " after " +
                                                           std::to_string(addr.size()) + " address cycles");
        } else {
          pp.page_register[bank] = row;
          read_row(p, bank, uint32_t(row), column, masks[1], s1, params.empty() ? Triple{} : params[0]);
        }
        break;
      }
      case 5: {
        // Two planes, array read and transfer of both, addressed as the
        // channel's flavour 1 does: both rows, then each plane's column
        // and row again. Plane 0's bytes come first.
        const bool flavour1 = addr.size() == 16 && row_at(8) == row_at(0) && row_at(13) == row_at(3);
        if (!flavour1 || params.size() < 2) {
          checker_.fail(NandCheck::unsupported, "two-plane read " + hex(word) + " after " +
                                                    std::to_string(addr.size()) + " address cycles and " +
                                                    std::to_string(params.size()) + " plane triples");
          break;
        }
        const uint32_t rows[2] = {row_at(0), row_at(3)};
        const uint32_t columns[2] = {uint32_t(addr[6]) | uint32_t(addr[7]) << 8,
                                     uint32_t(addr[11]) | uint32_t(addr[12]) << 8};
        pp.page_register[bank] = rows[0];
        for (uint32_t plane = 0; plane < 2; plane++)
          read_row(p, bank, rows[plane], columns[plane], masks[plane], s1, params[plane]);
        break;
      }
      case 9: {
        // Transfer of one plane from its page register: that plane's column
        // and row (the plane is the row's block parity).
        if (addr.size() != 5 || params.empty()) {
          checker_.fail(NandCheck::unsupported, "plane transfer " + hex(word) + " after " +
                                                    std::to_string(addr.size()) + " address cycles");
          break;
        }
        const uint32_t column = uint32_t(addr[0]) | uint32_t(addr[1]) << 8, row = row_at(2);
        // One triple per plane transfer: the next plane's waits for its word.
        pp.read_params.insert(pp.read_params.begin(), params.begin() + 1, params.end());
        read_row(p, bank, row, column, masks[(row >> g.page_bits()) & 1], s1, params[0]);
        break;
      }
      case 0xD: break;  // equalization set: values stored, reads are always good
      default:
        checker_.fail(NandCheck::unsupported, "read opcode " + hex(word));
        break;
    }
    finish(p, bank, report, nullptr, 0, out);
    return;
  }
  checker_.fail(NandCheck::command_unknown, "word " + hex(word));
}

// mu_ held.
void Nand::erase_rows(int p, uint32_t bank, const std::vector<uint32_t> &rows, const uint32_t masks[2],
                      std::vector<uint8_t> *status) {
  const NandGeometry &g = geometry();
  const uint32_t gb = global_bank(p, bank);
  const uint32_t row_bytes = align4(g.pads);
  status->assign(2 * size_t(row_bytes), kStatusOk);
  for (size_t plane = 0; plane < rows.size(); plane++) {
    // One plane: mask 0x194; two planes: 0x18C for plane 0, 0x194 for plane 1.
    const uint32_t mask = rows.size() == 1 ? masks[1] : masks[plane];
    const uint32_t block = rows[plane] >> g.page_bits();
    for (uint32_t pad : pads_of(mask, g.pads)) {
      uint8_t s = do_erase(gb, pad, block);
      (*status)[plane * row_bytes + pad] = s;
      if (gb < g.all_banks()) last_status_[g.chip(gb, pad)] = s;
    }
  }
}

// mu_ held.
void Nand::program_trigger(int p, uint32_t value, Pending *out) {
  Pipe &pp = pipes_[p];
  if (value != kTrigger) {
    checker_.fail(NandCheck::trigger_bad, "value " + std::to_string(value));
    return;
  }
  if (!pp.staged) {
    checker_.fail(NandCheck::trigger_unstaged, "");
    return;
  }
  pp.staged = false;
  const uint32_t word = pp.staged_word, bank = word >> 28, body = word & 0x0FFFFFFF;
  if (bank >= geometry().banks) {
    checker_.fail(NandCheck::bank_bad, "program word " + hex(word));
    return;
  }
  if (body != kProg1 && body != kProgMark && body != kProg2) {
    checker_.fail(NandCheck::command_unknown, "program word " + hex(word));
    return;
  }
  FaultHit hit;
  if (card_.faults().any() && card_.faults().check(FaultOp::nand_bank, FaultEvent{global_bank(p, bank)}, &hit) &&
      hit.action == FaultAction::drop)
    return;
  if (!powered_) {
    lost_++;
    return;
  }
  std::vector<uint8_t> status;
  program_rows(p, bank, pp, &status);
  if (!powered_) return;  // the power went during the command: it never completes
  const uint32_t row = pp.staged_rows[0] | pp.staged_rows[1] << 8 | pp.staged_rows[2] << 16;
  const uint32_t pb = geometry().page_bits();
  finish(p, bank, true, &status, (row >> pb) | (row & ((1u << pb) - 1)) << 16, out);
}

// mu_ held. Lays the page of every staged plane over its pads: the data
// bytes byte-interleaved over the data pads (lowest pad first), the header
// pad holding the XOR of the data pads' bytes at each position.
void Nand::program_rows(int p, uint32_t bank, Pipe &pp, std::vector<uint8_t> *status) {
  const NandGeometry &g = geometry();
  const uint32_t gb = global_bank(p, bank);
  const uint32_t planes = (pp.staged_word & 0x0FFFFFFF) == kProg2 ? 2 : 1;
  const uint32_t row_bytes = align4(g.pads);
  status->assign(2 * size_t(row_bytes), kStatusOk);
  if (pp.staged_params.size() < planes) {
    checker_.fail(NandCheck::address_cycles_bad, "program with " + std::to_string(pp.staged_params.size()) +
                                                     " plane parameter triples for " + std::to_string(planes) +
                                                     " planes");
    return;
  }
  // The page's bytes, as many as the packetizer produced since the last
  // trigger; the seed words staged with the page scramble them.
  // With stored check bytes a plane's s NAND bytes hold s / chunk x chunk
  // data logical bytes.
  const uint32_t cb = chunk_bytes(), db = chunk_data_bytes();
  auto logical_of = [&](size_t nand) { return check_bytes_ && cb ? nand / cb * db : nand; };
  uint64_t page_bytes = 0;
  for (uint32_t plane = 0; plane < planes; plane++)
    page_bytes += logical_of(size_t(pp.staged_params[plane].lengths & 0xFFFF) * 8);
  bool restart = false;
  if (pp.packetized && trigger_carry_ && pp.announced >= page_bytes) {
    // One packetizer command may span the page's end: the page takes its
    // bytes and the rest waits for the next trigger.
    if (pp.filled < page_bytes) {
      pp.fill_drop += page_bytes - pp.filled;
      restart = true;
      pp.announced = pp.filled = 0;
    } else {
      pp.announced -= page_bytes;
      pp.filled -= page_bytes;
    }
  } else if (pp.packetized) {
    if (pp.announced != page_bytes) {
      checker_.fail(NandCheck::trigger_count_mismatch, "the packetizer produced " + std::to_string(pp.announced) +
                                                           " bytes since the last trigger, the page takes " +
                                                           std::to_string(page_bytes));
      restart = true;
    }
    if (pp.filled < pp.announced) {
      pp.fill_drop += pp.announced - pp.filled;
      restart = true;
    }
    pp.announced = pp.filled = 0;
  }
  SeedStream seeds(chunk_data_bytes(), pp.staged_seeds.empty() ? 1 : randomizer_level());
  for (uint32_t w : pp.staged_seeds) seeds.push(w);
  pp.staged_seeds.clear();
  for (uint32_t plane = 0; plane < planes; plane++) {
    const Triple &t = pp.staged_params[plane];
    const size_t s = size_t(t.lengths & 0xFFFF) * 8;
    const std::vector<uint32_t> data_pads = pads_of(t.mask, g.pads);
    const uint32_t header = t.third;
    const uint32_t chip_mask = planes == 1 ? pp.staged_mask[1] : pp.staged_mask[plane];
    const uint32_t row =
        pp.staged_rows[3 * plane] | pp.staged_rows[3 * plane + 1] << 8 | pp.staged_rows[3 * plane + 2] << 16;
    const uint32_t block = row >> g.page_bits(), page = row & ((1u << g.page_bits()) - 1);
    if (data_pads.empty()) {
      checker_.fail(NandCheck::row_overflow, "program with an empty data-pad mask");
      continue;
    }
    const size_t n = data_pads.size(), per_pad = (s + n - 1) / n;
    if (per_pad > g.raw_page()) {
      checker_.fail(NandCheck::row_overflow, std::to_string(s) + " bytes over " + std::to_string(n) + " pads");
      continue;
    }
    if (check_bytes_ && cb && s % cb)
      checker_.fail(NandCheck::chunk_misaligned, "program of " + std::to_string(s) + " NAND bytes in chunks of " +
                                                     std::to_string(cb));
    const size_t ls = logical_of(s);
    std::vector<uint8_t> bytes(ls, 0xFF);
    const size_t have = pp.write_buffer.size() - pp.wb_pos;
    if (have < ls)
      checker_.fail(NandCheck::write_buffer_short, std::to_string(have) + " bytes for a page of " + std::to_string(ls));
    const size_t take = have < ls ? have : ls;
    if (take) memcpy(bytes.data(), pp.write_buffer.data() + pp.wb_pos, take);
    pp.wb_pos += take;
    seeds.apply(bytes.data(), ls);
    // The NAND bytes: each chunk's data followed by its check bytes.
    std::vector<uint8_t> data(per_pad * n, 0xFF);
    if (check_bytes_ && cb) {
      for (size_t c = 0; c < s / cb; c++) {
        memcpy(data.data() + c * cb, bytes.data() + c * db, db);
        put_check_bytes(bytes.data() + c * db, db, data.data() + c * cb + db, cb - db);
      }
    } else {
      memcpy(data.data(), bytes.data(), ls);
    }
    std::vector<std::vector<uint8_t>> lanes(g.pads);
    std::vector<uint8_t> parity(per_pad, 0);
    // Byte j * n + k of the row goes to position j of data pad k; walked in
    // row order, so the row is read once from front to back.
    std::vector<uint8_t *> lane_of(n);
    for (size_t k = 0; k < n; k++) {
      lanes[data_pads[k]].resize(per_pad);
      lane_of[k] = lanes[data_pads[k]].data();
    }
    const uint8_t *row_bytes_in = data.data();
    for (size_t j = 0; j < per_pad; j++) {
      uint8_t x = 0;
      for (size_t k = 0; k < n; k++) {
        const uint8_t v = row_bytes_in[j * n + k];
        lane_of[k][j] = v;
        x ^= v;
      }
      parity[j] = x;
    }
    // The parity goes to the header pad the triple names; a triple that
    // names none (all ones: the EB has no header pad of its own) leaves it
    // on the parity pad, the lowest pad of the chip mask outside the
    // data-pad mask, which is where a read takes it from.
    uint32_t parity_pad = header;
    if (parity_pad >= g.pads || (t.mask & (1u << parity_pad)))
      for (uint32_t pad : pads_of(chip_mask & ~t.mask, g.pads)) {
        parity_pad = pad;
        break;
      }
    if (parity_pad < g.pads && !(t.mask & (1u << parity_pad))) lanes[parity_pad] = parity;
    for (uint32_t pad : pads_of(chip_mask, g.pads)) {
      if (lanes[pad].empty()) continue;  // in the chip mask but carries nothing of this page
      uint8_t st = do_program(gb, pad, block, page, lanes[pad]);
      (*status)[plane * row_bytes + pad] = st;
      if (gb < g.all_banks()) last_status_[g.chip(gb, pad)] = st;
    }
  }
  if (seeds.pending())
    checker_.fail(NandCheck::seed_count_mismatch, "seed words cover " + std::to_string(seeds.pending()) +
                                                      " bytes more than the page's " + std::to_string(page_bytes));
  if (restart || pp.wb_pos == pp.write_buffer.size()) {
    pp.write_buffer.clear();
    pp.wb_pos = 0;
  }
}

// mu_ held. Reads the row from every pad of the chip mask, rebuilds pad
// `retry_step` from the header pad when it names a data pad, injects bit
// errors, and appends the logical bytes the read triple asks for.
void Nand::read_row(int p, uint32_t bank, uint32_t row, uint32_t column, uint32_t chip_mask, uint32_t retry_step,
                    const Triple &params) {
  const NandGeometry &g = geometry();
  const uint32_t gb = global_bank(p, bank);
  const uint32_t block = row >> g.page_bits(), page = row & ((1u << g.page_bits()) - 1);
  const size_t x = size_t(params.lengths & 0xFFFF) * 8;
  if (x == 0) return;  // an array read into the page register only
  const std::vector<uint32_t> data_pads = pads_of(params.mask, g.pads);
  if (data_pads.empty()) {
    checker_.fail(NandCheck::row_overflow, "read with an empty data-pad mask");
    return;
  }
  const size_t n = data_pads.size();
  const size_t offset = size_t(column) * n + (params.third & 0x7F);
  const size_t raw = g.raw_page();
  const uint32_t cb = chunk_bytes(), db = chunk_data_bytes();
  // Raw mode (ECC bypass selected in 0x41C bits 0-1, both randomizer
  // controls 3) reads pages of the raw layout: a page is its plane's whole
  // raw row, a size no read of whole ECC chunks has; a normal layout's page
  // ends at the row's last whole chunk instead. A read of either size in
  // the other mode is a driver whose page sizes are not its mode's.
  const uint32_t bypass = card_.peek_ctrl(p, kRegEccControl) & 3u;
  const bool raw_set_up =
      bypass == 3 && card_.peek_ctrl(p, kRegRandCtrl0) == 3 && card_.peek_ctrl(p, kRegRandCtrl1) == 3;
  const size_t raw_row = raw * n, normal_end = cb ? raw_row / cb * cb : raw_row;
  if (normal_end != raw_row) {
    if (raw_set_up && offset + x == normal_end)
      checker_.fail(NandCheck::normal_size_read_in_raw_mode,
                    "read of " + std::to_string(x) + " bytes at " + std::to_string(offset) + " ending at " +
                        std::to_string(normal_end) + " of a raw row of " + std::to_string(raw_row));
    if (!raw_set_up && offset == 0 && x == raw_row)
      checker_.fail(NandCheck::raw_size_read_not_in_raw_mode,
                    "read of the whole raw row (" + std::to_string(x) + " bytes) outside raw mode");
  }
  if (check_bytes_ && cb && !raw_set_up && (offset % cb || x % cb)) {
    checker_.fail(NandCheck::chunk_misaligned, "read of " + std::to_string(x) + " NAND bytes at " +
                                                   std::to_string(offset) + " in chunks of " + std::to_string(cb));
  }
  if (offset + x > raw * n) {
    checker_.fail(NandCheck::row_overflow, "read of " + std::to_string(x) + " bytes at " + std::to_string(offset) +
                                               " of a row of " + std::to_string(raw * n));
    return;
  }
  int header = -1;
  for (uint32_t pad : pads_of(chip_mask & ~params.mask, g.pads)) {
    header = int(pad);
    break;
  }
  // Only the pad bytes that make up the chunks the read touches are loaded
  // (logical byte i of the row is byte i / n of data pad i mod n); the rest
  // of each lane stays zero and is never delivered. A small read of a wide
  // row so costs its own bytes, not the whole row's.
  const size_t lo = cb ? offset / cb * cb : offset;
  const size_t hi = std::min(raw * n, cb ? (offset + x + cb - 1) / cb * cb : offset + x);
  const size_t j0 = lo / n, j1 = (hi - 1) / n + 1;
  std::vector<std::vector<uint8_t>> lanes(g.pads);
  auto load = [&](uint32_t pad) {
    auto &lane = lanes[pad];
    lane.assign(raw, 0x00);
    if (dead(gb, pad)) {
      // A card that stores check bytes cannot decode a chunk with a dead
      // die in it: its bytes go to the host as uncorrectable, not as
      // silent zeros.
      if (check_bytes_) lane.push_back(uint8_t(std::min<uint32_t>(2 * ecc_t_ + 1, 255)));
      return;
    }
    FaultHit hit;
    if (card_.faults().any() &&
        card_.faults().check(FaultOp::nand_read, FaultEvent{g.chip(gb, pad), uint64_t(block) * g.pages + page},
                             &hit)) {
      if (hit.action == FaultAction::delay) usleep(useconds_t(hit.arg));
      if (hit.action == FaultAction::fail) return;
      array_->read(gb, pad, block, page, lane.data() + j0, j0, j1 - j0);
      if (hit.action == FaultAction::corrupt) lane.push_back(uint8_t(hit.arg ? hit.arg : 1));  // flip count marker
      return;
    }
    array_->read(gb, pad, block, page, lane.data() + j0, j0, j1 - j0);
  };
  for (uint32_t pad : data_pads) load(pad);
  // A row a power loss cut (a torn page, or a page left erased beside
  // written pages of the same row) does not decode on a card that stores
  // check bytes: those pads' bytes go to the host as uncorrectable, as a
  // dead die's do. A row erased on every pad still reads clean.
  const uint8_t uncorrectable = uint8_t(std::min<uint32_t>(2 * ecc_t_ + 1, 255));
  auto cut = [&](uint32_t pad) {
    const PageState st = array_->page_state(gb, pad, block, page);
    return st == PageState::torn || st == PageState::erased;
  };
  bool row_written = false;
  for (uint32_t pad : data_pads) row_written |= array_->page_state(gb, pad, block, page) != PageState::erased;
  if (check_bytes_ && row_written)
    for (uint32_t pad : data_pads)
      if (lanes[pad].size() == raw && cut(pad)) lanes[pad].push_back(uncorrectable);
  const bool rebuild = retry_step != 31 && retry_step < g.pads && (params.mask & (1u << retry_step));
  if (retry_step != 31 && !rebuild)
    checker_.fail(NandCheck::retry_step_bad, "retry step " + std::to_string(retry_step) + " names no data pad");
  if (rebuild) {
    if (header < 0) {
      checker_.fail(NandCheck::retry_step_bad, "rebuild of pad " + std::to_string(retry_step) + " without a header pad");
    } else {
      load(uint32_t(header));
      auto &lane = lanes[retry_step];
      lane.assign(raw, 0);
      for (size_t j = j0; j < j1; j++) {
        uint8_t v = lanes[size_t(header)][j];
        for (uint32_t pad : data_pads)
          if (pad != retry_step) v ^= lanes[pad][j];
        lane[j] = v;
      }
      // Rebuilt from a cut pad, the bytes are no better than the cut pad's:
      // a header pad torn, or left erased beside the written data pads, holds
      // no parity of the row, so the rebuilt chunks do not decode.
      bool from_cut = row_written && cut(uint32_t(header));
      for (uint32_t pad : data_pads) from_cut |= pad != retry_step && cut(pad);
      if (check_bytes_ && row_written && from_cut) lane.push_back(uncorrectable);
    }
  }
  // The logical row, then bit errors per ECC chunk in the bytes of each
  // corrupted pad.
  std::vector<uint8_t> logical(raw * n);
  for (size_t k = 0; k < n; k++) {
    const uint8_t *lane = lanes[data_pads[k]].data();
    for (size_t j = j0; j < j1; j++) logical[j * n + k] = lane[j];
  }
  // Raw mode: the read delivers the NAND bytes as stored, check bytes
  // included, bit errors uncorrected, nothing handed to the host's ECC and
  // nothing descrambled.
  if (bypass && !raw_set_up)
    checker_.fail(NandCheck::raw_mode_not_set_up,
                  "0x41C " + hex(card_.peek_ctrl(p, kRegEccControl)) + ", 0x424 " +
                      hex(card_.peek_ctrl(p, kRegRandCtrl0)) + ", 0x434 " + hex(card_.peek_ctrl(p, kRegRandCtrl1)));
  if (raw_set_up) {
    for (size_t k = 0; k < n; k++) {
      auto &lane = lanes[data_pads[k]];
      if (lane.size() != raw + 1) continue;
      // The bit errors of each chunk of the read, as a normal read would
      // hand them to the host.
      const uint32_t flips = lane[raw];
      const size_t step = cb ? cb : x;
      for (size_t c0 = cb ? offset / cb * cb : offset; c0 < offset + x; c0 += step) {
        std::vector<size_t> at;
        for (size_t i = c0; i < c0 + step && i < logical.size(); i++)
          if (i % n == k) at.push_back(i);
        for (uint32_t m = 0; m < flips && m < at.size() * 8; m++)
          logical[at[m % at.size()]] ^= uint8_t(1u << (m / at.size()));
      }
    }
    // Every NAND byte read, as it lies (check bytes not stripped).
    std::vector<uint8_t> out(logical.begin() + long(offset), logical.begin() + long(offset + x));
    if (pipes_[p].read_seeds && pipes_[p].read_seeds->pending()) {
      checker_.fail(NandCheck::normal_read_in_raw_mode,
                    std::to_string(pipes_[p].read_seeds->pending()) + " seeded bytes pending at a raw read");
      std::vector<uint8_t> scratch(out);
      pipes_[p].read_seeds->apply(scratch.data(), scratch.size());  // the words are used up, not applied
    }
    if (cb) pipes_[p].chunk_next = (pipes_[p].chunk_next + uint32_t(x / cb)) & 0xFFFFFFu;
    raw_reads_++;
    pipes_[p].read_data.insert(pipes_[p].read_data.end(), out.begin(), out.end());
    return;
  }
  const bool hw_ecc = card_.peek_ctrl(p, kRegHwEcc) & 1;
  // Chunks handed to the host's ECC: chunk index in this read -> card bit
  // positions in error. A card position is 8 x byte in the chunk + bit (so
  // the host finds a corrected bit's byte, and its die, as position / 8);
  // the code numbers its bits with the order inside each 64-bit word
  // reversed (codeword bit b = swap64(position)).
  std::map<size_t, std::vector<uint32_t>> handed;
  const size_t first_chunk = cb ? offset / cb : 0;
  for (size_t k = 0; k < n; k++) {
    auto &lane = lanes[data_pads[k]];
    if (lane.size() != raw + 1 || cb == 0) continue;
    const uint32_t flips = lane[raw];
    for (size_t c0 = offset / cb * cb; c0 < offset + x; c0 += cb) {
      // Bytes of this pad inside the chunk: positions c0 + i with i = k mod n.
      std::vector<size_t> at;
      for (size_t i = c0; i < c0 + cb && i < logical.size(); i++)
        if (i % n == k) at.push_back(i);
      if (at.empty()) continue;
      if (flips <= ecc_t_ && hw_ecc) {
        corrected_bits_ += flips;
        continue;
      }
      if (flips > ecc_t_) uncorrectable_++;
      auto &positions = handed[c0 / cb - first_chunk];
      for (uint32_t m = 0; m < flips && m < at.size() * 8; m++) {
        const uint32_t bit = uint32_t(m / at.size());
        logical[at[m % at.size()]] ^= uint8_t(1u << bit);
        const uint32_t v = uint32_t(8 * (at[m % at.size()] - c0) + bit);
        if (CheckbyteCode::swap64(v) < ecc_bits_) positions.push_back(v);
      }
    }
  }
  // The host numbers the chunks of every read: x / chunk bytes per read.
  Pipe &pr = pipes_[p];
  for (auto &[index, positions] : handed)
    pr.chunk_posts.emplace_back((pr.chunk_next + uint32_t(index)) & 0xFFFFFFu, std::move(positions));
  if (cb) pr.chunk_next = (pr.chunk_next + uint32_t(x / cb)) & 0xFFFFFFu;
  // The logical bytes of the NAND bytes read: with stored check bytes, the
  // data part of each chunk (a misaligned read takes them from where its
  // chunks would start, as a card reading at that column would).
  std::vector<uint8_t> out;
  if (check_bytes_ && cb) {
    out.reserve(x / cb * db);
    for (size_t c = offset; c + cb <= offset + x; c += cb)
      out.insert(out.end(), logical.begin() + long(c), logical.begin() + long(c + db));
  } else {
    out.assign(logical.begin() + long(offset), logical.begin() + long(offset + x));
  }
  // Descramble what the read delivers with the read seed words, in order.
  // An erased chunk (every byte of its data 0xFF) is delivered as it is,
  // as the card's erased-page detection does: its seed words are used up,
  // not applied, so erased media reads all 0xFF with or without seeds.
  if (pipes_[p].read_seeds) {
    const size_t unit = db ? db : out.size();
    std::vector<uint8_t> scratch;
    for (size_t at = 0; at < out.size(); at += unit) {
      const size_t n = out.size() - at < unit ? out.size() - at : unit;
      uint8_t *c = out.data() + at;
      if (std::all_of(c, c + n, [](uint8_t v) { return v == 0xFF; })) {
        scratch.assign(c, c + n);
        pipes_[p].read_seeds->apply(scratch.data(), n);
      } else {
        pipes_[p].read_seeds->apply(c, n);
      }
    }
  }
  pipes_[p].read_data.insert(pipes_[p].read_data.end(), out.begin(), out.end());
}

// ---- the component ----

namespace {

// Channel registers the driver programs and reads back (bus timing, array
// times and command time-outs, controller mode and bank enable, fixed
// set-up words, randomizer seeds, buffer pages, pad totals, clock output
// and timing, equalization configuration and values): stored as written.
const struct {
  uint32_t reg, length;
} kStoredRegisters[] = {
    {0x8C, 4},    {0xA4, 0x2C},  {0xF0, 0xC},  {0x108, 0x14}, {0x120, 0xC},  {0x198, 8},
    {0x320, 0x10}, {0x358, 8},   {0x428, 4},   {0x438, 4},    {0xC80, 4},    {0x1528, 4},
    {0x1538, 4},  {0x1540, 8},   {0x1604, 4},  {0x1700, 0x24}, {0x1800, 0x48},
};

std::unique_ptr<Component> make(Card &card) {
  auto c = std::make_unique<Nand>(card);
  Nand *n = c.get();
  const Profile &pr = card.profile();
  const NandGeometry &g = n->geometry();
  for (int p = 0; p < card.pipelines(); p++) {
    RegisterOps ops{[n, p](uint32_t off) { return n->read(p, off - Card::windows(p).ctrl); },
                    [n, p](uint32_t off, uint32_t v) { n->write(p, off - Card::windows(p).ctrl, v); }};
    card.claim_ctrl(p, kRegDataPads, 8, ops, "nand identity");
    card.claim_ctrl(p, kRegLen0, 0x18, ops, "nand bank commands");
    for (uint32_t b = 0; b < kBanksMax; b++) card.claim_ctrl(p, kRegAddr + kAddrStride * b, 4, ops, "nand address");
    card.claim_ctrl(p, kRegCountReset, 4, ops, "nand counts");
    card.claim_ctrl(p, kRegProgWord, 0xD8, ops, "nand program");
    card.claim_ctrl(p, kRegProgLengths, 0x48, ops, "nand plane parameters");
    card.claim_ctrl(p, kRegDrpCtrl, 8, ops, "nand drp");
    card.claim_ctrl(p, kRegDirect, 0x28, ops, "nand direct mode");
    for (const auto &r : kStoredRegisters) card.claim_ctrl(p, r.reg, r.length, ops, "nand channel registers");
    // Identity bits kept in the frame's plain registers.
    const uint32_t total = uint32_t(pr.get_u64("nand.total_pads", g.pads)) & 0xFF;
    card.poke_ctrl(p, 0x1204, (card.peek_ctrl(p, 0x1204) & ~0xFF0u) | total << 4);
    // The clock words are the board's configuration words 1 and 2
    // (board.config1/2 of the firmware registers); the NAND keys, when
    // set, win.
    if (pr.extra.count("nand.clock_hz")) card.poke_ctrl(p, 0x1234, uint32_t(pr.get_u64("nand.clock_hz", 0)));
    if (pr.extra.count("nand.clock2_hz")) card.poke_ctrl(p, 0x1230, uint32_t(pr.get_u64("nand.clock2_hz", 0)));
    if (pr.extra.count("nand.largest_transfer"))
      card.poke_ctrl(p, 0x1524, uint32_t(pr.get_u64("nand.largest_transfer", 0)));
  }
  return c;
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(nand, make);

}  // namespace cardsim
