/*
 * Turns a binary media event log into an XML tree and prints that tree as text. uwyc_mel_parse_log
 * checks the header, then walks the entities behind it, each led by a 16-bit tag and a 16-bit
 * size. The tag's high byte picks the handler and its low byte the subtype. An event becomes a
 * child of the root, and the action and context entities that follow are attached to the latest
 * event, so their order in the log matters. The handlers check an entity's size before reading its
 * payload, and a malformed entity ends the parse with -1, leaving what was added so far in the
 * document.
 */
#include "lib/rux/mel/mel_document.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
// Copied with memcpy because an entity can start at an offset that is not aligned for the type;
// the bytes are taken in the host's order.
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Written as a signed number, so 0xFFFFFFFF shows as -1; set_u is the unsigned counterpart.
void set_i(XMLElement *e, const char *name, uint32_t v) { e->SetAttribute(name, int32_t(v)); }
void set_u(XMLElement *e, const char *name, uint32_t v) {
  char buf[256];
  snprintf(buf, sizeof buf, "%u", v);
  e->SetAttribute(name, buf);
}
void set_u64(XMLElement *e, const char *name, uint64_t v) {
  char buf[128];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  e->SetAttribute(name, buf);
}

// Text of a fixed field of at most `n` characters.
std::string fixed_text(const uint8_t *p, size_t n) {
  // The field may be filled to its last byte without a terminator, so the search for one stops at
  // n.
  size_t len = strnlen(reinterpret_cast<const char *>(p), n);
  return std::string(reinterpret_cast<const char *>(p), len);
}

// Has to run before the payload is read: the walk in uwyc_mel_parse_log guarantees just the four
// bytes of tag and size.
bool too_short(uint32_t tag, uint32_t size, uint32_t need) {
  if (size >= need) return false;
  fprintf(stderr, "Entity tag 0x%x of %u bytes is too short for its payload in %s.\n", tag, size,
          "uwyc_mel_parse_log");
  return true;
}

// One event entity; false when its payload does not fit.
bool add_event(XMLDocument *doc, XMLElement *ev, uint32_t tag, const uint8_t *p, uint32_t size) {
  const uint32_t subtype = tag & 0xFF;
  // Chip records: per-record size and where the list starts.
  uint32_t rec = 0, first = 0;
  const char *child = nullptr;
  switch (subtype) {
    case 1:
      ev->SetAttribute("type", "ecc correction");
      rec = 8, first = 10, child = "correction";
      break;
    case 2:
      ev->SetAttribute("type", "erase failure");
      rec = 4, first = 10, child = "failure";
      break;
    case 3:
      ev->SetAttribute("type", "program failure");
      rec = 4, first = 10, child = "failure";
      break;
    case 4:
      ev->SetAttribute("type", "initialization failure");
      return true;
    case 5:
      ev->SetAttribute("type", "explicit retirement");
      rec = 4, first = 26, child = "failure";
      break;
    case 6:
      if (too_short(tag, size, 24)) return false;
      ev->SetAttribute("type", "FPGA upset");
      set_i(ev, "timestamp", uint32_t(get64(p + 4)));
      set_i(ev, "SBEU_count", get32(p + 12));
      set_i(ev, "SBEU_fatal_count", get32(p + 16));
      set_i(ev, "MBEU_count", get32(p + 20));
      return true;
    default: return true;  // an event of unknown kind: no attributes
  }
  // `first` also covers the fixed fields, since the record count ends where the list starts: 6 + 4
  // = 10, or 22 + 4 = 26 for subtype 5.
  if (too_short(tag, size, first)) return false;
  const uint16_t leb = get16(p + 4);
  uint32_t n;
  if (subtype == 5) {
    // 0xFFFF stands for no leb here, and the attribute is left out.
    if (leb != 0xFFFF) set_i(ev, "leb", leb);
    ev->SetAttribute("tool", fixed_text(p + 6, 8).c_str());
    ev->SetAttribute("reason", fixed_text(p + 14, 8).c_str());
    n = get32(p + 22);
  } else {
    set_i(ev, "leb", leb);
    n = get32(p + 6);
  }
  // The record count must fit in the entity (64-bit, so no overflow).
  if (uint64_t(first) + uint64_t(n) * rec > size) {
    fprintf(stderr, "Entity tag 0x%x lists %u records beyond its %u bytes in %s.\n", tag, n, size,
            "uwyc_mel_parse_log");
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t *r = p + first + i * rec;
    XMLElement *c = doc->NewElement(child);
    if (subtype == 1) set_i(c, "count", get32(r + 4));
    set_i(c, "chip", get16(r));
    set_i(c, "peb", get16(r + 2));
    ev->InsertEndChild(c);
  }
  return true;
}

bool add_action(XMLDocument *doc, XMLElement *ev, uint32_t tag, const uint8_t *p, uint32_t size) {
  XMLElement *a = doc->NewElement("action");
  switch (tag & 0xFF) {
    case 1:
      if (too_short(tag, size, 6)) return false;
      a->SetAttribute("type", "remove");
      set_i(a, "leb", get16(p + 4));
      break;
    case 2:
      if (too_short(tag, size, 66)) return false;
      a->SetAttribute("type", "retire_chips");
      for (uint32_t chip = 0; chip < UWYC_MEL_CHIPS; ++chip) {
        // The chips are a bitmap of 32-bit words from offset 6; chip 37 is bit 5 of the word at
        // offset 10. The 66 bytes checked above leave room for 480 bits, which UWYC_MEL_CHIPS must
        // not exceed.
        if ((get32(p + 6 + (chip / 32) * 4) >> (chip % 32)) & 1) {
          XMLElement *part = doc->NewElement("part");
          set_i(part, "chip", chip);
          a->InsertEndChild(part);
        }
      }
      break;
    // An action of another subtype is still added, as an element without attributes.
    default: break;
  }
  ev->InsertEndChild(a);
  return true;
}

// Context goes onto the event as attributes, so a second entity of the same subtype replaces the
// first one's value. Other subtypes are accepted without a trace.
bool add_context(XMLElement *ev, uint32_t tag, const uint8_t *p, uint32_t size) {
  const uint32_t subtype = tag & 0xFF;
  const char *name = subtype == 1 ? "erase_count" : subtype == 2 ? "written_bytes" : subtype == 3 ? "timestamp" : nullptr;
  if (name) {
    if (too_short(tag, size, 12)) return false;
    set_u64(ev, name, get64(p + 4));
  } else if (subtype == 4) {
    ev->SetAttribute("injected", "true");
  }
  return true;
}

}  // namespace

XMLElement *uwyc_mel_new_root(XMLDocument *doc, const char *name, uint32_t version) {
  XMLElement *root = doc->RootElement();
  // A document that already has a root gets the new element as a child, without the declaration
  // and version attributes, so one document can hold several.
  if (root) {
    XMLElement *e = doc->NewElement(name);
    root->InsertEndChild(e);
    return e;
  }
  doc->InsertEndChild(doc->NewDeclaration("xml version=\"1.0\""));
  XMLElement *e = doc->NewElement(name);
  doc->InsertEndChild(e);
  e->SetAttribute("version", int32_t(version));
  // The version is packed one byte per part from the top: 0x01020300 gives major 1, minor 2 and
  // micro 3.
  e->SetAttribute("major", int32_t((version >> 24) & 0xFF));
  e->SetAttribute("minor", int32_t((version >> 16) & 0xFF));
  e->SetAttribute("micro", int32_t((version >> 8) & 0xFF));
  return e;
}

int uwyc_mel_parse_log(XMLDocument *doc, const uint8_t *log, size_t received) {
  if (!doc || !log || received < UWYC_MEL_HEADER_SIZE) {
    fprintf(stderr, "Event log export of %zu bytes is shorter than its header in %s.\n", received,
            "uwyc_mel_parse_log");
    return -1;
  }
  const uint32_t total = get32(log);
  // The claimed size bounds the whole walk, so it may not exceed what was received; bytes beyond
  // it are ignored.
  if (total < UWYC_MEL_HEADER_SIZE || total > received) {
    fprintf(stderr, "Event log export claims %u bytes but %zu were received in %s.\n", total, received,
            "uwyc_mel_parse_log");
    return -1;
  }
  XMLElement *root = uwyc_mel_new_root(doc, "media_event_log", get32(log + 20));
  // Replaces the signed value set for a fresh document, and supplies the version when the element
  // was added under an existing root.
  set_u(root, "version", get32(log + 20));
  root->SetAttribute("serial", fixed_text(log + 28, UWYC_MEL_HEADER_SIZE - 28 - 8).c_str());
  set_u(root, "pads", get32(log + 4));
  set_u(root, "planes", get32(log + 8));
  set_u(root, "banks", get32(log + 12));
  set_u(root, "blocks", get32(log + 16));
  set_u(root, "program-time", get32(log + 24));

  XMLElement *current = nullptr;
  for (uint32_t off = UWYC_MEL_HEADER_SIZE; off < total;) {
    if (total - off < 4) {
      fprintf(stderr, "Truncated entity at offset %u in %s.\n", off, "uwyc_mel_parse_log");
      return -1;
    }
    const uint8_t *p = log + off;
    const uint32_t tag = get16(p);
    const uint32_t size = get16(p + 2);
    // A zero size would leave the offset where it is and the loop would not end.
    if (size == 0) {
      fprintf(stderr, "Invalid entity tag 0x%x size of 0 bytes in %s.\n", tag, "uwyc_mel_parse_log");
      return -1;
    }
    // The size includes the four bytes of tag and size. Keeping it within the rest of the log
    // means off can reach total but not pass it.
    if (size < 4 || size > total - off) {
      fprintf(stderr, "Invalid entity tag 0x%x size of %u bytes at offset %u in %s.\n", tag, size, off,
              "uwyc_mel_parse_log");
      return -1;
    }
    switch (tag >> 8) {
      case 0: {
        XMLElement *ev = doc->NewElement("event");
        current = ev;
        root->InsertEndChild(ev);
        if (!add_event(doc, ev, tag, p, size)) return -1;
        break;
      }
      case 1:
        if (!current) {
          fprintf(stderr, "No containing event in %s.\n", "parse_action");
          return -1;
        }
        if (!add_action(doc, current, tag, p, size)) return -1;
        break;
      case 2:
        if (!current) {
          fprintf(stderr, "No containing event in %s.\n", "parse_info");
          return -1;
        }
        if (!add_context(current, tag, p, size)) return -1;
        break;
      // Entities of this class are skipped by their size.
      case 3: break;
      default:
        fprintf(stderr, "Unknown entity tag 0x%x in %s.\n", tag, "uwyc_mel_parse_log");
        return -1;
    }
    off += size;
  }
  return 0;
}

namespace {

// TinyXML2's printer indents by four spaces; compact mode writes one line.
class printer : public tinyxml2::XMLPrinter {
 public:
  explicit printer(bool compact) : tinyxml2::XMLPrinter(nullptr, compact) {}
};

}  // namespace

std::string uwyc_mel_print(const XMLDocument &doc, bool pretty) {
  printer p(!pretty);
  doc.Print(&p);
  // CStrSize counts the terminating zero, which must not end up in the string.
  return std::string(p.CStr(), p.CStrSize() > 0 ? size_t(p.CStrSize() - 1) : 0);
}
