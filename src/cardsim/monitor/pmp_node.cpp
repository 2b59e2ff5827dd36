// The power management processor model; see pmp_node.h.
#include "cardsim/monitor/pmp_node.h"

#include <sstream>

#include "cardsim/board/factory_prom.h"
#include "cardsim/board/firmware_regs.h"
#include "platform/clock.h"

namespace cardsim {

namespace {
constexpr uint32_t kData = 0x1018, kStatus = 0x1020;
constexpr uint8_t kMagic = 'C';
constexpr uint8_t kPromSpace = 7;
constexpr uint8_t kPromKeyBase = 100;  // internal key of PROM index i: 100 + i

// Reads numbers separated by white space, keeps the low 8 bits of each, and stops after eight or
// at the first text that is not a number: "1 2 3" gives {1, 2, 3}, "1.2" gives {1}, and empty text
// gives an empty route.
std::vector<uint8_t> parse_route(const std::string &text) {
  std::vector<uint8_t> r;
  std::istringstream in(text);
  unsigned v;
  while (r.size() < 8 && in >> v) r.push_back(uint8_t(v));
  return r;
}

// Little-endian store that grows the vector with zeros when needed, so passing v.size() as the
// position appends: 0x01020304 is stored as 04 03 02 01.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4, 0);
  for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}
}  // namespace

PmpNode::PmpNode(Card &card) : card_(card) {
  const Profile &p = card.profile();
  own_ = parse_route(p.get_string("pmp.address", "1"));
  // At most 7 bytes, because card_address() appends the port and on_byte() rejects routes longer
  // than 8. An empty or longer setting falls back to {1}.
  if (own_.empty() || own_.size() > 7) own_ = {1};
  port_ = uint8_t(p.get_u64("pmp.port", 2));
  refuse_address = uint32_t(p.get_u64("pmp.refuse_address", 0));
  silent_until_resets = uint32_t(p.get_u64("pmp.silent_until_resets", 0));
  // Every node: information record, sensors, temperatures, fans, limit.
  for (size_t k = 1; k <= own_.size(); k++) {
    // The node is the first k bytes of the own route: for {1, 2, 3} the loop sets up {1}, {1, 2}
    // and {1, 2, 3}.
    Route node(own_.begin(), own_.begin() + long(k));
    std::vector<uint8_t> &info = space(node, 1);
    info.assign(31, 0);
    // The node next to the card is its controller's processor (type 0) with
    // the main board PROM; the nodes above are adapters (type 2).
    info[1] = k == own_.size() ? 0 : 2;
    info[12] = k == own_.size() ? 1 : 0;
    uint32_t flags = 0x1 | 0x2 | (1u << 17) | (1u << 19);
    put32(info, 3, flags);
    set_record(node, 8, 29, uint32_t(p.get_u64("pmp.volts_mv", 12000)));
    set_record(node, 8, 30, uint32_t(p.get_u64("pmp.amps_ma", 2500)));
    set_record(node, 8, 31, uint32_t(p.get_u64("pmp.external_mv", 12000)));
    set_record(node, 9, 128, 350);
    set_record(node, 9, 137, uint32_t(p.get_u64("pmp.nand_temp", 450)));
    set_record(node, 34, 0, 3000);
    std::vector<uint8_t> &limit = space(node, 32);
    put32(limit, 0, 25000);
    put32(limit, 4, 24900);
    space(node, 30).assign(9, 0x30);
  }
  // Only the node next to the card gets a PROM, index 0. Filling up to 1024 bytes with 0xFF lets
  // reads beyond the identity image return full answers instead of short ones.
  space(own_, kPromKeyBase) = factory_identity_image(FactoryIdentity::from_profile(p));
  space(own_, kPromKeyBase).resize(1024, 0xFF);
  nand_base_ = int64_t(p.get_u64("pmp.nand_temp", 450));
  nand_ramp_ = int64_t(p.get_u64("pmp.nand_temp_ramp", 0));
  start_us_ = platform_clock_now_us();
}

// Computes the value from the start time rather than from the last value, so frequent calls add no
// rounding drift: base 450 with ramp 20 gives 500 after 2.5 s. With a ramp set, this overwrites
// whatever set_record() stored under key 137; without one, that value stays.
void PmpNode::apply_ramps() {
  if (nand_ramp_ == 0) return;
  int64_t v = nand_base_ + nand_ramp_ * int64_t(platform_clock_now_us() - start_us_) / 1000000;
  for (size_t k = 1; k <= own_.size(); k++) set_record(Route(own_.begin(), own_.begin() + long(k)), 9, 137, uint32_t(v));
}

PmpNode::Route PmpNode::own_route() const { return own_; }
PmpNode::Route PmpNode::card_address() const {
  Route r = own_;
  r.push_back(port_);
  return r;
}

// The lock covers only the lookup, not later use of the returned vector. The reference itself
// stays valid when other nodes or spaces are added, since std::map does not move its elements.
std::vector<uint8_t> &PmpNode::space(const Route &node, uint8_t s) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return spaces_[node][s];
}

// Records are packed without gaps, so the search steps 5 bytes at a time. An existing key is
// updated in place and keeps its position; a new one goes at the end, which lengthens what a read
// of the space returns.
void PmpNode::set_record(const Route &node, uint8_t s, uint8_t key, uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<uint8_t> &v = spaces_[node][s];
  for (size_t i = 0; i + 5 <= v.size(); i += 5)
    if (v[i] == key) {
      put32(v, i + 1, value);
      return;
    }
  v.push_back(key);
  put32(v, v.size(), value);
}

// Looks up with find() so that asking never creates a space. A missing node, space or key gives 0,
// the same as a stored 0.
uint32_t PmpNode::record(const Route &node, uint8_t s, uint8_t key) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto n = spaces_.find(node);
  if (n == spaces_.end()) return 0;
  auto sp = n->second.find(s);
  if (sp == n->second.end()) return 0;
  const std::vector<uint8_t> &v = sp->second;
  for (size_t i = 0; i + 5 <= v.size(); i += 5)
    if (v[i] == key) return uint32_t(v[i + 1]) | uint32_t(v[i + 2]) << 8 | uint32_t(v[i + 3]) << 16 | uint32_t(v[i + 4]) << 24;
  return 0;
}

uint16_t PmpNode::checksum(const std::vector<uint8_t> &bytes) {
  // One's-complement sum of little-endian 16-bit words.
  uint32_t sum = 0;
  // An odd last byte counts as the low half of a word. Folding the carry back each round keeps the
  // sum within 16 bits: 01 02 03 adds 0x0201 and 0x0003 to 0x0204, and the result is 0xFDFB.
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t word = bytes[i] | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return uint16_t(~sum);
}

std::vector<uint8_t> PmpNode::encode(const Route &dst, const Route &src, const uint8_t cmd[3],
                                     const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f = {kMagic, '!', 1, uint8_t(dst.size())};
  f.insert(f.end(), dst.begin(), dst.end());
  f.push_back(uint8_t(src.size()));
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), cmd, cmd + 3);
  f.push_back(uint8_t(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  // Taken before stuffing, since on_byte() checks it over the unstuffed frame.
  uint16_t sum = checksum(f);
  f.push_back(uint8_t(sum));
  f.push_back(uint8_t(sum >> 8));
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < f.size(); i++) {
    wire.push_back(f[i]);
    // Each 'C' after the opening one is doubled, those in the checksum included; a single one
    // would make the receiver start a new frame.
    if (i > 0 && f[i] == kMagic) wire.push_back(kMagic);
  }
  return wire;
}

// These bytes queue behind answers not yet read, and drop_answers does not affect them.
void PmpNode::inject(const std::vector<uint8_t> &wire) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  rx_.insert(rx_.end(), wire.begin(), wire.end());
}

uint32_t PmpNode::read(int pipeline, uint32_t reg) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (reg == kStatus) return (pipeline != 0 || rx_.empty()) ? 1u : 0u;
  if (reg == kData && pipeline == 0 && !rx_.empty()) {
    uint8_t b = rx_.front();
    rx_.pop_front();
    return b;
  }
  return 0;
}

// The byte that completes a frame runs the whole request before this returns, so its answer is
// already waiting in rx_. The request hook therefore runs with mu_ held, and the mutex is
// recursive because apply_ramps() locks it again through set_record().
void PmpNode::write(int pipeline, uint32_t reg, uint32_t value) {
  if (reg != kData || pipeline != 0) return;
  std::lock_guard<std::recursive_mutex> g(mu_);
  on_byte(uint8_t(value));
}

// Undoes the stuffing and collects one frame. A 'C' inside a frame is held back in escape_ until
// the next byte shows whether it is data (a second 'C') or the start of a new frame.
void PmpNode::on_byte(uint8_t b) {
  if (b == kMagic) {
    if (frame_.empty()) {
      frame_.push_back(b);
    } else if (escape_) {
      frame_.push_back(b);
      escape_ = false;
    } else {
      escape_ = true;
      return;
    }
  } else if (escape_) {
    // The interrupted frame is discarded without counting in bad_frames.
    frame_ = {kMagic, b};  // a lone 'C' starts a new frame
    escape_ = false;
  } else {
    if (frame_.empty()) return;  // noise between frames
    frame_.push_back(b);
  }
  // Length of the whole frame once its fields are known.
  size_t n = frame_.size();
  if (n >= 2 && frame_[1] != '!') {
    bad_frames++;
    frame_.clear();
    return;
  }
  // Each length byte sits behind the field before it, so the size becomes known in steps. With
  // 1-byte routes and an 8-byte payload the total is 9 + 1 + 1 + 8 + 2 = 21 bytes.
  if (n < 5) return;
  size_t d = frame_[3];
  if (n < 5 + d) return;
  size_t s = frame_[4 + d];
  if (n < 9 + d + s) return;
  size_t len = frame_[8 + d + s];
  size_t total = 9 + d + s + len + 2;
  if (d == 0 || d > 8 || s == 0 || s > 8 || len == 0 || len > 72) {
    bad_frames++;
    frame_.clear();
    return;
  }
  if (n < total) return;
  std::vector<uint8_t> f;
  // Emptying frame_ before the checksum test lets the next byte start afresh whether or not this
  // frame is good.
  f.swap(frame_);
  std::vector<uint8_t> body(f.begin(), f.end() - 2);
  uint16_t sum = uint16_t(f[total - 2] | f[total - 1] << 8);
  if (checksum(body) != sum) {
    bad_frames++;
    return;
  }
  frames_received++;
  on_frame(f);
}

// A node is any non-empty prefix of the own route: with {1, 2}, both {1} and {1, 2} are nodes, {2}
// is not.
bool PmpNode::is_node(const Route &r) const {
  return !r.empty() && r.size() <= own_.size() && std::equal(r.begin(), r.end(), own_.begin());
}

uint32_t PmpNode::resets_seen() const {
  auto *fw = card_.find_component<FirmwareRegs>();
  // Without firmware registers the count stays 0, so a nonzero silent_until_resets keeps the model
  // silent.
  if (fw == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t v : fw->reset_writes(0))
    if (v == 0x08000000u) n++;
  return n;
}

void PmpNode::answer(const Route &dst, const Route &src, uint8_t flags, uint8_t from_service, uint8_t to_service,
                     const std::vector<uint8_t> &payload) {
  // Only the answer is lost: the request has already been counted and its write stored.
  if (drop_answers > 0) {
    drop_answers--;
    return;
  }
  // Every answer carries the reply flag.
  const uint8_t cmd[3] = {uint8_t(flags | 1), from_service, to_service};
  std::vector<uint8_t> wire = encode(dst, src, cmd, payload);
  rx_.insert(rx_.end(), wire.begin(), wire.end());
}

// Relies on on_byte() having checked the lengths and checksum, as it indexes the fields without
// testing them again. A frame ignored here for want of resets still counts in frames_received.
void PmpNode::on_frame(const std::vector<uint8_t> &f) {
  if (resets_seen() < silent_until_resets) return;
  size_t d = f[3];
  Route dst(f.begin() + 4, f.begin() + 4 + long(d));
  size_t s = f[4 + d];
  Route src(f.begin() + 5 + long(d), f.begin() + 5 + long(d + s));
  const uint8_t *cmd = &f[5 + d + s];
  size_t len = f[8 + d + s];
  std::vector<uint8_t> p(f.begin() + 9 + long(d + s), f.begin() + 9 + long(d + s + len));
  if (cmd[2] != 3 || p.size() < 8) return;  // only the memory service
  uint8_t sp = p[0], op = p[1], n = p[2];
  uint32_t address = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  // Route {0} means the node next to the card, whatever its address, so the card can ask for its
  // own address before it knows any.
  bool neighbour = dst == Route{0};
  if (sp == 0 && neighbour && !(op & 1)) {
    address_requests++;
    std::vector<uint8_t> out(p.begin(), p.begin() + 8);
    out[1] |= 1;
    for (int i = 2; i < 8; i++) out[i] = 0;
    if (refuse_address > 0) {
      refuse_address--;
      answer(src, own_, uint8_t(cmd[0] | 2), cmd[2], cmd[1], out);
      return;
    }
    Route addr = card_address();
    // The count covers the length byte too: card address {1, 2} gives count 3 and the bytes 2, 1,
    // 2.
    out[2] = uint8_t(addr.size() + 1);
    out.push_back(uint8_t(addr.size()));
    out.insert(out.end(), addr.begin(), addr.end());
    answer(src, own_, cmd[0], cmd[2], cmd[1], out);
    return;
  }
  Route node = neighbour ? own_ : dst;
  if (!is_node(node)) return;
  // The hook goes before the memory service. True with an empty reply leaves the request
  // unanswered, which is how XmegaRelay withholds an acknowledgement; false passes the request on.
  if (hook_) {
    std::vector<uint8_t> reply;
    if (hook_(node, p, reply)) {
      if (!reply.empty()) answer(src, node, 0, cmd[2], cmd[1], reply);
      return;
    }
  }
  uint8_t key = sp;
  uint32_t offset = address;
  if (sp == kPromSpace) {
    // The top address byte picks the PROM and the rest is the offset: 0x01000010 is offset 0x10
    // under key 101.
    key = uint8_t(kPromKeyBase + (address >> 24));
    offset = address & 0xFFFFFF;
  }
  std::vector<uint8_t> &mem = spaces_[node][key];
  std::vector<uint8_t> out(p.begin(), p.begin() + 8);
  out[1] = uint8_t(op | 1);
  if (op & 1) {
    writes++;
    // A write with fewer data bytes than it announces is counted but neither stored nor answered.
    if (p.size() < 8u + n) return;
    if (mem.size() < offset + n) mem.resize(offset + n, 0);
    std::copy(p.begin() + 8, p.begin() + 8 + n, mem.begin() + offset);
    out[2] = 0;
  } else {
    reads++;
    reads_by_space[sp]++;
    // Must come before the size is taken, as it may add a record. Reads from a later offset see
    // the values of the last refresh, so a table read in pieces does not change midway.
    if (sp == 9 && offset == 0) apply_ramps();
    size_t avail = offset < mem.size() ? mem.size() - offset : 0;
    // From a space of 250 bytes, 100 bytes asked at offset 200 give 50, and at offset 0 give 64;
    // out[2] tells the sender how many came.
    size_t take = std::min<size_t>({avail, n, 64});
    if (truncate_reads) take = std::min<size_t>(take, truncate_reads);
    out[2] = uint8_t(take);
    out.insert(out.end(), mem.begin() + long(offset), mem.begin() + long(offset + take));
  }
  answer(src, node, 0, cmd[2], cmd[1], out);
}

namespace {

std::unique_ptr<Component> make(Card &card) {
  auto c = std::make_unique<PmpNode>(card);
  PmpNode *n = c.get();
  // Every pipeline claims the registers, so those without a link still get the "nothing to
  // receive" status from read().
  for (int pl = 0; pl < card.pipelines(); pl++) {
    const Windows w = Card::windows(pl);
    card.claim_ctrl(pl, kData, 4,
                    {[n, pl, w](uint32_t o) { return n->read(pl, o - w.ctrl); },
                     [n, pl, w](uint32_t o, uint32_t v) { n->write(pl, o - w.ctrl, v); }},
                    "pmp");
    card.claim_ctrl(pl, kStatus, 4,
                    {[n, pl, w](uint32_t o) { return n->read(pl, o - w.ctrl); }, [](uint32_t, uint32_t) {}},
                    "pmp");
  }
  return c;
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(pmp, make);

}  // namespace cardsim
