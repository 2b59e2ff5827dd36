// The older format's media: old_media.h.
#include "cardsim/oldmedia/old_media.h"

#include <cstring>
#include <sstream>

namespace cardsim {

namespace {

// Builds the old media's pages on demand from settings that load() reads out of the profile, so
// load() must succeed before pages mean anything. page() sends page 0 to page0(), which lays out a
// header and scrambles it in the randomized layout, and cuts later pages of the map EB out of the
// byte stream that stream() packs from the actions. Nothing built is cached: the const methods
// derive each page again from the same fields. Values are copied in the host's byte order.
template <class T>
void put(std::vector<uint8_t> &b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A 15-bit shift register stepped 64 times: each step emits bit 0, shifts right and XORs the mask
// in if that bit was 1. State 1 becomes 0x6000 after one step, so bits 0, 14 and 15 are the first
// ones set. State 0 never leaves 0 and yields an all-zero key.
uint64_t pattern(uint32_t state) {
  uint32_t s = state & 0x7FFFu;
  uint64_t out = 0;
  for (int i = 0; i < 64; i++) {
    const uint32_t bit = s & 1u;
    out |= uint64_t(bit) << i;
    s >>= 1;
    if (bit) s ^= kOldScramblerMask;
  }
  return out;
}

// Base 0 lets the profile mix decimal and hex: "0x10/3" gives 16 and 3. stoul throws on text
// without a number, which becomes false here so that load() can name the key.
bool parse_pair(const std::string &tok, std::pair<uint32_t, uint32_t> *out) {
  const size_t slash = tok.find('/');
  if (slash == std::string::npos) return false;
  try {
    out->first = uint32_t(std::stoul(tok.substr(0, slash), nullptr, 0));
    out->second = uint32_t(std::stoul(tok.substr(slash + 1), nullptr, 0));
  } catch (...) {
    return false;
  }
  return true;
}

// Usage records: their counters grow with the sequence, so a newer record
// is told from an older one by every value.
OldUsage usage_for(uint32_t version, uint64_t seq) {
  OldUsage u;
  u.version = version;
  u.sequence = seq;
  u.origin = 1600000000ull;
  u.update = u.origin + seq * 60;
  u.phys_written = seq * 1000000000ull;
  u.logical_written = seq * 800000000ull;
  u.phys_read = seq * 500000000ull;
  u.logical_read = seq * 400000000ull;
  u.attach_seconds = uint32_t(seq * 100);
  u.flags = 3;
  u.target_time = u.origin + 94608000ull;
  u.first_use = u.origin + 10;
  return u;
}

}  // namespace

// buf points at the byte with page offset `from`, not at the start of the page. With seed 0x9234
// and from 64, the first unit is 8 and its state 0x923C, cut to 0x123C: the seed's bit 15 has no
// effect on the key.
void OldMedia::scramble(uint32_t seed, uint32_t from, uint8_t *buf, size_t len) {
  for (size_t i = 0; i < len; i++) {
    const size_t x = from + i;
    buf[i] ^= uint8_t(pattern(uint32_t(x / 8 + seed)) >> (8 * (x % 8)));
  }
}

bool OldMedia::load(const Profile &p, std::string *error) {
  enabled_ = p.get_u64("old_media.enabled", 0) != 0;
  // Disabled media is a success; the other keys are not even checked.
  if (!enabled_) return true;
  const std::string layout = p.get_string("old_media.layout", "randomized");
  if (layout != "randomized" && layout != "plain") {
    *error = "old_media.layout: randomized or plain, not " + layout;
    return false;
  }
  randomized_ = layout == "randomized";
  eb_count_ = uint32_t(p.get_u64("old_media.eb_count", p.eb_count));
  pages_per_eb_ = uint32_t(p.get_u64("old_media.pages_per_eb", p.pages_per_eb));
  page_bytes_ = uint32_t(p.get_u64("old_media.page_bytes", p.page_bytes));
  map_eb_ = uint32_t(p.get_u64("old_media.map_eb", 2));
  shadow_eb_ = uint32_t(p.get_u64("old_media.shadow_eb", 3));
  revision_ = uint32_t(p.get_u64("old_media.revision", 7));
  header_version_ = uint32_t(p.get_u64("old_media.header_version", 1024));
  first_data_eb_ = uint32_t(p.get_u64("old_media.first_data_eb", 4));
  erase_base_ = uint32_t(p.get_u64("old_media.erase_base", 100));
  // Two pages leave at least one for the stream after the header, and the nonzero page size is
  // what stream() relies on when it divides by it.
  if (page_bytes_ < 352 || pages_per_eb_ < 2 || map_eb_ >= eb_count_ || shadow_eb_ >= eb_count_) {
    *error = "old_media: a page holds at least 352 bytes, an EB two pages, and both map EBs exist";
    return false;
  }
  actions_.clear();
  // Keys are numbered from 0 without gaps: the first absent or empty one ends the list, so
  // action.2 is not read if action.1 is missing.
  for (int n = 0;; n++) {
    const std::string key = "old_media.action." + std::to_string(n);
    const std::string text = p.get_string(key, "");
    if (text.empty()) break;
    std::istringstream in(text);
    OldAction a;
    std::string tok;
    in >> a.type;
    if (!in || a.type < 1 || a.type > 4) {
      *error = key + ": the action type (1-4) first";
      return false;
    }
    while (in >> tok) {
      // The word may stand anywhere among the entries; it still takes effect after the whole
      // action.
      if (tok == "page_end") {
        a.page_end_after = true;
        continue;
      }
      std::pair<uint32_t, uint32_t> e;
      if (!parse_pair(tok, &e)) {
        *error = key + ": entries are A/B, not " + tok;
        return false;
      }
      a.entries.push_back(e);
    }
    actions_.push_back(a);
  }
  usage_.clear();
  usage_everywhere_ = p.get_u64("old_media.usage_everywhere", 1) != 0;
  default_usage_ = usage_for(0xC0FFEE04u, 1);
  for (int n = 0;; n++) {
    const std::string key = "old_media.usage." + std::to_string(n);
    const std::string text = p.get_string(key, "");
    if (text.empty()) break;
    std::istringstream in(text);
    uint32_t eb = 0;
    std::string version, seq;
    in >> eb >> version >> seq;
    if (!in || eb >= eb_count_) {
      *error = key + ": EB VERSION SEQUENCE [phys_written=N] [flags=N]";
      return false;
    }
    // The sequence fills in every counter first, then the optional words replace single fields. A
    // word without '=' falls through to the error.
    OldUsage u = usage_for(uint32_t(std::stoul(version, nullptr, 0)), std::stoull(seq, nullptr, 0));
    std::string tok;
    while (in >> tok) {
      const size_t eq = tok.find('=');
      const uint64_t v = eq == std::string::npos ? 0 : std::stoull(tok.substr(eq + 1), nullptr, 0);
      if (tok.rfind("phys_written=", 0) == 0) u.phys_written = v;
      else if (tok.rfind("flags=", 0) == 0) u.flags = uint32_t(v);
      else {
        *error = key + ": unknown " + tok;
        return false;
      }
    }
    usage_.push_back({eb, u});
  }
  return true;
}

// Bit 15 keeps a randomized seed nonzero, so 0 can stand for the plain layout. EB 1 gives 0x1234 +
// 0x111 = 0x1345, returned as 0x9345.
uint32_t OldMedia::seed_of(uint32_t eb) const {
  return randomized_ ? (((0x1234u + eb * 0x111u) & 0x7FFFu) | 0x8000u) : 0;
}

uint32_t OldMedia::erase_count(uint32_t eb) const { return erase_base_ + eb % 7; }

bool OldMedia::data_eb(uint32_t eb) const {
  return eb >= first_data_eb_ && eb != map_eb_ && eb != shadow_eb_ && eb < eb_count_;
}

// The first listed record wins if an EB is listed twice, and a listed EB need not be a data EB.
// The pointer refers to a member, so it is good only until the next load().
const OldUsage *OldMedia::usage(uint32_t eb) const {
  for (const auto &u : usage_)
    if (u.first == eb) return &u.second;
  return usage_everywhere_ && data_eb(eb) ? &default_usage_ : nullptr;
}

std::vector<uint8_t> OldMedia::page0(uint32_t eb) const {
  std::vector<uint8_t> b(page_bytes_, 0xFF);
  if (!enabled_ || eb >= eb_count_) return b;
  // The fields as the randomized layout places them; the plain layout
  // drops the first 64 bytes.
  std::vector<uint8_t> f(page_bytes_ + 64, 0);
  // Offsets here count from the randomized page's start, hence the 64 in each; in the plain layout
  // the second magic lands at 36.
  if (eb == map_eb_ || eb == shadow_eb_) {
    put<uint64_t>(f, 64, kOldMapMagic);
    put<uint32_t>(f, 64 + 8, revision_);
    put<uint32_t>(f, 64 + 12, map_eb_);
    put<uint32_t>(f, 64 + 16, shadow_eb_);
    put<uint64_t>(f, 64 + 36, kOldMapMagic2);
  } else {
    f[64] = uint8_t(data_eb(eb) ? kOldDataEb : 1);
    put<uint16_t>(f, 66, uint16_t(header_version_));
    put<uint32_t>(f, 68, eb);
    f[72] = header_version_ >= 1024 ? 0x04 : 0;
    put<uint32_t>(f, 76, erase_count(eb));
    if (const OldUsage *u = usage(eb)) {
      // The record covers bytes 154 to 237, or 90 to 173 in the plain layout. Its fields are
      // packed without alignment, which is why put() copies bytes. With no record the area stays
      // zero.
      const size_t r = 154;
      put<uint32_t>(f, r, u->version);
      put<uint64_t>(f, r + 4, u->sequence);
      put<uint64_t>(f, r + 12, u->origin);
      put<uint64_t>(f, r + 20, u->update);
      put<uint64_t>(f, r + 28, u->phys_written);
      put<uint64_t>(f, r + 36, u->logical_written);
      put<uint64_t>(f, r + 44, u->phys_read);
      put<uint64_t>(f, r + 52, u->logical_read);
      put<uint32_t>(f, r + 60, u->attach_seconds);
      put<uint32_t>(f, r + 64, u->flags);
      put<uint64_t>(f, r + 68, u->target_time);
      put<uint64_t>(f, r + 76, u->first_use);
    }
  }
  if (randomized_) {
    const uint32_t seed = seed_of(eb);
    // The seed is stored in clear, without bit 15, and again as its complement XORed with the
    // check constant, so a reader can verify it before descrambling. Seed 0 is not complemented.
    const uint64_t s = seed & 0x7FFFu;
    std::memcpy(b.data(), f.data(), page_bytes_);
    put<uint64_t>(b, 0, s);
    put<uint64_t>(b, 8, (s == 0 ? 0 : ~s) ^ kOldHeaderCheck);
    std::memset(b.data() + 16, 0, 48);
    // Starts at 64 because the seed words before it must stay readable.
    scramble(seed, 64, b.data() + 64, page_bytes_ - 64);
  } else {
    std::memcpy(b.data(), f.data() + 64, page_bytes_);
  }
  return b;
}

std::vector<uint8_t> OldMedia::stream() const {
  std::vector<uint8_t> s;
  auto word = [&](uint32_t v) {
    const size_t at = s.size();
    s.resize(at + 4);
    std::memcpy(s.data() + at, &v, 4);
  };
  for (const OldAction &a : actions_) {
    const size_t at = s.size();
    const uint32_t n = uint32_t(a.entries.size());
    const bool wide = a.type <= 2;
    // Types 1 and 2 have a 14-byte head with the count at offset 10, types 3 and 4 a 12-byte head
    // with it at 8. Type 1 with two entries is 14 + 2 * 8 = 30 bytes long.
    const uint32_t first = wide ? 14 : 12, size = a.type == 1 ? 8 : a.type == 2 ? 4 : a.type == 3 ? 6 : 4;
    const uint32_t len = first + size * n;
    s.resize(at + len, 0);
    uint32_t type = 0x01000000u | a.type;
    std::memcpy(s.data() + at, &type, 4);
    std::memcpy(s.data() + at + 4, &len, 4);
    std::memcpy(s.data() + at + (wide ? 10 : 8), &n, 4);
    for (uint32_t i = 0; i < n; i++) {
      // Both halves are cut to 16 bits and fill the first four bytes of an entry; the rest of an
      // 8- or 6-byte entry stays zero from the resize.
      const uint16_t x = uint16_t(a.entries[i].first), y = uint16_t(a.entries[i].second);
      std::memcpy(s.data() + at + first + size * i, &x, 2);
      std::memcpy(s.data() + at + first + size * i + 2, &y, 2);
    }
    if (a.page_end_after) {
      const size_t in_page = s.size() % page_bytes_;
      // At an exact page boundary the next action already starts a new page, and a marker there
      // would waste a whole one. The marker also needs its four bytes within this page.
      if (in_page != 0 && page_bytes_ - in_page >= 4) {
        word(kOldPageEnd);
        // The outer modulo covers a marker that ends exactly on the boundary: the padding is then
        // 0 bytes, not a full page.
        s.resize(s.size() + (page_bytes_ - s.size() % page_bytes_) % page_bytes_, 0xA5);
      }
    }
  }
  // Written even without actions, so the stream is never empty.
  word(kOldStreamEnd);
  return s;
}

std::vector<uint8_t> OldMedia::page(uint32_t eb, uint32_t p) const {
  if (p == 0) return page0(eb);
  std::vector<uint8_t> b(page_bytes_, 0xFF);
  // The shadow EB gets only its page 0 header; its later pages read as erased.
  if (!enabled_ || eb != map_eb_ || p >= pages_per_eb_) return b;
  const std::vector<uint8_t> s = stream();
  const size_t from = size_t(p - 1) * page_bytes_;
  // The test also keeps the unsigned subtraction from wrapping for pages past the stream's end.
  // With 4096-byte pages and a 5000-byte stream, page 2 takes the last 904 bytes and the rest
  // stays 0xFF.
  if (from < s.size()) std::memcpy(b.data(), s.data() + from, std::min<size_t>(page_bytes_, s.size() - from));
  return b;
}

}  // namespace cardsim
