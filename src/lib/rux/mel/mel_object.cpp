/*
 * Holds one event log in two forms, the driver's binary export and its XML text, behind C
 * functions that look the object up from its handle and forward the call. read fetches an export,
 * render converts it and caches the text, and set_text puts a caller's text into that same cache.
 * write works from the cached text alone, so a log just read has to be rendered before it can be
 * written. read and set_text both drop whatever was held before.
 */
#include "lib/rux/mel/mel_object.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "lib/qor/uwyc_ioctl.h"
#include "lib/rux/mel/mel_api.h"
#include "lib/rux/mel/mel_document.h"
#include "lib/rux/mel/mel_playback.h"

namespace rux {

hvl_mel_handle::~hvl_mel_handle() { free_all(); }

// Resets both forms, so a text pointer handed out by render is dead after the next read, set_text
// or destruction. Clearing log_ and log_size_ together keeps a later render from pairing an old
// size with a freed export.
void hvl_mel_handle::free_all() {
  text_.reset();
  text_valid_ = false;
  if (log_) uwyc_mel_free_log(log_);
  log_ = nullptr;
  log_size_ = 0;
}

// Stores any nonzero value as 1, so 7 reads back as 1. A change to pretty_print does not touch
// text that is already cached.
qor_error_code_t hvl_mel_handle::set_u8(uint32_t attr, uint8_t v, qor_error_t *err) {
  const uint8_t flag = v ? 1 : 0;
  switch (attr) {
    case attr::ignore_incompatibility: ignore_incompatibility_ = flag; return 0;
    case attr::persist_to_device: persist_to_device_ = flag; return 0;
    case attr::pretty_print: pretty_print_ = flag; return 0;
    default: return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, attr, type_name());
  }
}

// The three flags live in memory and load_group does nothing, so group 1 needs no loading. group
// may be null when the caller wants only the check.
qor_error_code_t hvl_mel_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  if (attr == attr::ignore_incompatibility || attr == attr::persist_to_device || attr == attr::pretty_print) {
    if (group) *group = 1;
    return 0;
  }
  return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
}

// Keeps a private copy, terminator included, so the caller may free its text on return. The XML is
// not parsed here; a malformed text shows up only in write.
void hvl_mel_handle::set_text(const char *text) {
  free_all();
  if (text) {
    size_t n = strlen(text);
    text_.reset(new char[n + 1]);
    memcpy(text_.get(), text, n + 1);
  }
  // Null text counts as valid too: render then succeeds with a null pointer, and write clears the
  // driver's log without replaying anything.
  text_valid_ = true;
}

// The old contents go first, so the object is empty when the device cannot be opened or the log
// cannot be fetched.
qor_error_code_t hvl_mel_handle::read(hvl_handle *device, qor_error_t *err) {
  free_all();
  qor_error_code_t r = device->open(err);
  if (r) return r;
  int fd = -1;
  device->get_fd(&fd);
  uint32_t received = 0;
  log_ = uwyc_mel_get_log_sized(fd, &received);
  // close may change errno, so the fetch's value is saved here and put back before the error is
  // translated.
  int e = errno;
  device->close(nullptr);
  if (!log_) {
    errno = e;
    return ioctl_result_to_error(0, err);
  }
  log_size_ = received;
  return 0;
}

// Hands out a pointer into the object's own buffer, which the caller must not free. A second call
// returns the same buffer without converting again.
qor_error_code_t hvl_mel_handle::render(const char **out, qor_error_t *err) {
  if (out) *out = nullptr;
  if (text_valid_) {
    if (out) *out = text_.get();
    return 0;
  }
  // Neither text nor export is held, as on a new object or after a failed read.
  if (!log_) return qor_error_set_code(QOR_ERR_INVALID_INPUT, 0, err);
  tinyxml2::XMLDocument doc;
  // A conversion that failed part-way is never printed.
  if (uwyc_mel_parse_log(&doc, static_cast<const uint8_t *>(log_), log_size_) != 0)
    return qor_error_format(QOR_ERR_INTERNAL_FAILURE, 0, err, "The event log export is malformed.");
  std::string text = uwyc_mel_print(doc, pretty_print_ != 0);
  text_.reset(new (std::nothrow) char[text.size() + 1]);
  if (!text_) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  memcpy(text_.get(), text.c_str(), text.size() + 1);
  text_valid_ = true;
  if (out) *out = text_.get();
  return 0;
}

// Works in a fixed order under the channel lock: parse, compatibility, plan, clear, replay,
// release. The later steps run only while r is still 0, so the first error is the one returned.
qor_error_code_t hvl_mel_handle::write(hvl_handle *device, qor_error_t *err) {
  if (!text_valid_) return qor_error_set_code(QOR_ERR_INVALID_INPUT, 0, err);
  qor_error_code_t r = device->lock_channel(err);
  if (r) return r;
  int fd = -1;
  device->get_fd(&fd);
  tinyxml2::XMLDocument doc;
  std::vector<uwyc_mel_request> plan;
  r = 0;
  if (text_) {
    const tinyxml2::XMLElement *log = nullptr;
    if (doc.Parse(text_.get()) != tinyxml2::XML_SUCCESS) {
      r = qor_error_set_code(QOR_ERR_INVALID_INPUT, 0, err);
    } else {
      // log is null when the root has another name. The compatibility check refuses that, and so
      // does the planning when the check is skipped.
      log = uwyc_mel_find_log("media_event_log", doc);
      if (!ignore_incompatibility_ && uwyc_mel_compatability_check(fd, log) != 0)
        r = qor_error_set(QOR_ERR_MEL_INCOMPATIBLE, 0, err);
      else if (uwyc_mel_plan_events(log, &plan) != 0)
        r = qor_error_set_code(QOR_ERR_INVALID_INPUT, 0, err);
    }
  }
  // Only a text whose every event was checked and built reaches the
  // driver; a failed clear (or hold of the map's persisting, which
  // uwyc_mel_clear takes after it) stops before anything is replayed on top
  // of the old log.
  if (r == 0 && uwyc_mel_clear(fd) != 0)
    r = qor_error_set(QOR_ERR_EB_MAP_TRANSFER_FAILED, 0, err);
  if (r == 0 && text_ && uwyc_mel_send_plan(fd, plan) != 0)
    r = qor_error_set(QOR_ERR_EB_MAP_TRANSFER_FAILED, 0, err);
  // Reached only after a complete replay, so a failed replay leaves the map's persisting held. It
  // also stays held when persist_to_device is off.
  if (r == 0 && persist_to_device_ && uwyc_lebmap_hold(fd, 0) != 0)
    r = qor_error_set(QOR_ERR_EB_MAP_TRANSFER_FAILED, 0, err);
  // Every path after a successful lock ends here; r is kept and the unlock's own error is dropped.
  device->unlock_channel(nullptr);
  return r;
}

hvl_mel_handle *as_hvl_mel_handle(handle_base *object) {
  return object ? dynamic_cast<hvl_mel_handle *>(object) : nullptr;
}

}  // namespace rux

namespace {

// Null when the handle is not an event log object, which the callers turn into an invalid handle
// error.
rux::hvl_mel_handle *mel_of(rux_handle_t h) { return rux::as_hvl_mel_handle(rux::handle_cast(h)); }

qor_error_code_t set_flag(rux_handle_t h, uint32_t attr, uint8_t v, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_mel_handle *m = mel_of(h);
  if (!m) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return m->set_u8(attr, v, err);
}

}  // namespace

extern "C" {

// When the allocation fails *out is set to null, so the caller does not keep an old handle value.
qor_error_code_t rux_hvl_mel_create(rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (!out) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  auto *m = new (std::nothrow) rux::hvl_mel_handle;
  *out = m ? rux::to_handle(m) : nullptr;
  return m ? 0 : qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
}

qor_error_code_t rux_hvl_mel_set_pretty_print(rux_handle_t mel, uint8_t value, qor_error_t *err) {
  return set_flag(mel, rux::attr::pretty_print, value, err);
}
qor_error_code_t rux_hvl_mel_set_persist_to_device(rux_handle_t mel, uint8_t value, qor_error_t *err) {
  return set_flag(mel, rux::attr::persist_to_device, value, err);
}
qor_error_code_t rux_hvl_mel_set_ignore_incompatibility(rux_handle_t mel, uint8_t value, qor_error_t *err) {
  return set_flag(mel, rux::attr::ignore_incompatibility, value, err);
}

qor_error_code_t rux_hvl_mel_set_text(rux_handle_t mel, const char *text, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_mel_handle *m = mel_of(mel);
  if (!m) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  m->set_text(text);
  return 0;
}

// Both handles are checked before read runs, so a wrong device handle does not cost the object its
// current text or export.
qor_error_code_t rux_hvl_mel_read(rux_handle_t mel, rux_handle_t device, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_mel_handle *m = mel_of(mel);
  rux::hvl_handle *d = rux::as_hvl_handle(rux::handle_cast(device));
  if (!m || !d) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return m->read(d, err);
}

qor_error_code_t rux_hvl_mel_render(rux_handle_t mel, const char **text, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_mel_handle *m = mel_of(mel);
  if (!m) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return m->render(text, err);
}

qor_error_code_t rux_hvl_mel_write(rux_handle_t mel, rux_handle_t device, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_mel_handle *m = mel_of(mel);
  rux::hvl_handle *d = rux::as_hvl_handle(rux::handle_cast(device));
  if (!m || !d) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return m->write(d, err);
}

}  // extern "C"
