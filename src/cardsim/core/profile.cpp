/*
 * Converts a model card's settings to text and back through one table that ties each numeric key
 * to a struct member, its upper limit and its notation. Parsing writes through that table and
 * printing reads through it, so a new numeric setting needs a member, a default and a table row.
 * Other keys stay as strings in a map, where the getters and the fault-rule list look them up.
 * Parsing overlays what the object already holds, so begin with the defaults: the struct's numeric
 * members have no initial values.
 */
#include "cardsim/core/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "abi/pci/ids.h"
#include "cardsim/core/card_file.h"
#include "cardsim/faults/faults.h"

namespace cardsim {

namespace {

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Base 0 makes strtoull take decimal, 0x-hex and also octal, so "010" reads as 8. A sign is
// refused first because strtoull would turn "-1" into the largest 64-bit value. errno is cleared
// because strtoull sets it on overflow but never resets it, and the *end test rejects trailing
// text such as "12k".
bool to_u64(const std::string &v, uint64_t *out) {
  if (v.empty() || v[0] == '-' || v[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long x = strtoull(v.c_str(), &end, 0);
  if (errno || !end || *end) return false;
  *out = x;
  return true;
}

// A numeric field: its key, where it lives, its range.
struct Field {
  const char *key;
  uint64_t max;
  void *(*at)(Profile &);
  int bytes;
  bool hex;  // written in hex
};

#define FIELD_(k, member, maxv, hexv)                                                            \
  Field {                                                                                        \
    k, maxv, [](Profile &p) -> void * { return &p.member; }, int(sizeof(Profile::member)), hexv \
  }
#define FIELD(k, member, maxv) FIELD_(k, member, maxv, false)
#define HFIELD(k, member, maxv) FIELD_(k, member, maxv, true)

// Each limit must fit its member, because store() narrows without checking. The row order is the
// order in which to_text() prints. Only upper limits live here; parse() tests the lower ones at
// its end.
const Field kFields[] = {
    HFIELD("pci.vendor", vendor, 0xFFFF),
    HFIELD("pci.device", device, 0xFFFF),
    HFIELD("pci.subsystem_vendor", subsystem_vendor, 0xFFFF),
    HFIELD("pci.subsystem_device", subsystem_device, 0xFFFF),
    HFIELD("pci.revision", revision, 0xFF),
    FIELD("pci.register_bar", register_bar, 5),
    HFIELD("pci.bar_size", bar_size, 0x80000000u),
    FIELD("pci.slot", slot, 255),
    FIELD("pci.msi", msi, 1),
    FIELD("pci.link_speed_max", link_speed_max, 15),
    FIELD("pci.link_width_max", link_width_max, 32),
    FIELD("pci.link_speed", link_speed, 15),
    FIELD("pci.link_width", link_width, 32),
    FIELD("pci.slot_power_mw", slot_power_mw, 255000),
    FIELD("pci.switch_levels", switch_levels, 2),
    HFIELD("bridge.device", bridge_device, 0xFFFF),
    FIELD("bridge.slot_power_mw", bridge_slot_power_mw, 255000),
    FIELD("serial", serial, ~0ull),
    FIELD("geometry.banks", banks, 8),
    FIELD("geometry.pads_per_bank", pads_per_bank, 64),
    FIELD("geometry.eb_count", eb_count, 65535),
    FIELD("geometry.pages_per_eb", pages_per_eb, 4096),
    FIELD("geometry.page_bytes", page_bytes, 65536),
    HFIELD("firmware.version", fw_version, 0xFFFFFFFFu),
    FIELD("firmware.revision", fw_revision, 0xFFFFFFFFu),
    HFIELD("firmware.controller_revision", controller_revision, 0xFFFFFFFFu),
    FIELD("firmware.kind", fw_kind, 0x7F),
    FIELD("firmware.pipelines", pipelines, 2),
    FIELD("firmware.indirect", indirect, 1),
};

void store(Profile &p, const Field &f, uint64_t v) {
  void *at = f.at(p);
  switch (f.bytes) {
    case 1:
      // A one-byte field with limit 1 is taken to be a bool, so a uint8_t member must not be given
      // limit 1.
      if (f.max == 1)
        *static_cast<bool *>(at) = v != 0;
      else
        *static_cast<uint8_t *>(at) = uint8_t(v);
      break;
    case 2: *static_cast<uint16_t *>(at) = uint16_t(v); break;
    case 4: *static_cast<uint32_t *>(at) = uint32_t(v); break;
    default: *static_cast<uint64_t *>(at) = v; break;
  }
}

uint64_t fetch(const Profile &p, const Field &f) {
  const void *at = f.at(const_cast<Profile &>(p));
  switch (f.bytes) {
    case 1: return f.max == 1 ? uint64_t(*static_cast<const bool *>(at)) : *static_cast<const uint8_t *>(at);
    case 2: return *static_cast<const uint16_t *>(at);
    case 4: return *static_cast<const uint32_t *>(at);
    default: return *static_cast<const uint64_t *>(at);
  }
}

}  // namespace

Profile Profile::defaults(int index) {
  Profile p;
  p.vendor = kqor_pci_maker_vendor();
  p.device = 0x1005;
  p.subsystem_vendor = kqor_pci_maker_vendor();
  p.subsystem_device = 0x0001;
  p.revision = 1;
  p.register_bar = 5;
  p.bar_size = 0x20000;
  p.slot = 0;
  p.msi = true;
  p.link_speed_max = 2;
  p.link_width_max = 8;
  p.link_speed = 2;
  p.link_width = 8;
  p.slot_power_mw = 25000;
  p.switch_levels = 1;
  p.bridge_device = 0x7A12;
  p.bridge_slot_power_mw = 75000;
  // Index 0 gives 1000001 and index 3 gives 1000004; a negative index counts as 0.
  p.serial = 1000001ull + uint64_t(index < 0 ? 0 : index);
  p.banks = 2;
  // The smallest part the driver accepts (EC DE 00 15 10) on the card's
  // widest common row: 24 data pads and one parity pad per bank, so that
  // a page row (24 x 2,112 raw bytes: 52 chunks, 46,592 data bytes) holds
  // the EB header chunk and a LEB map copy in page 0 of an EB.
  p.pads_per_bank = 25;
  p.eb_count = 128;
  p.pages_per_eb = 64;
  p.page_bytes = 2048;
  p.fw_version = (7u << 20) | (1u << 10) | 16u;  // 7.1.16
  p.fw_revision = 109400;
  p.controller_revision = 0xCAFECAFE;
  p.fw_kind = 3;
  p.pipelines = 1;
  p.indirect = false;
  // The identity PROM carries the part's bus clock, so the data path runs.
  p.extra.insert_or_assign("identity.clock_period_ps", std::string("20000"));
  // Each ECC chunk keeps its check bytes on the media, as the driver's
  // chunk geometry (896 data bytes in 960 NAND bytes) expects. (Built in
  // place: assigning a one-character literal trips a false -Wrestrict in
  // optimised builds.)
  p.extra.insert_or_assign("nand.check_bytes", std::string("1"));
  // The write buffer is one stream: a page's program takes its bytes from
  // what the packetizer produced and leaves the rest for the next page, as
  // the driver's appends (one packetizer command for a run of packets or a
  // record) rely on when they cross a page's end.
  p.extra.insert_or_assign("nand.trigger_carry", std::string("1"));
  return p;
}

// Applies lines in order, so a repeated key takes its last value and an absent key keeps what it
// had. A false return can leave earlier lines already stored; parse into a copy where that
// matters.
bool Profile::parse(const std::string &text, std::string *error) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    // The cut happens wherever '#' stands, so no value can contain one. A value may contain '=',
    // because the split below is at the first.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      if (error) *error = "profile line " + std::to_string(n) + ": no '='";
      return false;
    }
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key.empty()) {
      if (error) *error = "profile line " + std::to_string(n) + ": empty key";
      return false;
    }
    const Field *f = nullptr;
    for (const Field &c : kFields)
      if (key == c.key) f = &c;
    // The rule is parsed here only to refuse a bad one with its line number; the text itself goes
    // into extra below, and fault_rules() returns it later.
    if (!f && key.compare(0, 6, "fault.") == 0) {
      uint64_t number;
      FaultRule rule;
      std::string why;
      if (key.size() == 6 || key[6] < '0' || key[6] > '9' || !to_u64(key.substr(6), &number))
        why = "a fault rule's key is fault.<number>";
      else
        FaultTable::parse(value, &rule, &why);
      if (!why.empty()) {
        if (error) *error = "profile line " + std::to_string(n) + ": " + key + ": " + why;
        return false;
      }
    }
    // Takes accepted fault rules as well as settings of other components. Nothing checks the key,
    // so a misspelt "serial" lands here without an error.
    if (!f) {
      extra[key] = value;
      continue;
    }
    uint64_t v;
    // The range test must come before store(), which would cut 0x10001 down to 1 in a 16-bit
    // member.
    if (!to_u64(value, &v) || v > f->max) {
      if (error) *error = "profile line " + std::to_string(n) + ": bad value for " + key + ": '" + value + "'";
      return false;
    }
    store(*this, *f, v);
  }
  // These tests run once all lines are in and cover what an upper limit cannot express: a BAR of 3
  // passes the table's limit of 5 and is refused here.
  if (register_bar != 0 && register_bar != 5) {
    if (error) *error = "profile: pci.register_bar must be 0 or 5";
    return false;
  }
  // A power of two shares no bit with itself minus one: 0x20000 & 0x1FFFF is 0, but 0x30000 &
  // 0x2FFFF is 0x20000, so that size is refused.
  if (bar_size < 0x20000 || (bar_size & (bar_size - 1))) {
    if (error) *error = "profile: pci.bar_size must be a power of two of at least 0x20000";
    return false;
  }
  if (pipelines < 1) {
    if (error) *error = "profile: firmware.pipelines must be 1 or 2";
    return false;
  }
  if (switch_levels < 1) {
    if (error) *error = "profile: pci.switch_levels must be 1 or 2";
    return false;
  }
  return true;
}

// Prints each table field, even one still at its default, then extra in string order. The comments
// and line order of a loaded file are not kept.
std::string Profile::to_text() const {
  std::ostringstream out;
  out << "# Model card profile: key = value, numbers decimal or 0x-hex.\n";
  for (const Field &f : kFields) {
    uint64_t v = fetch(*this, f);
    char buf[32];
    if (f.hex)
      snprintf(buf, sizeof buf, "%#llx", (unsigned long long)v);
    else
      snprintf(buf, sizeof buf, "%llu", (unsigned long long)v);
    out << f.key << " = " << buf << "\n";
  }
  for (const auto &kv : extra) out << kv.first << " = " << kv.second << "\n";
  return out.str();
}

bool Profile::load(const std::string &path, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str(), error);
}

bool Profile::save(const std::string &path, std::string *error) const {
  std::string text = to_text();
  return write_card_file(path, text.data(), text.size(), error);
}

std::vector<std::string> Profile::fault_rules() const {
  std::vector<std::pair<uint64_t, std::string>> rules;
  for (const auto &kv : extra) {
    uint64_t number;
    if (kv.first.compare(0, 6, "fault.") == 0 && to_u64(kv.first.substr(6), &number))
      rules.emplace_back(number, kv.second);
  }
  // The map orders keys as strings, which puts "fault.10" before "fault.2", so the rules are
  // sorted again by number. "fault.1" and "fault.0x1" are separate keys with the same number, and
  // their relative order is not fixed.
  std::sort(rules.begin(), rules.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> texts;
  for (auto &r : rules) texts.push_back(std::move(r.second));
  return texts;
}

// Looks only in extra, so a table key that parse() stored in its member gives the fallback here,
// as does a value that is not a number.
uint64_t Profile::get_u64(const std::string &key, uint64_t fallback) const {
  auto it = extra.find(key);
  uint64_t v;
  if (it == extra.end() || !to_u64(it->second, &v)) return fallback;
  return v;
}

std::string Profile::get_string(const std::string &key, const std::string &fallback) const {
  auto it = extra.find(key);
  // A key present with an empty value returns the empty string, not the fallback.
  return it == extra.end() ? fallback : it->second;
}

}  // namespace cardsim
