/*
 * Turns a parsed log into a list of add-event requests and sends them to the card's driver.
 * Planning goes by each event's type, reads numbers with strict parsers and chip elements through
 * one shared loop, and appends finished requests to the plan. Sending switches on each request's
 * kind and makes the matching driver call. The compatibility check stands apart and compares the
 * log's attributes with the card's serial and geometry, so callers decide whether to run it first.
 * No state is kept between calls; the plan vector is what links the two steps.
 */
#include "lib/rux/mel/mel_playback.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/mel/mel_document.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

const char kCheck[] = "uwyc_mel_compatability_check";
const char kPlay[] = "uwyc_mel_playback_events";

// A whole decimal number (leading white space allowed, nothing after it).
bool parse_number(const char *text, long long lo, long long hi, long long *out) {
  // A missing attribute arrives as null and fails like malformed text, so callers need no separate
  // test.
  if (!text) return false;
  while (isspace((unsigned char)*text)) ++text;
  if (!*text) return false;
  // strtoll reports overflow through errno but does not clear it, so a stale value must go first.
  // The test below then refuses "12x" by its leftover character, a lone "-" because no digit was
  // used, and values outside lo to hi.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// An "i" attribute: a signed 32-bit decimal, or its unsigned spelling.
bool attr_i(const XMLElement *e, const char *name, int64_t *out) {
  long long v;
  // 4294967295 is accepted and folds to -1 through the 32-bit casts, the same result as the text
  // "-1"; 4294967296 is refused.
  if (!parse_number(e->Attribute(name), INT32_MIN, UINT32_MAX, &v)) return false;
  *out = int64_t(int32_t(uint32_t(v)));
  return true;
}

// Takes 0 to 4294967295 and leaves *out untouched on failure, which uwyc_mel_plan_events relies on
// for its defaults.
bool attr_u(const XMLElement *e, const char *name, uint32_t *out) {
  long long v;
  if (!parse_number(e->Attribute(name), 0, UINT32_MAX, &v)) return false;
  *out = uint32_t(v);
  return true;
}

// A whole unsigned 64-bit decimal.
bool attr_u64(const XMLElement *e, const char *name, int64_t *out) {
  const char *text = e->Attribute(name);
  if (!text) return false;
  while (isspace((unsigned char)*text)) ++text;
  // strtoull accepts a minus sign and wraps the value, so the first character has to be a digit.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = int64_t(v);
  return true;
}

// Copies in the machine's own byte order and works at any address, aligned or not.
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Fills the context from optional attributes and cannot fail. A missing or malformed erase_count
// becomes -1, the two other numbers become 0 when absent, and only the exact text "true" sets
// injected.
void build_context(const XMLElement *ev, uwyc_mel_request *r) {
  int64_t ec;
  if (!attr_i(ev, "erase_count", &ec)) ec = -1;
  const char *wb = ev->Attribute("written_bytes");
  const char *ts = ev->Attribute("timestamp");
  put64(r->location, uint64_t(ec));
  put64(r->location + 8, wb ? uwyc_parse_u64(wb) : 0);
  put64(r->location + 16, ts ? uwyc_parse_u64(ts) : 0);
  const char *inj = ev->Attribute("injected");
  r->injected = inj && strcmp(inj, "true") == 0 ? 1 : 0;
}

// Geometry that the log itself names; 0 where it does not.
struct log_geometry {
  uint32_t pads = 0, banks = 0;
};

// Reads the elements named child into the array that fits r->kind, so the kind has to be set
// before the call. The missing format takes a line and a function name, the invalid format a chip
// number, a line and a function name; a message with other placeholders would break the fprintf
// calls. An event without such elements succeeds with nothing marked.
int plan_chips(const XMLElement *ev, const char *child, const char *missing, const char *invalid,
               uwyc_mel_request *r) {
  for (const XMLElement *c = ev->FirstChildElement(child); c; c = c->NextSiblingElement(child)) {
    int64_t chip, count = 0, peb = 0;
    bool ok = attr_i(c, "chip", &chip);
    if (r->kind == uwyc_mel_request::ECC) ok = ok && attr_i(c, "count", &count);
    if (r->kind == uwyc_mel_request::USER) ok = ok && attr_i(c, "peb", &peb);
    if (!ok) {
      fprintf(stderr, missing, c->GetLineNum(), kPlay);
      return -EINVAL;
    }
    // Keeps the index inside the fixed arrays: chip 479 is the last entry of counts and pebs, and
    // bit 7 of the last mask byte, 59.
    if (chip < 0 || chip >= int64_t(UWYC_MEL_CHIPS)) {
      fprintf(stderr, invalid, int(chip), c->GetLineNum(), kPlay);
      return -EINVAL;
    }
    switch (r->kind) {
      case uwyc_mel_request::ECC:
        // A count of 4294967295 arrives here as -1, because attr_i folds it, and is refused
        // instead of saturating.
        if (count < 0) {
          fprintf(stderr, "Invalid count '%d' in ECC event correction element at line %d in %s.\n", int(count),
                  c->GetLineNum(), kPlay);
          return -EINVAL;
        }
        // One byte per chip in the driver's table: larger counts saturate.
        r->counts[chip] = uint8_t(count > 255 ? 255 : count);
        break;
      case uwyc_mel_request::USER:
        if (peb < 0 || peb > 0xFFFF) {
          fprintf(stderr, "Invalid peb '%d' in user failure element at line %d in %s.\n", int(peb),
                  c->GetLineNum(), kPlay);
          return -EINVAL;
        }
        // A chip listed twice keeps its last value, as with the counts above, while the mask below
        // merges repeats.
        r->pebs[chip] = uint16_t(peb);
        break;
      // Chip 13 sets bit 5 of byte 1, the value 0x20.
      default: r->mask[chip / 8] |= uint8_t(1u << (chip % 8)); break;
    }
  }
  return 0;
}

// Uses the caller's message for a missing or unreadable attribute and its own for a value outside
// 16 bits. 65535 passes, which in a user failure is the same as naming no LEB.
bool require_leb(const XMLElement *ev, const char *message, uwyc_mel_request *r) {
  int64_t leb;
  if (!attr_i(ev, "leb", &leb)) {
    fprintf(stderr, message, ev->GetLineNum(), kPlay);
    return false;
  }
  if (leb < 0 || leb > 0xFFFF) {
    fprintf(stderr, "Invalid LEB '%lld' at line %d in %s.\n", (long long)leb, ev->GetLineNum(), kPlay);
    return false;
  }
  r->leb = uint32_t(leb);
  return true;
}

// Keeps at most eight characters, so "quarantine" becomes "quaranti". The ninth byte stays zero
// from the memset, since strncpy adds no terminator to a text that fills the limit.
void copy_name(char out[9], const char *text) {
  memset(out, 0, 9);
  strncpy(out, text, 8);
}

// Expands one event into one request per bank set in the part's bank mask. Only the first action
// and its first part are read. base is a copy that carries the kind, line and context into each
// request.
int plan_init(const XMLElement *ev, const log_geometry &geo, uwyc_mel_request base,
              std::vector<uwyc_mel_request> *plan) {
  const XMLElement *action = ev->FirstChildElement("action");
  if (!action) {
    fprintf(stderr, "Missing action in initalization error at line %d in %s.\n", ev->GetLineNum(), kPlay);
    return -EINVAL;
  }
  const char *type = action->Attribute("type");
  if (!type || strcmp(type, "quarantine") != 0) {
    fprintf(stderr, "Unexpected action type in initalization error at line %d in %s.\n", action->GetLineNum(),
            kPlay);
    return -EINVAL;
  }
  const XMLElement *part = action->FirstChildElement("part");
  if (!part) {
    fprintf(stderr, "Missing part in initalization error at line %d in %s.\n", action->GetLineNum(), kPlay);
    return -EINVAL;
  }
  uint32_t v[3];
  const char *names[3] = {"pad", "bank", "slice"};
  for (int i = 0; i < 3; ++i) {
    int64_t x;
    if (!attr_i(part, names[i], &x)) {
      fprintf(stderr, "initialization failure part element missing required '%s' tag at line %d in %s.\n",
              names[i], part->GetLineNum(), kPlay);
      return -EINVAL;
    }
    // A negative value turns into a large unsigned one, so the upper limits below refuse a
    // negative pad or slice as well.
    v[i] = uint32_t(x);
  }
  // Pads and banks inside the log's geometry (bank is a mask of banks),
  // slices inside a 16-bit field.
  const uint32_t pad_limit = geo.pads ? geo.pads : 32;
  // With 4 banks the limit is 16, so masks 0 to 15 pass. The limit for 32 banks, or for an unknown
  // number, is 2^32, which is why the shift is done in 64 bits.
  const uint64_t bank_limit = geo.banks && geo.banks < 32 ? (uint64_t(1) << geo.banks) : (uint64_t(1) << 32);
  if (v[0] >= pad_limit || uint64_t(v[1]) >= bank_limit || v[2] > 0xFFFF) {
    fprintf(stderr, "initialization failure part element with pad %u, bank mask 0x%x, slice %u out of range at line %d in %s.\n",
            v[0], v[1], v[2], part->GetLineNum(), kPlay);
    return -EINVAL;
  }
  // Mask 0x5 yields two requests, for banks 0 and 2. Mask 0 passes the check and yields none.
  for (uint32_t n = 0; n < 32; ++n) {
    if (!((v[1] >> n) & 1)) continue;
    uwyc_mel_request r = base;
    r.pad = v[0];
    r.bank = n;
    r.slice = v[2];
    plan->push_back(r);
  }
  return 0;
}

// An event that fails adds nothing to the plan. A valid one adds one request, except an
// initialization failure, which adds one per bank, and a resuscitation, which adds none.
int plan_event(const XMLElement *ev, const log_geometry &geo, std::vector<uwyc_mel_request> *plan) {
  const char *type = ev->Attribute("type");
  if (!type) {
    fprintf(stderr, "No type attribute on Event element at line %d in %s.\n", ev->GetLineNum(), kPlay);
    return -EINVAL;
  }
  uwyc_mel_request r;
  r.line = ev->GetLineNum();
  // Runs before the type is known, so the initialization requests copied from r carry the context
  // too.
  build_context(ev, &r);
  if (strcmp(type, "ecc correction") == 0) {
    r.kind = uwyc_mel_request::ECC;
    if (!require_leb(ev, "Missing LEB attribute on ECC event at line %d in %s.\n", &r)) return -EINVAL;
    int e = plan_chips(ev, "correction",
                       "ECC event correction element missing required 'count' or 'chip' tag at line %d in %s.\n",
                       "Invalid chip '%d' in ECC event correction element at line %d in %s.\n", &r);
    if (e) return e;
  } else if (strcmp(type, "erase failure") == 0) {
    r.kind = uwyc_mel_request::ERASE;
    if (!require_leb(ev, "Missing LEB attribute on erase failure event at line %d in %s.\n", &r)) return -EINVAL;
    int e = plan_chips(ev, "failure", "Erase failure element missing required 'chip' tag at line %d in %s.\n",
                       "Invalid chip '%d' in erase failure element at line %d in %s.\n", &r);
    if (e) return e;
  } else if (strcmp(type, "program failure") == 0) {
    r.kind = uwyc_mel_request::PROGRAM;
    if (!require_leb(ev, "Missing LEB attribute on program failure event at line %d in %s.\n", &r)) return -EINVAL;
    int e = plan_chips(ev, "failure", "Program failure element missing required 'chip' tag at line %d in %s.\n",
                       "Invalid chip '%d' in program failure element at line %d in %s.\n", &r);
    if (e) return e;
  } else if (strcmp(type, "explicit retirement") == 0 || strcmp(type, "user failure") == 0) {
    r.kind = uwyc_mel_request::USER;
    // A user failure may name no LEB; this value stands for that and is replaced only when the
    // attribute is present and valid.
    r.leb = 0xFFFF;
    if (ev->Attribute("leb") &&
        !require_leb(ev, "Malformed LEB attribute on user failure event at line %d in %s.\n", &r))
      return -EINVAL;
    const char *tool = ev->Attribute("tool");
    const char *reason = ev->Attribute("reason");
    // A lone reason moves into the tool field, so an event with only the reason "abc" gets tool
    // "abc" and reason "unknown".
    if (!tool && reason) tool = reason, reason = nullptr;
    copy_name(r.tool, tool ? tool : "unknown");
    copy_name(r.reason, reason ? reason : "unknown");
    // Must come before plan_chips, which overwrites only the listed chips. A zero left in place
    // would name PEB 0 on all the others.
    for (uint16_t &p : r.pebs) p = 0xFFFF;
    int e = plan_chips(ev, "failure", "User failure element missing required 'chip' tag at line %d in %s.\n",
                       "Invalid chip '%d' in user failure element at line %d in %s.\n", &r);
    if (e) return e;
  } else if (strcmp(type, "resuscitation") == 0) {
    // Such an event is accepted but adds no request, so it leaves no trace in the driver's new
    // log.
    return 0;
  } else if (strcmp(type, "initialization failure") == 0) {
    r.kind = uwyc_mel_request::INIT;
    // plan_init appends its own requests, so the push_back at the end must not run for this type.
    return plan_init(ev, geo, r, plan);
  } else if (strcmp(type, "FPGA upset") == 0) {
    r.kind = uwyc_mel_request::UPSET;
    const char *names[4] = {"timestamp", "SBEU_count", "SBEU_fatal_count", "MBEU_count"};
    // The time tries the 32-bit parser and then the 64-bit one: 5000000000 fails the first and is
    // kept whole, while 4294967295 passes it as -1 and widens to all ones.
    for (int i = 0; i < 4; ++i) {
      int64_t v;
      // The time may also carry a later 64-bit time context, which replaced
      // the upset's own 32-bit value in the document.
      if (!attr_i(ev, names[i], &v) && !(i == 0 && attr_u64(ev, names[i], &v))) {
        fprintf(stderr, "FPGA upset event missing required '%s' tag at line %d in %s.\n", names[i],
                ev->GetLineNum(), kPlay);
        return -EINVAL;
      }
      // The time widens with its sign; the counts are 32-bit.
      r.upset[i] = i == 0 ? uint64_t(v) : uint64_t(uint32_t(v));
    }
  } else {
    fprintf(stderr, "Unknown Event type '%s' at line %d in %s.\n", type, ev->GetLineNum(), kPlay);
    return -EINVAL;
  }
  plan->push_back(r);
  return 0;
}

// Has to run before a message is printed, since fprintf may change errno. EIO is used when errno
// is not set, so a failure never comes back as 0.
int request_error() { return errno > 0 ? -errno : -EIO; }

}  // namespace

// Cannot report an error: it stops at the first character that is not a digit, so "12ab" gives 12
// and "-5" gives 0. Values past 64 bits wrap.
uint64_t uwyc_parse_u64(const char *text) {
  uint64_t v = 0;
  if (!text) return 0;
  while (isspace((unsigned char)*text)) ++text;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + uint64_t(*text - '0');
  return v;
}

// Prefers a child of the same name over the root, so a log nested in an outer element of that name
// is the one used. The result points into doc and lives only as long as it does.
const XMLElement *uwyc_mel_find_log(const char *name, const XMLDocument &doc) {
  const XMLElement *root = doc.RootElement();
  if (!root || strcmp(root->Name(), name) != 0) return nullptr;
  const XMLElement *child = root->FirstChildElement(name);
  return child ? child : root;
}

// Reads the log's own attributes before asking the card anything, so a log without them is refused
// with no request sent. The first mismatch ends the check.
int uwyc_mel_compatability_check(int fd, const XMLElement *log) {
  if (!log) {
    fprintf(stderr, "No root element in %s.\n", kCheck);
    return -EINVAL;
  }
  const char *names[5] = {"version", "pads", "planes", "banks", "blocks"};
  // Holds the version first and then pads, planes, banks and blocks, so entry i of the card array
  // below belongs to v[i + 1].
  uint32_t v[5];
  for (int i = 0; i < 5; ++i) {
    const char *text = log->Attribute(names[i]);
    if (!text) {
      fprintf(stderr, "This Media Event Log has no '%s' attribute and cannot be matched to a card in %s.\n",
              names[i], kCheck);
      return -EBADF;
    }
    if (!attr_u(log, names[i], &v[i])) {
      fprintf(stderr, "Malformed '%s' attribute '%s' in %s.\n", names[i], text, kCheck);
      return -EINVAL;
    }
  }
  if (v[0] > UWYC_MEL_VERSION) {
    fprintf(stderr, "This Media Event Log has version %u; this tool supports version %u or less.\n", v[0],
            UWYC_MEL_VERSION);
    return -EBADF;
  }
  const char *serial = log->Attribute("serial");
  if (!serial) {
    fprintf(stderr, "This Media Event Log has no 'serial' attribute and cannot be matched to a card in %s.\n",
            kCheck);
    return -EBADF;
  }
  norwyn_ioctl_device_info_t info;
  memset(&info, 0, sizeof info);
  if (uwyc_get_device_info(fd, 0, &info) != 0) {
    int e = request_error();
    fprintf(stderr, "Unable to retrieve serial number from device in %s.\n", kCheck);
    return e;
  }
  // One byte longer than the field, so a serial that fills it completely still ends in a zero for
  // strcmp.
  char card_serial[sizeof info.serial_number + 1] = {};
  memcpy(card_serial, info.serial_number, sizeof info.serial_number);
  if (strcmp(card_serial, serial) != 0) {
    fprintf(stderr,
            "This Media Event Log was retrieved from the card with serial number %s; the selected card has serial "
            "number %s.\n",
            serial, card_serial);
    return -EBADF;
  }
  norwyn_ioctl_channel_geometry_t g;
  memset(&g, 0, sizeof g);
  if (uwyc_get_channel_geometry(fd, 0, &g) != 0) {
    int e = request_error();
    fprintf(stderr, "Unable to determine channel geometry in %s.\n", kCheck);
    return e;
  }
  const uint32_t card[4] = {g.geom.total_pads, g.geom.planes, g.geom.banks, g.geom.eb_count & 0xFFFF};
  const char *what[4] = {"pads", "planes", "banks", "erase blocks"};
  for (int i = 0; i < 4; ++i) {
    // Block counts are compared by their low 16 bits on both sides: 67584 in the log matches 2048
    // on the card. The other three must be equal in full.
    uint32_t mine = i == 3 ? (v[4] & 0xFFFF) : v[i + 1];
    if (mine != card[i]) {
      fprintf(stderr, "This Media Event Log was retrieved from a card with %u %s; the selected card has %u %s.\n",
              v[i + 1], what[i], card[i], what[i]);
      return -EBADF;
    }
  }
  return 0;
}

// Drops what the plan held before. After an error the requests of earlier events are still in it,
// so the result has to be looked at before the plan is used.
int uwyc_mel_plan_events(const XMLElement *log, std::vector<uwyc_mel_request> *plan) {
  plan->clear();
  if (!log) {
    fprintf(stderr, "No root element in %s.\n", kPlay);
    return -EINVAL;
  }
  log_geometry geo;
  // The results are ignored: a failed read leaves the 0 in place, and plan_init then falls back to
  // its widest limits.
  attr_u(log, "pads", &geo.pads);
  attr_u(log, "banks", &geo.banks);
  for (const XMLElement *ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event")) {
    int e = plan_event(ev, geo, plan);
    if (e) return e;
  }
  return 0;
}

// An empty plan sends nothing and returns 0. Messages use the line stored while planning, because
// the XML elements are not passed to this step.
int uwyc_mel_send_plan(int fd, const std::vector<uwyc_mel_request> &plan) {
  for (const uwyc_mel_request &r : plan) {
    int rc = 0;
    const char *what = nullptr;
    switch (r.kind) {
      case uwyc_mel_request::ECC:
        rc = uwyc_mel_add_ecc_event(fd, r.leb, r.counts, r.location, r.injected);
        what = "ecc failure";
        break;
      case uwyc_mel_request::ERASE:
        rc = uwyc_mel_add_erase_failure(fd, r.leb, r.mask, r.location, r.injected);
        what = "erase failure";
        break;
      case uwyc_mel_request::PROGRAM:
        rc = uwyc_mel_add_program_failure(fd, r.leb, r.mask, r.location, r.injected);
        what = "program failure";
        break;
      case uwyc_mel_request::USER:
        rc = uwyc_mel_add_user_failure(fd, r.tool, r.reason, uint16_t(r.leb), r.pebs, r.location, r.injected);
        what = "user failure";
        break;
      case uwyc_mel_request::INIT: {
        const uint32_t words[2] = {r.bank, r.slice};
        rc = uwyc_mel_add_init_failure_at(fd, r.pad, words, 2, r.location, r.injected);
        what = "init failure";
        break;
      }
      case uwyc_mel_request::UPSET:
        // The 64-bit time goes as its low and then its high half, so 5000000000 is sent as
        // 705032704 and 1. The request's location and injected fields are not passed for this
        // kind.
        rc = uwyc_mel_add_fpga_upset(fd, uint32_t(r.upset[0]), uint32_t(r.upset[0] >> 32), uint32_t(r.upset[1]),
                                     uint32_t(r.upset[2]), uint32_t(r.upset[3]), nullptr, 0);
        what = "FPGA upset";
        break;
    }
    if (rc != 0) {
      int e = request_error();
      fprintf(stderr, "Error adding %s at line %d in %s.\n", what, r.line, kPlay);
      return e;
    }
  }
  return 0;
}

// Does not clear the driver's log. hvl_mel_handle::write calls the two steps itself, so that its
// clear falls between them.
int uwyc_mel_playback_events(int fd, const XMLElement *log) {
  std::vector<uwyc_mel_request> plan;
  int e = uwyc_mel_plan_events(log, &plan);
  if (e) return e;
  return uwyc_mel_send_plan(fd, plan);
}
