/*
 * Packs a device's usage history, erase counts and event log into one compressed image, and puts
 * such an image back into a device. Building opens the device, collects the three parts, edits the
 * log's XML and compresses; restoring unpacks and then writes history, erase counts and log in
 * that order. A merged build joins two devices by interleaving their chips in groups of four, and
 * a split restore takes one half out with the inverse numbering. Two further functions move image
 * bytes to and from NOR through a register port.
 */
#include "lib/rux/mel/mel_snapshot.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include <tinyxml2.h>

#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/update/nor_programmer.h"
#include "lib/rux/mel/mel_api.h"
#include "lib/rux/mel/mel_document.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace rux {

namespace {

// The first means that the compressed payload is larger than the image, the second that an image
// could not be unpacked or the driver refused the history.
constexpr uint32_t kErrTooWorn = 93, kErrChangeFailed = 95;
// Byte offsets of four 64-bit counters in the history, added in a merge and halved in a split.
// None is a multiple of 8, so they are reached through memcpy.
constexpr uint32_t kCounterOffsets[4] = {28, 36, 44, 52};
// Offsets of two 32-bit words that must be equal in both histories before a merge is accepted.
constexpr uint32_t kGuardA = 0, kGuardB = 16024;
// Marks an LEB that is bad or whose count could not be read. As the largest 32-bit value it also
// wins the std::max of a merged build.
constexpr uint32_t kBadCount = 0xFFFFFFFFu;

uint64_t get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

std::string print_compact(const XMLDocument &doc) { return uwyc_mel_print(doc, false); }

// Every "media_event_log" element of the document: the root, and children
// of that name under it.
std::vector<XMLElement *> logs_of(XMLDocument &doc) {
  // The pointers belong to doc and stay usable while only events or their children are deleted.
  // The result is empty when the root is missing or has another name.
  std::vector<XMLElement *> out;
  XMLElement *root = doc.RootElement();
  if (!root || strcmp(root->Name(), "media_event_log") != 0) return out;
  out.push_back(root);
  for (XMLElement *c = root->FirstChildElement("media_event_log"); c; c = c->NextSiblingElement("media_event_log"))
    out.push_back(c);
  return out;
}

void remove_children(XMLElement *e, const char *name) {
  while (XMLElement *c = e->FirstChildElement(name)) e->DeleteChild(c);
}

bool is_chip_child(const XMLElement *c) {
  return strcmp(c->Name(), "failure") == 0 || strcmp(c->Name(), "correction") == 0;
}

// Renumbers the chips of one event for the doubled channel; false when a
// chip is missing or falls outside the channel.
bool renumber_for_merge(XMLElement *ev, int offset) {
  // On false some chips may already carry new numbers, so the caller has to throw the document
  // away.
  for (XMLElement *c = ev->FirstChildElement(); c; c = c->NextSiblingElement()) {
    if (!is_chip_child(c)) continue;
    int chip;
    if (c->QueryIntAttribute("chip", &chip) != tinyxml2::XML_SUCCESS || chip < 0) return false;
    // Spreads groups of four so that the two devices alternate: chip 5 becomes 9 with offset 0 and
    // 13 with offset 4. Chip 239 becomes 475 or 479, and chip 240 is refused because it would
    // reach 480.
    int merged = (chip % 4) + (chip / 4) * 8 + offset;
    if (merged >= int(UWYC_MEL_CHIPS)) return false;
    c->SetAttribute("chip", merged);
  }
  return true;
}

// Closes the device on every return path of its user, provided open was set after a successful
// rux_open. The handle itself is not destroyed.
struct device_ref {
  rux_handle_t h = nullptr;
  bool open = false;
  ~device_ref() {
    if (open) rux_close(h, nullptr);
  }
};

int fd_of(rux_handle_t device) {
  int fd = -1;
  rux_hvl_get_fd(device, &fd, nullptr);
  return fd;
}

qor_error_code_t fetch_history(rux_handle_t device, std::vector<uint8_t> *out, qor_error_t *err) {
  auto rec = std::make_unique<norwyn_ioctl_active_history_t>();
  memset(rec.get(), 0, sizeof *rec);
  if (uwyc_get_active_history(fd_of(device), rec.get()) != 0)
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The usage history could not be read.");
  out->assign(rec->data, rec->data + sizeof rec->data);
  return 0;
}

// Fails only when the total is unreadable or too large. An LEB that cannot be selected or read
// keeps kBadCount, so it does not stop the snapshot. The loop moves the device's selected LEB and
// does not put it back.
qor_error_code_t fetch_erase_counts(rux_handle_t device, std::vector<uint32_t> *out, qor_error_t *err) {
  qor_error_t e;
  qor_error_clear(&e);
  const uint32_t n = rux_hvl_get_total_leb_count(device, &e);
  if (e.code || e.domain || n > kMelSnapshotMaxLebs)
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The LEB count could not be read or is too large.");
  out->assign(n, kBadCount);
  for (uint32_t j = 0; j < n; ++j) {
    if (rux_hvl_set_selected_leb(device, j, nullptr) != 0) continue;
    qor_error_clear(&e);
    uint32_t count = rux_hvl_get_selected_leb_erase_count(device, &e);
    if (e.code || e.domain) continue;
    uint8_t bad = rux_hvl_get_selected_leb_bad(device, &e);
    if (e.code || e.domain || bad) continue;
    (*out)[j] = count;
  }
  return 0;
}

// The device's log as pretty XML through an event log object; false on
// any failure.
bool render_log(rux_handle_t device, std::string *text) {
  rux_handle_t mel = nullptr;
  if (rux_hvl_mel_create(&mel, nullptr) != 0) return false;
  const char *t = nullptr;
  bool ok = rux_hvl_mel_set_pretty_print(mel, 1, nullptr) == 0 && rux_hvl_mel_read(mel, device, nullptr) == 0 &&
            rux_hvl_mel_render(mel, &t, nullptr) == 0 && t;
  // t points into the event log object, so the copy must come before rux_destroy.
  if (ok) *text = t;
  rux_destroy(&mel, nullptr);
  return ok;
}

// The new object keeps its default flags: the write compares the text with the card first, and
// after the replay it releases the hold on the map's persisting.
qor_error_code_t write_log(rux_handle_t device, const std::string &text, qor_error_t *err) {
  rux_handle_t mel = nullptr;
  qor_error_code_t r = rux_hvl_mel_create(&mel, err);
  if (r) return r;
  r = rux_hvl_mel_set_text(mel, text.c_str(), err);
  if (!r) r = rux_hvl_mel_write(mel, device, err);
  rux_destroy(&mel, nullptr);
  return r;
}

// A nonzero state is refused like an unreadable one. state_error only picks the report: the
// invalid state code gives that plain error, another value gives the related device error with the
// device's path.
qor_error_code_t open_checked(rux_handle_t device, device_ref *ref, uint32_t state_error, qor_error_t *err) {
  ref->h = device;
  if (rux_open(device, nullptr) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, err);
  // Set before the state check, so that a device refused below is still closed by ref.
  ref->open = true;
  qor_error_t e;
  qor_error_clear(&e);
  uint64_t state = rux_hvl_get_hvl_state(device, &e);
  if (e.code || e.domain || state != 0) {
    if (state_error == QOR_ERR_INVALID_DEVICE_STATE) return qor_error_set(QOR_ERR_INVALID_DEVICE_STATE, 0, err);
    const char *where = rux_storage_get_device_path(device, nullptr);
    return qor_error_format(QOR_ERR_RELATED_DEVICE_STATE, 0, err, where ? where : "");
  }
  return 0;
}

}  // namespace

// Lays out the history, a 32-bit LEB count, the counts and the text. With 1000 LEBs the counts
// start 4 bytes past the history and the text 4004 bytes past it. image is written only on
// success.
uint32_t mel_snapshot_pack(const mel_snapshot_payload &p, uint8_t *image) {
  const size_t n = p.erase_counts.size();
  // The extra byte, zero from the start, is the text's terminator, which mel_snapshot_unpack
  // searches for. A history shorter than its slot is padded with zeros.
  std::vector<uint8_t> payload(kMelSnapshotHistorySize + 4 + 4 * n + p.log.size() + 1, 0);
  memcpy(payload.data(), p.history.data(), std::min<size_t>(p.history.size(), kMelSnapshotHistorySize));
  const uint32_t n32 = uint32_t(n);
  memcpy(payload.data() + kMelSnapshotHistorySize, &n32, 4);
  if (n) memcpy(payload.data() + kMelSnapshotHistorySize + 4, p.erase_counts.data(), 4 * n);
  memcpy(payload.data() + kMelSnapshotHistorySize + 4 + 4 * n, p.log.data(), p.log.size());
  // compressBound leaves room for any result, so an oversized one is found by the length test
  // below and not as a zlib error. The minimum of a full image lets the final copy read that many
  // bytes.
  std::vector<uint8_t> out(std::max<size_t>(compressBound(uLong(payload.size())), kMelSnapshotImageSize), 0);
  uLongf out_len = uLongf(out.size());
  if (compress2(out.data(), &out_len, payload.data(), uLong(payload.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return QOR_ERR_INTERNAL_FAILURE;
  if (out_len > kMelSnapshotImageSize) return kErrTooWorn;
  memcpy(image, out.data(), kMelSnapshotImageSize);  // the stream, then zeros
  return 0;
}

// Fills p only after all checks have passed, so a bad image leaves it unchanged.
uint32_t mel_snapshot_unpack(const uint8_t *image, mel_snapshot_payload *p) {
  std::vector<uint8_t> out(kMelSnapshotMaxPayload);
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return kErrChangeFailed;
  z.next_in = const_cast<uint8_t *>(image);
  // The whole image is offered although the stream may end earlier; inflate stops at the stream's
  // own end and leaves the zeros after it unread.
  z.avail_in = kMelSnapshotImageSize;
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int r = inflate(&z, Z_FINISH);
  const size_t got = z.total_out;
  inflateEnd(&z);
  if (r != Z_STREAM_END) return kErrChangeFailed;  // corrupt, or more than fits
  // Everything read below lies inside what was inflated.
  if (got < kMelSnapshotHistorySize + 4) return kErrChangeFailed;
  const uint32_t n = get32(out.data() + kMelSnapshotHistorySize);
  // Computed in size_t, so that a large n does not wrap in 32 bits before the test below. A
  // text_at equal to got is refused as well, since the text needs at least its terminator.
  const size_t text_at = kMelSnapshotHistorySize + 4 + 4 * size_t(n);
  if (n > kMelSnapshotMaxLebs || text_at >= got) return kErrChangeFailed;
  const uint8_t *text = out.data() + text_at;
  // The search covers only the inflated bytes; the buffer is zero beyond them, and those zeros
  // must not pass for a missing terminator.
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(text, 0, got - text_at));
  if (!nul) return kErrChangeFailed;
  p->history.assign(out.data(), out.data() + kMelSnapshotHistorySize);
  p->erase_counts.resize(n);
  if (n) memcpy(p->erase_counts.data(), out.data() + kMelSnapshotHistorySize + 4, 4 * size_t(n));
  p->log.assign(reinterpret_cast<const char *>(text), size_t(nul - text));
  return 0;
}

// Covers the root log and logs directly under it, and changes *out only on success. A document
// with another root comes back reprinted but otherwise unchanged.
bool mel_snapshot_strip_actions(const std::string &in, std::string *out) {
  XMLDocument doc;
  if (doc.Parse(in.c_str()) != tinyxml2::XML_SUCCESS) return false;
  for (XMLElement *log : logs_of(doc))
    for (XMLElement *ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event"))
      remove_children(ev, "action");
  *out = print_compact(doc);
  return true;
}

// Builds the result inside a, so root attributes such as the serial come from the first log. The
// second log's events are appended after the first's, without sorting by time.
bool mel_snapshot_merge_logs(const std::string &first, const std::string &second, std::string *out) {
  XMLDocument a, b;
  if (a.Parse(first.c_str()) != tinyxml2::XML_SUCCESS || b.Parse(second.c_str()) != tinyxml2::XML_SUCCESS)
    return false;
  std::vector<XMLElement *> la = logs_of(a), lb = logs_of(b);
  if (la.empty()) return false;
  for (XMLElement *log : la) {
    unsigned pads = 0;
    // The merged channel has twice the pads; a log without the attribute stays without it.
    if (log->QueryUnsignedAttribute("pads", &pads) == tinyxml2::XML_SUCCESS) log->SetAttribute("pads", pads * 2);
    for (XMLElement *ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event")) {
      if (!renumber_for_merge(ev, 0)) return false;
      remove_children(ev, "action");
    }
  }
  for (XMLElement *log : lb)
    for (XMLElement *ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event")) {
      // tinyxml2 links only nodes created by the same document, so the event is cloned into a
      // before it is changed, and b keeps its own as it was.
      XMLElement *copy = ev->DeepClone(&a)->ToElement();
      if (!renumber_for_merge(copy, 4)) {
        a.DeleteNode(copy);
        return false;
      }
      remove_children(copy, "action");
      la[0]->InsertEndChild(copy);
    }
  *out = print_compact(a);
  return true;
}

// Reduces a log to one half of a doubled channel, part 0 or part 1, undoing the chip numbering of
// mel_snapshot_merge_logs.
bool mel_snapshot_split_log(const std::string &in, int part, std::string *out) {
  XMLDocument doc;
  if (doc.Parse(in.c_str()) != tinyxml2::XML_SUCCESS) return false;
  for (XMLElement *log : logs_of(doc)) {
    // Part 1 gets "P1" after its serial while part 0 keeps the serial as stored. The write that
    // follows in a restore compares it with the card's.
    if (part != 0) {
      char serial[256];
      snprintf(serial, sizeof serial, "%sP%d", log->Attribute("serial") ? log->Attribute("serial") : "", part);
      log->SetAttribute("serial", serial);
    }
    unsigned pads = 0;
    if (log->QueryUnsignedAttribute("pads", &pads) == tinyxml2::XML_SUCCESS) log->SetAttribute("pads", pads / 2);
    for (XMLElement *ev = log->FirstChildElement("event"); ev;) {
      // Both loops fetch the next sibling before a deletion, because DeleteChild frees the node
      // they stand on.
      XMLElement *next = ev->NextSiblingElement("event");
      bool kept = false;
      for (XMLElement *c = ev->FirstChildElement(); c;) {
        XMLElement *nc = c->NextSiblingElement();
        int chip = -1;
        if (is_chip_child(c)) {
          // Even groups of four belong to part 0 and odd groups to part 1. Chip 13 is in group 3,
          // so part 1 keeps it as 1 + 1 * 4 = 5 and part 0 drops it. An element without a readable
          // chip is dropped from both.
          if (c->QueryIntAttribute("chip", &chip) == tinyxml2::XML_SUCCESS && chip >= 0 && (chip / 4) % 2 == part) {
            c->SetAttribute("chip", (chip % 4) + (chip / 8) * 4);
            kept = true;
          } else {
            ev->DeleteChild(c);
          }
        } else if (strcmp(c->Name(), "action") == 0) {
          ev->DeleteChild(c);
        }
        c = nc;
      }
      // Events left with no chip of this part are removed, and so are those that had no chip
      // elements at all.
      if (!kept) log->DeleteChild(ev);
      ev = next;
    }
  }
  *out = print_compact(doc);
  return true;
}

// Refuses histories of the wrong size or with different guard words. out must not be a or b, since
// it is assigned before both are read again for the sums.
bool mel_snapshot_merge_history(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b,
                                std::vector<uint8_t> *out) {
  if (a.size() != kMelSnapshotHistorySize || b.size() != kMelSnapshotHistorySize) return false;
  if (get32(a.data() + kGuardA) != get32(b.data() + kGuardA) || get32(a.data() + kGuardB) != get32(b.data() + kGuardB))
    return false;
  *out = get64(b.data() + 28) > get64(a.data() + 28) ? b : a;
  // The base copied above is the history with the larger counter at offset 28, or a on a tie.
  // Counters of 100 and 150 there choose b and then store 250.
  for (uint32_t off : kCounterOffsets) put64(out->data() + off, get64(a.data() + off) + get64(b.data() + off));
  return true;
}

// Works without knowing the part, so both halves of a split get the same history. The division
// rounds down, 251 becoming 125, and a buffer that is too short is left alone.
void mel_snapshot_split_history(std::vector<uint8_t> *h) {
  if (h->size() < kMelSnapshotHistorySize) return;
  for (uint32_t off : kCounterOffsets) put64(h->data() + off, get64(h->data() + off) / 2);
}

// image is written last, by mel_snapshot_pack, so an error leaves it untouched. ref closes the
// device on each return.
qor_error_code_t mel_snapshot_build(rux_handle_t device, uint8_t *image, qor_error_t *err) {
  qor_error_clear(err);
  device_ref ref;
  qor_error_code_t r = open_checked(device, &ref, QOR_ERR_INVALID_DEVICE_STATE, err);
  if (r) return r;
  mel_snapshot_payload p;
  if ((r = fetch_history(device, &p.history, err)) != 0) return r;
  if ((r = fetch_erase_counts(device, &p.erase_counts, err)) != 0) return r;
  std::string text;
  if (!render_log(device, &text) || !mel_snapshot_strip_actions(text, &p.log))
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The event log could not be read.");
  uint32_t code = mel_snapshot_pack(p, image);
  // Only the compression failure carries a message; a payload too large for the image is passed on
  // as its bare code.
  if (code == QOR_ERR_INTERNAL_FAILURE) return qor_error_format(code, 0, err, "The snapshot could not be compressed.");
  return code ? qor_error_set(code, 0, err) : 0;
}

qor_error_code_t mel_snapshot_build_merged(rux_handle_t first, rux_handle_t second, uint8_t *image,
                                           qor_error_t *err) {
  qor_error_clear(err);
  device_ref ra, rb;
  qor_error_code_t r = open_checked(first, &ra, QOR_ERR_INVALID_DEVICE_STATE, err);
  if (r) return r;
  // A wrong state on the second device is reported with its path, so the caller can tell which of
  // the two is meant.
  r = open_checked(second, &rb, 96, err);
  if (r) return r;
  mel_snapshot_payload a, b, m;
  if ((r = fetch_history(first, &a.history, err)) || (r = fetch_history(second, &b.history, err)) ||
      (r = fetch_erase_counts(first, &a.erase_counts, err)) || (r = fetch_erase_counts(second, &b.erase_counts, err)))
    return r;
  std::string ta, tb;
  if (!render_log(first, &ta) || !render_log(second, &tb))
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The event log could not be read.");
  if (!mel_snapshot_merge_history(a.history, b.history, &m.history))
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The usage histories do not belong together.");
  if (a.erase_counts.size() != b.erase_counts.size())
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The devices have different LEB counts.");
  m.erase_counts.resize(a.erase_counts.size());
  // Takes the higher wear of the pair, so 120 and 150 give 150. An LEB marked kBadCount on either
  // device stays marked.
  for (size_t i = 0; i < m.erase_counts.size(); ++i) m.erase_counts[i] = std::max(a.erase_counts[i], b.erase_counts[i]);
  if (!mel_snapshot_merge_logs(ta, tb, &m.log))
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The event logs cannot be merged onto one channel.");
  uint32_t code = mel_snapshot_pack(m, image);
  if (code == QOR_ERR_INTERNAL_FAILURE) return qor_error_format(code, 0, err, "The snapshot could not be compressed.");
  return code ? qor_error_set(code, 0, err) : 0;
}

// Unpacks and splits before the device is opened, so an unreadable image changes nothing. From the
// history on, a later failure does not undo the writes before it.
qor_error_code_t mel_snapshot_restore(rux_handle_t device, const uint8_t *image, bool split, int part,
                                      qor_error_t *err) {
  qor_error_clear(err);
  mel_snapshot_payload p;
  if (mel_snapshot_unpack(image, &p) != 0) return qor_error_set(kErrChangeFailed, 0, err);
  std::string text = p.log;
  // The text is checked before anything is written into the driver.
  if (split && !mel_snapshot_split_log(p.log, part, &text))
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The stored event log is not readable.");
  device_ref ref;
  ref.h = device;
  if (rux_open(device, nullptr) != 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, err);
  ref.open = true;
  if (split) mel_snapshot_split_history(&p.history);
  auto rec = std::make_unique<norwyn_ioctl_active_history_t>();
  // Copies sizeof rec->data bytes, so the history must be at least that long. Other fields of the
  // record are zero from make_unique.
  memcpy(rec->data, p.history.data(), sizeof rec->data);
  if (uwyc_set_active_history(fd_of(device), rec.get()) != 0) return qor_error_set(kErrChangeFailed, 0, err);
  qor_error_t e;
  qor_error_clear(&e);
  const uint32_t n = rux_hvl_get_total_leb_count(device, &e);
  if (e.code || e.domain || n != p.erase_counts.size())
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The device's LEB count differs from the snapshot's.");
  for (uint32_t k = 0; k < n; ++k) {
    // Marked LEBs are skipped, so no count is sent to the driver for them.
    if (p.erase_counts[k] == kBadCount) continue;
    norwyn_ioctl_erase_count_range_t range;
    memset(&range, 0, sizeof range);
    range.first = uint16_t(k);
    range.last = uint16_t(k);
    range.erase_count = p.erase_counts[k];
    if (uwyc_set_erase_counts(fd_of(device), &range) != 0)
      return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "An erase count could not be restored.");
  }
  return write_log(device, text, err);
}

// Returns 1 without asking the driver when there is no usable descriptor, otherwise the driver
// call's own result.
int mel_snapshot_mark_mid(rux_handle_t device, bool flag, uint16_t value) {
  int fd = -1;
  if (rux_hvl_get_fd(device, &fd, nullptr) != 0 || fd < 0) return 1;
  auto req = std::make_unique<norwyn_ioctl_mid_request_t>();
  memset(req.get(), 0, sizeof *req);
  req->operation = flag ? 2 : 1;
  req->argument = value;
  return uwyc_mid_query(fd, req.get());
}

// offset counts from the start of the image, and kMelSnapshotNorBase is added to reach its place
// in the flash.
int mel_snapshot_write_nor(reg_port &port, const uint8_t *data, uint32_t size, uint32_t offset) {
  // Added in 64 bits: an offset of 4294967295 with size 2 would wrap to 1 in 32 bits and pass the
  // test.
  if (uint64_t(offset) + size > kMelSnapshotImageSize) return 22;
  nor_access_enable(port);
  int r = nor_program_image(port, data, size, kMelSnapshotNorBase + offset, nullptr);
  // Access is switched off again whether or not the programming worked, and only then is its
  // result returned.
  nor_access_disable(port);
  return r;
}

int mel_snapshot_read_nor(reg_port &port, uint8_t *data, uint32_t size, uint32_t offset) {
  if (uint64_t(offset) + size > kMelSnapshotImageSize) return 22;
  // An odd size is rounded up to whole words: 5 bytes need 3 words, and the copy below takes only
  // 5 of those 6 bytes, so data needs no spare room.
  std::vector<uint16_t> words((size + 1) / 2);
  nor_access_enable(port);
  nor_read(port, kMelSnapshotNorBase + offset, size, words.data());
  nor_access_disable(port);
  memcpy(data, words.data(), size);
  return 0;
}

}  // namespace rux
