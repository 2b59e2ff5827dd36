/*
 * Implements the frame of the simulated card: configuration space, register BAR, interrupts, DMA
 * and its place on the PCI bus. build() lays out plain registers and then lets the registered
 * components claim ranges over them; after that the register map is fixed. plug() adds the switch
 * ports, starts the components and adds the device, and unplug() takes this down again. A register
 * access passes the fault rules and is then dispatched through kind_ to a stored word, a
 * component's handler or the unmodelled counters. DMA and interrupts hold dev_mu_ shared, so that
 * detaching waits for them.
 */
#include "cardsim/core/card.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cardsim/core/card_file.h"
#include "platform/dma.h"

namespace cardsim {

// ---- component registry ----
namespace {
// The map is a function-local static so that registrations made during static initialization find
// it constructed, whatever order the files initialize in. Its name order is also the order in
// which components are built and started.
std::map<std::string, ComponentFactory> &registry() {
  static std::map<std::string, ComponentFactory> r;
  return r;
}

// For mistakes in the card's own register layout, which no caller could handle at run time, so the
// process ends with the offset and owner on stderr.
[[noreturn]] void build_error(const char *what, uint32_t off, const std::string &owner) {
  fprintf(stderr, "cardsim: %s at BAR offset %#x (%s)\n", what, off, owner.c_str());
  abort();
}
}  // namespace

ComponentRegistration::ComponentRegistration(const char *name, ComponentFactory factory) {
  registry()[name] = factory;
}

// ---- building ----
Windows Card::windows(int pipeline) {
  // Any index other than 1 answers pipeline 0's windows, so callers check the range first, as
  // claim_ctrl() does.
  if (pipeline == 1) return Windows{0x10000, 0x0200, 0x2100, 0x4100};
  return Windows{0x8000, 0x0000, 0x2000, 0x4000};
}

Card::Card(const Profile &profile, const std::string &dir, int index)
    : profile_(profile), dir_(dir), index_(index), cfg_(4096) {
  // Windows and interrupt status words exist for two pipelines only, so a larger count in the
  // profile is cut to 2 before anything loops over it.
  if (profile_.pipelines > 2) profile_.pipelines = 2;
  intr_status_[0] = 0;
  intr_status_[1] = 0;
}

// The profile file decides the card: an existing one is loaded over the defaults, and a new
// directory gets the defaults written out, so that later opens find a file to edit. A failed step
// answers null before a card is made.
std::unique_ptr<Card> Card::open(const std::string &dir, int index, std::string *error) {
  if (!make_card_dir(dir, error)) return nullptr;
  std::string path = dir + "/profile";
  Profile p = Profile::defaults(index);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!p.load(path, error)) return nullptr;
  } else if (!p.save(path, error)) {
    return nullptr;
  }
  auto card = std::unique_ptr<Card>(new Card(p, dir, index));
  card->build();
  return card;
}

// Takes the profile as given, without creating the directory or reading or writing a profile file.
std::unique_ptr<Card> Card::create(const Profile &profile, const std::string &dir, int index) {
  auto card = std::unique_ptr<Card>(new Card(profile, dir, index));
  card->build();
  return card;
}

void Card::build() {
  // Profile::parse refuses bad rules; one set by hand stops the build.
  for (const std::string &text : profile_.fault_rules()) {
    std::string why;
    if (!faults_.add(text, &why)) {
      fprintf(stderr, "cardsim: profile fault rule '%s': %s\n", text.c_str(), why.c_str());
      abort();
    }
  }
  build_config();
  size_t dwords = profile_.bar_size / 4;
  // kind_ holds one code per BAR dword: 0 is unmodelled, 1 a plain register kept in plain_, and k
  // >= 2 the claim at claims_[k - 2].
  kind_.assign(dwords, 0);
  plain_.reset(new std::atomic<uint32_t>[dwords]);
  for (size_t i = 0; i < dwords; i++) plain_[i] = kUnmodelled;
  // Plain registers come before the components, which may then claim over them or adjust them with
  // poke(), as the coding component does with its feature bits.
  build_registers();
  for (auto &kv : registry()) {
    std::unique_ptr<Component> c = kv.second(*this);
    // A factory may answer null, and the card then goes without that component.
    if (c) components_.push_back(std::move(c));
  }
  // From here claim() and add_plain() abort, which is why the access paths can read kind_ and
  // claims_ without a lock.
  building_ = false;
}

void Card::build_config() {
  const Profile &p = profile_;
  cfg_.init16(0x00, p.vendor);
  cfg_.init16(0x02, p.device);
  cfg_.set_write_mask(0x04, 2, 0x0547);  // io, memory, master, parity, serr, intx disable
  cfg_.set_clear_mask(0x06, 2, 0xF900);
  cfg_.init8(0x08, p.revision);
  cfg_.init8(0x0A, 0x80);  // mass storage, other
  cfg_.init8(0x0B, 0x01);
  cfg_.set_write_mask(0x0C, 1, 0xFF);
  cfg_.init8(0x0E, 0x00);
  uint32_t bar = 0x10 + 4 * uint32_t(p.register_bar);
  // Sizing works through this mask: for a BAR of 0x20000 bytes only bits 17-31 are writable, so a
  // host writing all ones reads the size back. bar_size must be a power of two. The low four bits
  // are the BAR's type and stay fixed.
  cfg_.set_write_mask(bar, 4, ~(p.bar_size - 1) & ~0xFu);
  cfg_.init16(0x2C, p.subsystem_vendor);
  cfg_.init16(0x2E, p.subsystem_device);
  cfg_.set_write_mask(0x3C, 1, 0xFF);
  cfg_.init8(0x3D, 0x01);  // INTA

  cfg_.add_capability(0x01, kPmCap, 8);
  cfg_.init16(kPmCap + 2, 0x0003);
  cfg_.set_write_mask(kPmCap + 4, 2, 0x0003);

  if (p.msi) {
    cfg_.add_capability(0x05, kMsiCap, 14);
    cfg_.init16(kMsiCap + 2, 0x0080);  // 64-bit address, one message
    // The host can change only the enable bit and bits 4-6, the number of messages it grants; the
    // 64-bit capability bit stays read-only.
    cfg_.set_write_mask(kMsiCap + 2, 2, 0x0071);
    cfg_.set_write_mask(kMsiCap + 4, 4, 0xFFFFFFFC);
    cfg_.set_write_mask(kMsiCap + 8, 4, 0xFFFFFFFF);
    cfg_.set_write_mask(kMsiCap + 12, 2, 0xFFFF);
  }

  const uint32_t c = kPcieCap;
  cfg_.add_capability(0x10, c, 0x3C);
  cfg_.init16(c + 0x02, 0x0002);  // version 2, endpoint
  uint32_t value, scale;
  // This is the power limit as seen by the card function itself, in the same encoding as the
  // slot's: 25000 mW becomes value 250 at scale 1, in units of 100 mW.
  encode_slot_power(p.slot_power_mw, &value, &scale);
  cfg_.init32(c + 0x04, 0x00008001 | (value << 18) | (scale << 26));
  cfg_.set_write_mask(c + 0x08, 2, 0x7FFF);
  cfg_.init16(c + 0x08, 0x2810);  // 512-byte read requests, relaxed ordering off
  cfg_.set_clear_mask(c + 0x0A, 2, 0x000F);
  cfg_.init32(c + 0x0C, uint32_t(p.link_speed_max & 0xF) | (uint32_t(p.link_width_max & 0x3F) << 4));
  cfg_.set_write_mask(c + 0x10, 2, 0x0FFB);
  cfg_.init16(c + 0x12, uint16_t((p.link_speed & 0xF) | ((p.link_width & 0x3F) << 4)));
}

void Card::build_registers() {
  for (int pl = 0; pl < pipelines(); pl++) {
    Windows w = windows(pl);
    struct Init {
      uint32_t reg, value;
    };
    const Init ctrl[] = {
        // bank counters
        {0x00, 0}, {0x04, 0}, {0x08, 0}, {0x0C, 0}, {0x10, 0}, {0x14, 0}, {0x18, 0}, {0x1C, 0},
        {0x38, 0x400},  // interrupt FIFO status: empty
        {0x80, 0}, {0x84, 0}, {0x88, 0}, {0x90, 0}, {0x94, 0}, {0x98, 0}, {0xA0, 0},
        {0xD0, profile_.controller_revision},
        {0xFC, 0}, {0x100, 0},
        {0x41C, 0}, {0x420, 0}, {0x424, 0}, {0x434, 0},
        {0x500, 0xFFFFFFFF}, {0x508, 0xFFFFFFFF},
        // system monitor: about 45 C, 1.0 V core, 2.5 V aux, capacitor installed
        {0x510, 41350 | (41350u << 16)}, {0x514, 21845}, {0x518, 54613}, {0x51C, 0xC7B4B5C0},
        {0x548, 0}, {0x54C, 0}, {0x550, 24000},
        {0x55C, 21845 | (21845u << 16)}, {0x560, 54613 | (54613u << 16)},
        {0x73C, (1u << 31) | (1u << 3)},  // DCM locked, power good
        {0xC00, 0}, {0xC04, 0}, {0xC10, 0}, {0xC14, 0}, {0xC84, 0}, {0xC88, 0},
        {kIndirectSelect, 0},
        {0x1000, 0}, {0x1004, 0},
        {0x1038, 0xFFFFFFFF}, {0x103C, 0}, {0x1040, 0}, {0x1044, 0}, {0x1048, 0},
        {0x104C, 0}, {0x1050, 0}, {0x1054, 0}, {0x1058, 0},
        {0x105C, 0}, {0x1060, 0}, {0x1064, 0}, {0x1068, 0},
        {0x1108, 0},
        {0x1200, profile_.fw_kind}, {0x1204, 0}, {0x1208, profile_.fw_version},
        {0x120C, profile_.fw_revision},
        {0x1210, 0}, {0x1214, 0}, {0x1218, 0}, {0x121C, 0}, {0x1220, 0}, {0x1224, 0},
        {0x122C, 0}, {0x1230, 0}, {0x1234, 0}, {0x1238, 0},
        {0x1240, profile_.pipelines}, {0x1264, 0},
        {0x140C, 0},
        {0x1524, 0}, {0x153C, 0}, {0x1600, 0},
        {0x1B04, 0x80000000},  // no upset report text pending
    };
    // These are starting values only. A component that claims one of these offsets later takes the
    // dword over, and its initial value is no longer read.
    for (const Init &i : ctrl) add_plain(w.ctrl + i.reg, i.value);
    for (uint32_t r = 0x1410; r <= 0x1440; r += 4) add_plain(w.ctrl + r, 0);  // PCIe status counters
    for (uint32_t word = 0; word < 32; word++) add_plain(w.pcie + 4 * word, 0);
    // Interrupt status: set by post_interrupt, write 1 to clear.
    claim(w.ctrl + kIntrStatus, 4,
          RegisterOps{[this, pl](uint32_t) { return intr_status_[pl].load(); },
                      [this, pl](uint32_t, uint32_t v) { intr_status_[pl].fetch_and(~v); }},
          "interrupt status");
  }
}

void Card::claim(uint32_t off, uint32_t length, RegisterOps ops, const char *owner) {
  std::string who = owner ? owner : "?";
  if (!building_) build_error("register claim after the card was built", off, who);
  // off is tested against the BAR size before the subtraction, which therefore can't wrap, and off
  // + length is never formed unchecked. In a BAR of 0x20000 bytes, 8 bytes at 0x1FFFC fail because
  // only 4 remain.
  if (off % 4 || length == 0 || length % 4 || off >= profile_.bar_size || length > profile_.bar_size - off)
    build_error("register claim misaligned or outside the BAR", off, who);
  // Only another claim counts as an overlap; plain dwords (code 1) may be taken over.
  for (uint32_t d = off / 4; d < (off + length) / 4; d++)
    if (kind_[d] >= 2) build_error("register claim overlaps the claim of", d * 4, claims_[kind_[d] - 2].owner);
  // Codes are 16 bits wide and start at 2, so this limit keeps the highest one, 0xFFFE, in range.
  if (claims_.size() >= 0xFFFD) build_error("too many register claims", off, who);
  claims_.push_back(Claim{off, length, std::move(ops), who});
  // The size is read after the push: the first claim gets code 2 and is found again at index 0.
  uint16_t k = uint16_t(claims_.size() + 1);
  for (uint32_t d = off / 4; d < (off + length) / 4; d++) kind_[d] = k;
}

void Card::claim_ctrl(int pipeline, uint32_t reg, uint32_t length, RegisterOps ops, const char *owner) {
  // Ignored without an error, so a component can claim for both pipelines on a card that has one.
  if (pipeline < 0 || pipeline >= pipelines()) return;  // no such pipeline on this profile
  if (reg >= kCtrlWindowSize || length > kCtrlWindowSize - reg)
    build_error("controller register claim outside the window", reg, owner ? owner : "?");
  claim(windows(pipeline).ctrl + reg, length, std::move(ops), owner);
}

void Card::add_plain(uint32_t off, uint32_t initial) {
  if (!building_) build_error("plain register added after the card was built", off, "frame");
  if (off % 4 || off >= profile_.bar_size) build_error("plain register misaligned or outside the BAR", off, "frame");
  // Together with claim() this makes the result independent of order: a claimed dword stays
  // claimed, and the initial value given here is dropped.
  if (kind_[off / 4] >= 2) return;  // a claim takes precedence
  kind_[off / 4] = 1;
  plain_[off / 4] = initial;
}

// ---- bus ----
bool Card::plug(int domain) {
  // A card that already has its device answers true, so a repeated plug adds no second set of
  // ports.
  if (dev_.load()) return true;
  platform_pci_bus *root = platform_pci_root_bus(domain);
  std::vector<std::unique_ptr<SwitchPort>> ports;
  // ports runs from the root down. With two or more switch levels it is an upstream port with a
  // downstream port behind it, otherwise a downstream port alone.
  if (profile_.switch_levels >= 2) ports.push_back(std::make_unique<SwitchPort>(SwitchPort::UPSTREAM, profile_));
  ports.push_back(std::make_unique<SwitchPort>(SwitchPort::DOWNSTREAM, profile_));
  platform_pci_bus *bus = nullptr;
  // Tries device numbers 1 to 31 on the root bus until one takes the bridge; slot << 3 is the
  // devfn of function 0. If none does, nothing has been added and nothing needs undoing.
  for (unsigned slot = 1; slot < 32 && !bus; slot++) bus = platform_pci_add_bridge(root, slot << 3, ports[0].get(), 0);
  if (!bus) return false;
  top_dev_ = platform_pci_bus_self(bus);
  for (size_t i = 1; i < ports.size(); i++) bus = platform_pci_add_bridge(bus, 0, ports[i].get(), 0);
  bridge_dev_ = platform_pci_bus_self(bus);
  // Moving the vector leaves the port objects where they are, so the pointers given to the
  // platform stay valid. The ports of an earlier plug are freed only here, after unplug() removed
  // their devices.
  ports_ = std::move(ports);
  // Components must be running before the device is added, because a driver may be probed inside
  // that call and use the registers at once.
  if (!started_) {
    for (auto &c : components_) c->start();
    started_ = true;
  }
  // attached() sets dev_ before a driver is probed.
  if (!platform_pci_add_device(bus, 0, this, profile_.slot)) {
    // Stops the components and removes the bridges added above, so that a failed plug can be tried
    // again.
    unplug();
    return false;
  }
  return true;
}

// Each step checks whether there is something to undo, so this can follow a failed plug() or an
// earlier unplug(), and the destructor can call it in any state.
void Card::unplug() {
  if (platform_pci_dev *d = dev_.load()) platform_pci_unbind_device(d);  // driver first, engines still running
  if (started_) {
    // Stops in the reverse of the start order, so a component can still rely on those started
    // before it.
    for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->stop();
    started_ = false;
  }
  if (top_dev_) platform_pci_remove_device(top_dev_);  // the card behind it goes first
  top_dev_ = bridge_dev_ = nullptr;
  dev_ = nullptr;
}

Card::~Card() {
  unplug();
  // Components hold a reference to the card, so they are destroyed while all of its members still
  // exist.
  components_.clear();
}

void Card::set_bar_address(int bar, uint64_t address) {
  // Addresses for other BARs are ignored, and the register BAR keeps the low 32 bits only.
  if (bar == profile_.register_bar) cfg_.init32(0x10 + 4 * uint32_t(bar), uint32_t(address));
}

// ---- registers ----
void Card::note_unmodelled(uint32_t off) {
  std::lock_guard<std::mutex> g(note_mu_);
  // At most 64 distinct offsets are kept, so a driver that sweeps the BAR can't grow the set
  // without bound.
  if (unmodelled_seen_.size() < 64) unmodelled_seen_.insert(off);
}

std::vector<uint32_t> Card::unmodelled_offsets() const {
  std::lock_guard<std::mutex> g(note_mu_);
  return std::vector<uint32_t>(unmodelled_seen_.begin(), unmodelled_seen_.end());
}

// Every such read counts in the total, but only the first kUnmodelledReadOffsets distinct offsets
// get a counter of their own. The report shows the remainder as "others".
uint32_t Card::unmodelled_read(uint32_t off, uint32_t answer) {
  unmodelled_reads_++;
  std::lock_guard<std::mutex> g(note_mu_);
  if (unmodelled_seen_.size() < 64) unmodelled_seen_.insert(off);
  auto it = unmodelled_read_counts_.find(off);
  if (it != unmodelled_read_counts_.end())
    it->second++;
  else if (unmodelled_read_counts_.size() < kUnmodelledReadOffsets)
    unmodelled_read_counts_.emplace(off, 1);
  return answer;
}

std::map<uint32_t, uint64_t> Card::unmodelled_read_counts() const {
  std::lock_guard<std::mutex> g(note_mu_);
  return unmodelled_read_counts_;
}

std::string Card::unmodelled_read_report() const {
  // The total is taken before the per-offset counts, so reads arriving in between can make the
  // listed sum larger than it. The comparison below keeps the unsigned subtraction from wrapping
  // then. With 10 reads of which 7 are listed, the line ends in "others x3".
  uint64_t total = unmodelled_reads_.load();
  std::map<uint32_t, uint64_t> counts = unmodelled_read_counts();
  std::string line = "card " + std::to_string(index_) + ": " + std::to_string(total) + " unmodelled register read" +
                     (total == 1 ? "" : "s");
  const char *sep = ": ";
  uint64_t listed = 0;
  for (const auto &kv : counts) {
    char item[48];
    snprintf(item, sizeof item, "%s%#x x%llu", sep, kv.first, (unsigned long long)kv.second);
    line += item;
    listed += kv.second;
    sep = ", ";
  }
  if (listed < total) line += std::string(sep) + "others x" + std::to_string(total - listed);
  return line;
}

// Answers -1 outside the controller windows, and *rel is then left unset, so callers must test the
// result before using it.
int Card::pipeline_of_ctrl(uint32_t off, uint32_t *rel) const {
  for (int pl = 0; pl < pipelines(); pl++) {
    uint32_t c = windows(pl).ctrl;
    if (off >= c && off - c < kCtrlWindowSize) {
      *rel = off - c;
      return pl;
    }
  }
  return -1;
}

uint32_t Card::read_direct(uint32_t off) {
  FaultHit hit{};
  if (faults_.any() && faults_.check(FaultOp::reg_read, FaultEvent{off}, &hit)) {
    // A value rule answers without touching the register, so a handler's side effects don't
    // happen. A corrupt rule performs the read and flips bits in its answer.
    if (hit.action == FaultAction::value) return uint32_t(hit.arg);
    return dispatch_read(off) ^ uint32_t(hit.arg);  // corrupt
  }
  return dispatch_read(off);
}

uint32_t Card::dispatch_read(uint32_t off) {
  if (off >= profile_.bar_size || off % 4) return unmodelled_read(off, kUnmodelled);
  uint16_t k = kind_[off / 4];
  if (k == 1) return plain_[off / 4].load();
  if (k >= 2) {
    const Claim &c = claims_[k - 2];
    // A claim without a read handler answers the unmodelled value, but is not counted as an
    // unmodelled read.
    return c.ops.read ? c.ops.read(off) : kUnmodelled;
  }
  return unmodelled_read(off, kUnmodelled);
}

// On a profile with indirect access, a controller register is read by writing its window offset to
// the select register and then reading the data register. Writes are not restricted this way.
uint32_t Card::bar_read32(uint32_t off) {
  uint32_t rel;
  int pl = profile_.indirect ? pipeline_of_ctrl(off, &rel) : -1;
  if (pl >= 0) {
    uint32_t ctrl = windows(pl).ctrl;
    if (rel == kIndirectData) {
      uint32_t target = plain_[(ctrl + kIndirectSelect) / 4].load();
      // The selected offset comes from the driver, so it is checked before use; selecting the data
      // register itself is refused too.
      if (target % 4 || target >= kCtrlWindowSize || target == kIndirectData)
        return unmodelled_read(ctrl + target, kUnmodelled);
      return read_direct(ctrl + target);
    }
    uint16_t k = kind_[off / 4];
    // Direct reads remain possible below 0x40, for the select register and for claims marked
    // direct. Others are counted as refusals and answer the unmodelled value, without reaching a
    // handler or a fault rule.
    if (rel >= 0x40 && rel != kIndirectSelect && !(k >= 2 && claims_[k - 2].ops.direct)) {
      indirect_refusals_++;
      return kUnmodelled;
    }
  }
  return read_direct(off);
}

void Card::bar_write32(uint32_t off, uint32_t value) {
  FaultHit hit{};
  if (faults_.any() && faults_.check(FaultOp::reg_write, FaultEvent{off}, &hit)) {
    if (hit.action == FaultAction::drop) return;
    // A value rule replaces what is written, otherwise the argument is XORed in: 0x10 with
    // argument 0x1 is stored as 0x11.
    value = hit.action == FaultAction::value ? uint32_t(hit.arg) : value ^ uint32_t(hit.arg);
  }
  dispatch_write(off, value);
}

void Card::dispatch_write(uint32_t off, uint32_t value) {
  if (off >= profile_.bar_size || off % 4) {
    unmodelled_writes_++;
    note_unmodelled(off);
    return;
  }
  uint16_t k = kind_[off / 4];
  if (k == 1) {
    plain_[off / 4] = value;
  } else if (k >= 2) {
    const Claim &c = claims_[k - 2];
    if (c.ops.write) c.ops.write(off, value);
  } else {
    unmodelled_writes_++;
    note_unmodelled(off);
  }
}

// Reads the stored word without fault rules, handlers or counters, so components can use it
// without side effects. Claimed and unmodelled dwords both answer kUnmodelled.
uint32_t Card::peek(uint32_t off) const {
  if (off >= profile_.bar_size || off % 4 || kind_[off / 4] != 1) return kUnmodelled;
  return plain_[off / 4].load();
}

void Card::poke(uint32_t off, uint32_t value) {
  // A poke at a claimed, misaligned or outside offset does nothing.
  if (off < profile_.bar_size && off % 4 == 0 && kind_[off / 4] == 1) plain_[off / 4] = value;
}

uint64_t Card::mmio_read(int bar, uint64_t offset, unsigned width) {
  if (bar != profile_.register_bar || (width != 4 && width != 8)) {
    unmodelled_read(uint32_t(offset), 0);
    return ~0ull;
  }
  uint32_t off = uint32_t(offset);
  if (width == 4) return bar_read32(off);
  // A 64-bit access is two 32-bit ones, low half first, and not atomic. Each half meets the fault
  // rules and any read side effects separately.
  uint64_t lo = bar_read32(off);
  uint64_t hi = bar_read32(off + 4);
  return lo | (hi << 32);
}

void Card::mmio_write(int bar, uint64_t offset, unsigned width, uint64_t value) {
  if (bar != profile_.register_bar || (width != 4 && width != 8)) {
    unmodelled_writes_++;
    note_unmodelled(uint32_t(offset));
    return;
  }
  uint32_t off = uint32_t(offset);
  bar_write32(off, uint32_t(value));
  if (width == 8) bar_write32(off + 4, uint32_t(value >> 32));
}

void Card::observe_config(ConfigObserver fn) {
  // Observers are accepted during build() only, so a component has to register from its factory or
  // constructor; a later call is ignored.
  if (building_ && fn) config_observers_.push_back(std::move(fn));
}

// ---- interrupts ----
void Card::post_interrupt(int pipeline, uint32_t bits) {
  if (pipeline < 0 || pipeline >= pipelines()) return;
  // The status bits are set before the interrupt is raised, so that the driver's handler finds its
  // cause. They stay pending when no device is attached.
  intr_status_[pipeline].fetch_or(bits);
  std::shared_lock<std::shared_mutex> g(dev_mu_);
  // The shared lock is held across the call so that detached() can't clear the device while the
  // interrupt is being raised.
  if (platform_pci_dev *d = dev_.load()) platform_pci_raise_irq(d);
}

uint32_t Card::interrupt_status(int pipeline) const {
  return (pipeline >= 0 && pipeline < pipelines()) ? intr_status_[pipeline].load() : 0;
}

void Card::clear_interrupt_status(int pipeline, uint32_t bits) {
  // An atomic AND of the complement, so bits posted at the same moment by another thread are not
  // lost.
  if (pipeline >= 0 && pipeline < pipelines()) intr_status_[pipeline].fetch_and(~bits);
}

// ---- PCI Express events ----
void Card::raise_pcie_error(uint16_t bits) { cfg_.set_bits(kPcieCap + 0x0A, 2, bits & 0xF); }

void Card::raise_port_error(int level, uint16_t bits) {
  // Level 0 is the port nearest the card and higher levels go toward the root: with two ports,
  // level 0 is index 1 and level 1 is index 0. Levels without a port are ignored.
  int i = int(ports_.size()) - 1 - level;
  if (i < 0 || i >= int(ports_.size())) return;
  ports_[size_t(i)]->config().set_bits(SwitchPort::kPcieCap + 0x0A, 2, bits & 0xF);
}

// ---- DMA ----
void Card::attached(platform_pci_dev *dev) {
  std::unique_lock<std::shared_mutex> g(dev_mu_);
  dev_ = dev;
}

void Card::detached() {
  // Taking the lock exclusively waits for transfers and interrupts in progress; those that come
  // later find no device.
  std::unique_lock<std::shared_mutex> g(dev_mu_);
  dev_ = nullptr;
}

// A DMA rule that fires on a transfer: answers true when the transfer is
// over (failed or dropped, with *rc), else leaves the corruption mask (0:
// none) for the caller after a delay has passed.
bool Card::dma_fault(uint64_t direction, uint64_t bus, size_t len, int *rc, uint8_t *corrupt) {
  *corrupt = 0;
  FaultHit hit{};
  // An empty transfer is checked as one byte long, so that a rule on its address can still match.
  if (!faults_.any() || !faults_.check(FaultOp::dma, FaultEvent{direction, bus, len ? len : 1}, &hit)) return false;
  switch (hit.action) {
    case FaultAction::fail:
      *rc = -int(hit.arg);
      return true;
    case FaultAction::drop:
      *rc = 0;
      // A dropped transfer reports success although no data moves, so the caller can't tell it
      // from a completed one.
      return true;
    case FaultAction::delay:
      // The wait comes before the callers take dev_mu_, so a delayed transfer doesn't hold up
      // detaching.
      std::this_thread::sleep_for(std::chrono::microseconds(hit.arg));
      return false;
    default:  // corrupt
      *corrupt = uint8_t(hit.arg);
      return false;
  }
}

int Card::dma_from_host(uint64_t bus, void *dst, size_t len) {
  int rc;
  uint8_t corrupt;
  if (dma_fault(kDmaFromHost, bus, len, &rc, &corrupt)) return rc;
  // Held for the whole copy, so the device can't be detached under it. A card without a device
  // answers -ENODEV.
  std::shared_lock<std::shared_mutex> g(dev_mu_);
  platform_pci_dev *d = dev_.load();
  if (!d) return -ENODEV;
  rc = platform_dma_from_host(d, bus, dst, len);
  // Corruption flips bits in the first byte only, and only after the copy has succeeded.
  if (rc == 0 && corrupt && len) static_cast<uint8_t *>(dst)[0] ^= corrupt;
  return rc;
}

int Card::dma_to_host(uint64_t bus, const void *src, size_t len) {
  int rc;
  uint8_t corrupt;
  if (dma_fault(kDmaToHost, bus, len, &rc, &corrupt)) return rc;
  // The source belongs to the caller and is const, so the corrupted first byte goes into a copy.
  // The copy has function scope because src points into it until the transfer ends.
  std::vector<uint8_t> bent;
  if (corrupt && len) {
    const uint8_t *s = static_cast<const uint8_t *>(src);
    bent.assign(s, s + len);
    bent[0] ^= corrupt;
    src = bent.data();
  }
  std::shared_lock<std::shared_mutex> g(dev_mu_);
  platform_pci_dev *d = dev_.load();
  if (!d) return -ENODEV;
  return platform_dma_to_host(d, bus, src, len);
}

}  // namespace cardsim
