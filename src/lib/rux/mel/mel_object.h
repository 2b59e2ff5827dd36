// The media event log object (kind 16, "hvl_mel"): fetches one card's
// event log, renders it as XML text, takes a saved text, and writes a text
// back into a card's driver.
//
// Contract:
//  - render never shows a partial document: an export that does not convert
//    completely is error 11, not text;
//  - write checks the text's compatibility with the card (unless
//    ignore_incompatibility), then checks every event and builds every
//    request before it touches the driver; only then does it clear the
//    driver's log (a failed clear stops the write, error 64), hold the map's
//    persisting, replay, and (with persist_to_device) release the hold. An
//    invalid text leaves the driver's log as it was.
// The object owns its text and its fetched export; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/rux_hvl.h"

namespace rux {

class hvl_mel_handle : public handle_base {
 public:
  hvl_mel_handle() = default;
  ~hvl_mel_handle() override;

  rux_object_kind_t kind_id() const override { return RUX_KIND_HVL_MEL; }
  const char *type_name() const override { return "hvl_mel"; }
  qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t, qor_error_t *) override { return 0; }
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  void set_text(const char *text);
  qor_error_code_t read(hvl_handle *device, qor_error_t *err);
  qor_error_code_t render(const char **out, qor_error_t *err);
  qor_error_code_t write(hvl_handle *device, qor_error_t *err);

  // Test access to the object's state.
  bool has_log() const { return log_ != nullptr; }
  uint8_t pretty_print() const { return pretty_print_; }
  uint8_t persist_to_device() const { return persist_to_device_; }
  uint8_t ignore_incompatibility() const { return ignore_incompatibility_; }

 private:
  void free_all();

  std::unique_ptr<char[]> text_;
  bool text_valid_ = false;
  void *log_ = nullptr;  // the driver's export (uwyc_mel_free_log)
  uint32_t log_size_ = 0;
  uint8_t pretty_print_ = 0;
  uint8_t persist_to_device_ = 1;
  uint8_t ignore_incompatibility_ = 0;
};

// Checked down-cast; null for null or another class.
hvl_mel_handle *as_hvl_mel_handle(handle_base *object);

}  // namespace rux
