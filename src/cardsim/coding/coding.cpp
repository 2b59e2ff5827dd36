// The ECC engine's registers, records and write-back check (see coding.h).
#include "cardsim/coding/coding.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "cardsim/transport/transport.h"

namespace cardsim {

namespace {

// Both tables and the CodingCheck enum expand the same .def list, so an enumerator's value indexes
// its own name and text. An entry added there extends all three together.
constexpr const char *kCheckNames[] = {
#define CARDSIM_CODING_CHECK(name, text) #name,
#include "cardsim/coding/coding_checks.def"
#undef CARDSIM_CODING_CHECK
};
constexpr const char *kCheckTexts[] = {
#define CARDSIM_CODING_CHECK(name, text) text,
#include "cardsim/coding/coding_checks.def"
#undef CARDSIM_CODING_CHECK
};
constexpr uint32_t kFeaturesReg = 0x1204, kLevelShift = 30;

}  // namespace

// Each value is cut to 16 bits because make() packs them in pairs into 32-bit registers: 7675 and
// 7168 become 0x1DFB1C00. A wider value would spill into its neighbour's half.
EccParams ecc_params(const Profile &p) {
  EccParams e;
  e.mode = uint32_t(p.get_u64("ecc.mode", e.mode)) & 0xFFFF;
  e.poly = uint32_t(p.get_u64("ecc.poly", e.poly)) & 0xFFFF;
  e.code_bits = uint32_t(p.get_u64("ecc.code_bits", e.code_bits)) & 0xFFFF;
  e.data_bits = uint32_t(p.get_u64("ecc.data_bits", e.data_bits)) & 0xFFFF;
  e.t = uint32_t(p.get_u64("ecc.t", e.t)) & 0xFFFF;
  e.limit2 = uint32_t(p.get_u64("ecc.limit2", e.limit2)) & 0xFFFF;
  return e;
}

namespace {

std::string list(const std::vector<uint32_t> &v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s.push_back(',');
    s.append(std::to_string(v[i]));
  }
  s.push_back('}');
  return s;
}

}  // namespace

Coding::Coding(Card &card)
    : card_(card), code_(ecc_params(card.profile())),
      level_(uint32_t(card.profile().get_u64("randomizer.level", 1)) & 3u),
      checks_(kCheckNames, kCheckTexts) {}

// The lookup waits for start() because Card::build() makes components one after another, so the
// transport may not exist yet when the constructor runs.
void Coding::start() { transport_ = card_.find_component<Transport>(); }

const char *Coding::check_name(CodingCheck c) { return kCheckNames[size_t(c)]; }

void Coding::fail(int p, CodingCheck c, const std::string &detail) {
  checks_.fail("card " + std::to_string(card_.index()) + " pipeline " + std::to_string(p), c, detail);
}

// One bad position refuses the whole set and leaves the plan unchanged. A second set for the same
// index replaces the first. More than t positions are accepted, which is how an uncorrectable
// chunk is staged.
bool Coding::inject(int p, uint32_t index, const std::vector<uint32_t> &positions) {
  std::set<uint32_t> seen;
  for (uint32_t v : positions)
    if (!code_.valid(v) || !seen.insert(v).second) return false;
  std::lock_guard<std::mutex> g(mu_);
  pipes_[p].planned[index] = positions;
  return true;
}

uint32_t Coding::next_chunk(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].next;
}
uint64_t Coding::records_posted(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].posted;
}
uint64_t Coding::events_verified(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].verified;
}
uint64_t Coding::events_open(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].open.size();
}
std::vector<uint32_t> Coding::last_written_back(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].last;
}

uint32_t Coding::position_read(int p) {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].position;
}

uint32_t Coding::target_read(int p, uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  return reg == kCodingNextChunk ? pipes_[p].next : 0;
}

// mu_ held: opens the chunk's write-back event and answers its record.
std::vector<uint32_t> Coding::open_event(int p, uint32_t chunk, const std::vector<uint32_t> &positions) {
  Event ev{chunk & 0xFFFFFFu, {}, {}};
  // With t = 39, a chunk with 40 errors still gets its record, but expected stays empty: the host
  // has to close the event without naming a position.
  if (code_.ok() && positions.size() <= code_.params().t) ev.expected = positions;
  std::sort(ev.expected.begin(), ev.expected.end());
  // The event is queued before the caller posts the record, so a host that answers at once finds
  // it open.
  pipes_[p].open.push_back(ev);
  return code_.record(chunk, positions);
}

// Call without mu_ held: the mutex is taken here for the count and is not recursive. emit() also
// runs unlocked, so register handlers are not held up by it.
void Coding::post(int p, const std::vector<std::vector<uint32_t>> &records) {
  for (const auto &r : records) {
    if (!transport_) {
      fail(p, CodingCheck::record_unposted, "chunk " + std::to_string(r[0]));
      continue;
    }
    transport_->emit(p, kEccRecordKind, r, true);
    std::lock_guard<std::mutex> g(mu_);
    pipes_[p].posted++;
  }
}

// For chunks read elsewhere: neither the next chunk id nor the planned errors are touched.
void Coding::post_chunk(int p, uint32_t chunk, const std::vector<uint32_t> &positions) {
  std::vector<std::vector<uint32_t>> records;
  {
    std::lock_guard<std::mutex> g(mu_);
    records.push_back(open_event(p, chunk, positions));
  }
  post(p, records);
}

void Coding::target_write(int p, uint32_t reg, uint32_t value) {
  std::vector<std::vector<uint32_t>> records;
  {
    std::lock_guard<std::mutex> g(mu_);
    Pipe &pp = pipes_[p];
    if (reg == kCodingNextChunk) {
      pp.next = value & 0xFFFFFFu;
      return;
    }
    if (reg != kCodingReadChunks) return;
    const uint32_t first = pp.next;
    // Ids wrap at 24 bits: with next at 0xFFFFFE, a read of 4 chunks covers 0xFFFFFE, 0xFFFFFF, 0
    // and 1 and leaves next at 2.
    pp.next = (pp.next + value) & 0xFFFFFFu;
    std::map<uint32_t, std::vector<uint32_t>> planned;
    // The swap empties the plan for every read command, so errors planned at an index past this
    // read are dropped and don't carry over to the next one.
    planned.swap(pp.planned);
    // The map runs in ascending index order, so events are opened in the same order as their
    // records are posted. position_write() depends on that, as it matches write-backs to the
    // oldest event.
    for (auto &[index, positions] : planned)
      if (index < value) records.push_back(open_event(p, (first + index) & 0xFFFFFFu, positions));
  }
  post(p, records);
}

void Coding::position_write(int p, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  // Stored even when no event is open, so that position_read() answers the last value written.
  pp.position = value;
  if (pp.open.empty()) {
    char what[64];
    snprintf(what, sizeof what, "value %#x", value);
    fail(p, CodingCheck::writeback_unexpected, what);
    return;
  }
  Event &ev = pp.open.front();
  if (value != kEccEndOfEvent) {
    ev.got.push_back(value);
    return;
  }
  // Outside mode 1 written positions are reported once per event, when the end value arrives, not
  // at each write.
  if (code_.params().mode != 1 && !ev.got.empty())
    fail(p, CodingCheck::writeback_unexpected, "correction mode " + std::to_string(code_.params().mode));
  // The order of the writes is kept for last_written_back(); only the copy is sorted for the
  // comparison.
  pp.last = ev.got;
  std::vector<uint32_t> got = ev.got;
  std::sort(got.begin(), got.end());
  // These are lists and not sets, so a repeated position is a mismatch: {5,5,9} does not equal
  // {5,9}.
  if (got != ev.expected)
    fail(p, CodingCheck::writeback_mismatch,
         "chunk " + std::to_string(ev.chunk) + ": expected " + list(ev.expected) + ", got " + list(got));
  else
    pp.verified++;
  // The event closes on a mismatch too, so one bad write-back does not shift the ones after it. ev
  // is dangling from here on.
  pp.open.pop_front();
}

// ---- registration ----

namespace {
// The handlers capture a raw pointer to the component, which the card owns and keeps until its
// destructor, after unplug().
std::unique_ptr<Component> make(Card &card) {
  auto c = std::make_unique<Coding>(card);
  Coding *self = c.get();
  const EccParams &e = self->code().params();
  const uint32_t values[4] = {e.mode, (e.code_bits << 16) | e.data_bits, e.t | (e.limit2 << 16), e.poly};
  for (int p = 0; p < card.pipelines(); p++) {
    // Register 0x1108 already exists as a plain word from Card::build_registers(); this claim
    // replaces it. Writes are accepted and ignored.
    card.claim_ctrl(p, kEccParamRegs, 16,
                    {[base = Card::windows(p).ctrl + kEccParamRegs, values](uint32_t o) {
                       return values[(o - base) / 4];
                     },
                     [](uint32_t, uint32_t) {}},
                    "coding");
    card.claim_ctrl(p, kEccPositionReg, 4,
                    {[self, p](uint32_t) { return self->position_read(p); },
                     [self, p](uint32_t, uint32_t v) { self->position_write(p, v); }},
                    "coding");
    const uint32_t base = Coding::target(p);
    card.claim(base, kCodingTargetSize,
               {[self, p, base](uint32_t o) { return self->target_read(p, o - base); },
                [self, p, base](uint32_t o, uint32_t v) { self->target_write(p, o - base, v); }, true},
               "coding");
    // Only the two level bits are replaced, so feature bits set by others survive. Level 1 gives
    // 0x40000000. This needs the register to be plain, since peek and poke don't reach claimed
    // ones.
    const uint32_t features = card.peek_ctrl(p, kFeaturesReg) & ~(3u << kLevelShift);
    card.poke_ctrl(p, kFeaturesReg, features | (self->randomizer_level() << kLevelShift));
  }
  return c;
}
}  // namespace
CARDSIM_REGISTER_COMPONENT(coding, make);

}  // namespace cardsim
