// The card's fault rules (see faults.h).
#include "cardsim/faults/faults.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "cardsim/core/card.h"

namespace cardsim {

namespace {

enum TargetKind { OFFSET, ADDRESS, DMA, PAGE, NONE };
enum ArgKind { ARG_NONE, ARG_NUMBER, ARG_MASK, ARG_ERRNO };

#define A(name) (1u << unsigned(FaultAction::name))
struct OpRow {
  const char *name;
  TargetKind target;
  unsigned actions;
};
// FaultOp expands the same list, so a row's index equals its enum value. row() and parse() rely on
// that, and kActions pairs with FaultAction in the same way.
const OpRow kOps[] = {
#define CARDSIM_FAULT_OP(name, target, actions) {#name, target, actions},
#include "cardsim/faults/fault_ops.def"
#undef CARDSIM_FAULT_OP
};
#undef A

struct ActionRow {
  const char *name;
  ArgKind arg;
};
const ActionRow kActions[] = {
#define CARDSIM_FAULT_ACTION(name, argument) {#name, ARG_##argument},
#include "cardsim/faults/fault_actions.def"
#undef CARDSIM_FAULT_ACTION
};

const OpRow &row(FaultOp op) { return kOps[size_t(op)]; }
const ActionRow &row(FaultAction a) { return kActions[size_t(a)]; }

bool number(const std::string &text, uint64_t *out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno || !end || *end) return false;
  *out = v;
  return true;
}

bool refuse(std::string *error, const std::string &why) {
  if (error) *error = why;
  return false;
}

template <class Row, size_t N>
std::string names(const Row (&rows)[N], unsigned mask = ~0u) {
  std::string all;
  for (size_t i = 0; i < N; i++) {
    if (!(mask & (1u << i))) continue;
    if (!all.empty()) all += ", ";
    all += rows[i].name;
  }
  return all;
}

// WINDOW+OFFSET with an optional "p1." for pipeline 1.
bool register_target(const std::string &text, uint64_t *out) {
  size_t plus = text.find('+');
  if (plus == std::string::npos) return number(text, out);
  std::string window = text.substr(0, plus);
  int pipeline = 0;
  // "p1.dma0+0x10" loses its prefix here, picks the dma0 window of pipeline 1 and ends up as that
  // window's base plus 16.
  if (window.compare(0, 3, "p1.") == 0) {
    pipeline = 1;
    window.erase(0, 3);
  }
  Windows w = Card::windows(pipeline);
  uint64_t base;
  if (window == "ctrl")
    base = w.ctrl;
  else if (window == "dma0")
    base = w.dma0;
  else if (window == "dma1")
    base = w.dma1;
  else if (window == "pcie")
    base = w.pcie;
  else
    return false;
  uint64_t rel;
  // The cap stops a huge offset from wrapping the 64-bit sum back into the range that
  // parse_target() accepts.
  if (!number(text.substr(plus + 1), &rel) || rel > 0xFFFFFFFFu) return false;
  *out = base + rel;
  return true;
}

bool parse_target(FaultOp op, const std::string &text, FaultTarget *t, std::string *error) {
  *t = FaultTarget::any();
  if (text == "any") return true;
  const std::string what = std::string("target '") + text + "' of " + row(op).name + ": ";
  uint64_t v;
  switch (row(op).target) {
    case OFFSET:
      if (!register_target(text, &v))
        return refuse(error,
                      what + "expected any, a BAR offset or WINDOW+OFFSET (ctrl, dma0, dma1, pcie, p1.ctrl, ...)");
      if (v % 4 || v > 0xFFFFFFFFu) return refuse(error, what + "register offsets are 32-bit aligned");
      *t = FaultTarget::at(v);
      return true;
    case ADDRESS:
      // 0xA1 is stored as 0xA0. matches() compares exactly, so an event's address must arrive with
      // bit 0 clear to match.
      if (!number(text, &v) || v > 0xFF) return refuse(error, what + "expected any or a device address 0x00-0xff");
      *t = FaultTarget::at(v & 0xFE);
      return true;
    case DMA:
      // A direction fills only field a and an address only field b, so a rule's text cannot ask
      // for both; an address matches transfers in either direction.
      if (text == "to_host" || text == "from_host") {
        t->any_a = false;
        t->a = text == "to_host" ? kDmaToHost : kDmaFromHost;
        return true;
      }
      if (!number(text, &v)) return refuse(error, what + "expected any, to_host, from_host or a bus address");
      t->any_b = false;
      t->b = v;
      return true;
    case PAGE: {
      size_t colon = text.find(':');
      uint64_t chip, page = 0;
      bool paged = colon != std::string::npos;
      if (!number(text.substr(0, colon), &chip) || (paged && !number(text.substr(colon + 1), &page)))
        return refuse(error, what + "expected any, CHIP or CHIP:PAGE");
      *t = paged ? FaultTarget::at(chip, page) : FaultTarget::at(chip);
      return true;
    }
    case NONE:
      break;
  }
  return refuse(error, what + "only any");
}

// "3x4" gives k 3 and times 4, which is events 3 to 6. The search for 'x' skips a leading "0x", so
// "0x10" is the 16th event only and "0x10x2" is events 16 and 17.
bool parse_occurrence(const std::string &text, FaultRule *r, std::string *error) {
  const std::string what = "occurrence '" + text + "': expected K, KxN or K+ (K, N from 1)";
  std::string k = text;
  r->times = 1;
  if (!text.empty() && text.back() == '+') {
    k = text.substr(0, text.size() - 1);
    r->times = kFaultForever;
  } else if (size_t x = text.find('x', text.compare(0, 2, "0x") == 0 ? 2 : 0); x != std::string::npos && x > 0) {
    k = text.substr(0, x);
    // An N of 0 must be refused here because 0 is kFaultForever and would make the rule endless.
    if (!number(text.substr(x + 1), &r->times) || r->times == 0) return refuse(error, what);
  }
  if (!number(k, &r->k) || r->k == 0) return refuse(error, what);
  return true;
}

bool matches(TargetKind kind, const FaultTarget &t, const FaultEvent &e) {
  if (kind == DMA) {
    if (!t.any_a && t.a != e.a) return false;
    // Subtracting after the lower-bound test avoids an overflow in e.b + e.len. For a transfer at
    // 0x1000 of length 0x200, target 0x11FF matches (0x1FF < 0x200) and 0x1200 does not; a
    // zero-length transfer matches no address.
    return t.any_b || (t.b >= e.b && t.b - e.b < e.len);
  }
  if (!t.any_a && t.a != e.a) return false;
  return t.any_b || t.b == e.b;
}

}  // namespace

const char *FaultTable::op_name(FaultOp op) { return row(op).name; }
const char *FaultTable::action_name(FaultAction action) { return row(action).name; }

// Works on a local rule and writes *out only after the last test, so a refused text leaves the
// caller's rule untouched.
bool FaultTable::parse(const std::string &text, FaultRule *out, std::string *error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 4 || words.size() > 5)
    return refuse(error, "expected '<operation> <target> <occurrence> <action> [argument]', got '" + text + "'");
  FaultRule r;
  bool found = false;
  for (size_t i = 0; i < std::size(kOps) && !found; i++)
    if (words[0] == kOps[i].name) {
      r.op = FaultOp(i);
      found = true;
    }
  if (!found) return refuse(error, "unknown operation '" + words[0] + "' (operations: " + names(kOps) + ")");
  if (!parse_target(r.op, words[1], &r.target, error)) return false;
  if (!parse_occurrence(words[2], &r, error)) return false;
  found = false;
  for (size_t i = 0; i < std::size(kActions) && !found; i++)
    if (words[3] == kActions[i].name) {
      r.action = FaultAction(i);
      found = true;
    }
  // r.action has no value until found is true, so found must be tested first. The message lists
  // just the actions this operation accepts, for an unknown action too.
  if (!found || !(row(r.op).actions & (1u << unsigned(r.action))))
    return refuse(error, std::string(found ? "action '" : "unknown action '") + words[3] + "' for " + row(r.op).name +
                             " (actions: " + names(kActions, row(r.op).actions) + ")");
  ArgKind arg = row(r.action).arg;
  const std::string act = std::string("action ") + row(r.action).name + ": ";
  if (words.size() == 5) {
    if (arg == ARG_NONE) return refuse(error, act + "takes no argument, got '" + words[4] + "'");
    if (!number(words[4], &r.arg)) return refuse(error, act + "argument '" + words[4] + "' is not a number");
    if (arg == ARG_ERRNO && (r.arg == 0 || r.arg > 4095))
      return refuse(error, act + "errno '" + words[4] + "' outside 1-4095");
  } else if (arg == ARG_NUMBER) {
    return refuse(error, act + "needs an argument");
  } else {
    // A left-out mask becomes 1, which flips the lowest bit when XORed, and a left-out errno
    // becomes EIO.
    r.arg = arg == ARG_MASK ? 1 : arg == ARG_ERRNO ? EIO : 0;
  }
  *out = r;
  return true;
}

// Guards rules built in code, which skip parse(). The range test comes first because row() indexes
// with these values. No defaults are filled in: an errno action with arg 0 is refused here, while
// its text form without an argument gets EIO.
bool FaultTable::valid(const FaultRule &r, std::string *error) {
  if (size_t(r.op) >= std::size(kOps) || size_t(r.action) >= std::size(kActions))
    return refuse(error, "no such operation or action");
  if (!(row(r.op).actions & (1u << unsigned(r.action))))
    return refuse(error, std::string("action ") + row(r.action).name + " is not one of " + row(r.op).name);
  if (r.k == 0) return refuse(error, "occurrences count from 1");
  if (row(r.action).arg == ARG_ERRNO && (r.arg == 0 || r.arg > 4095)) return refuse(error, "errno outside 1-4095");
  return true;
}

int FaultTable::add(const FaultRule &rule) {
  if (!valid(rule, nullptr)) return 0;
  std::lock_guard<std::mutex> g(mu_);
  int id = next_id_++;
  rules_.push_back(Entry{id, rule, 0, 0});
  // Mirrors rules_.size() so that any() can answer without the lock; whatever changes rules_ must
  // also update this count.
  count_.store(rules_.size(), std::memory_order_relaxed);
  return id;
}

int FaultTable::add(const std::string &text, std::string *error) {
  FaultRule r;
  if (!parse(text, &r, error)) return 0;
  return add(r);
}

void FaultTable::remove(int id) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it)
    if (it->id == id) {
      // erase() keeps the order of the remaining rules, and that order decides which one wins in
      // check().
      rules_.erase(it);
      break;
    }
  count_.store(rules_.size(), std::memory_order_relaxed);
}

// next_id_ keeps counting, so an id from before the clear does not come to name a later rule.
void FaultTable::clear() {
  std::lock_guard<std::mutex> g(mu_);
  rules_.clear();
  count_.store(0, std::memory_order_relaxed);
}

size_t FaultTable::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return rules_.size();
}

// An unknown or removed id answers 0, the same as a rule that has matched nothing yet.
uint64_t FaultTable::seen(int id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Entry &e : rules_)
    if (e.id == id) return e.seen;
  return 0;
}

uint64_t FaultTable::fired(int id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Entry &e : rules_)
    if (e.id == id) return e.fired;
  return 0;
}

// Each matching rule counts the event, even after another has been applied; leaving the loop early
// would shift the windows of later rules. A rule beaten by an earlier one uses up that occurrence
// without firing. hit may be null and is written only when a rule fires.
bool FaultTable::check(FaultOp op, const FaultEvent &event, FaultHit *hit) {
  if (!any()) return false;
  std::lock_guard<std::mutex> g(mu_);
  bool applied = false;
  const TargetKind kind = row(op).target;
  for (Entry &e : rules_) {
    if (e.rule.op != op || !matches(kind, e.rule.target, event)) continue;
    uint64_t n = ++e.seen;
    // With k 3 and times 4, events 3 to 6 are inside, as n - k runs from 0 to 3; event 7 gives 4
    // and is out. Testing n >= k first keeps the unsigned subtraction from wrapping.
    bool in_window = n >= e.rule.k && (e.rule.times == kFaultForever || n - e.rule.k < e.rule.times);
    if (!in_window || applied) continue;
    applied = true;
    e.fired++;
    if (hit) *hit = FaultHit{e.rule.action, e.rule.arg, e.id};
  }
  return applied;
}

}  // namespace cardsim
