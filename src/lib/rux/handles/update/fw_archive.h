// The firmware archive as library objects: the archive object (kind 8,
// "fw_archive") over an open archive reader (ozk.h), and the archive-entry
// object (kind 9, "fw_archive_entry") that the listing walk yields.
//
// rux_fw_archive_open answers 36 for a null path or out, 50 when the file
// does not exist, 51 "Invalid ozk file." when the reader cannot open it (no
// zip, no manifest, a manifest syntax error, a damaged or oversized
// member), 6 when memory runs out. The archive's own attributes (version,
// revision, name, description, release date) are not implemented: every
// read answers 18. rux_fw_archive_next_entry walks the listing (ozk_walk):
// with an empty cursor it starts at the archive; with the previous entry it
// goes on from there, destroying the previous entry when asked; it answers
// true while it yields an entry. An entry's attributes: part_number (the
// section name), type_name (the kind name), file_name (the member) and
// fw_version (the manifest version text; absent when empty). Objects are
// destroyed with rux_destroy; entries must go before their archive. One
// thread uses an archive and its entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"
#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/update/ozk.h"

namespace rux {

class fw_archive_handle : public handle_base {
 public:
  rux_object_kind_t kind_id() const override { return RUX_KIND_FW_ARCHIVE; }
  const char *type_name() const override { return "fw_archive"; }
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;
  ozk_archive &archive() { return archive_; }

 private:
  ozk_archive archive_;
};

class fw_archive_entry_handle : public handle_base {
 public:
  fw_archive_entry_handle(fw_archive_handle *owner, const ozk_walk &walk, const ozk_entry_info &info);
  // A detached entry: no archive and no walk.
  explicit fw_archive_entry_handle(const ozk_entry_info &info) : owner_(nullptr), info_(info) {}
  rux_object_kind_t kind_id() const override { return RUX_KIND_FW_ARCHIVE_ENTRY; }
  const char *type_name() const override { return "fw_archive_entry"; }
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  fw_archive_handle *owner() const { return owner_; }
  ozk_walk &walk() { return *walk_; }
  const ozk_entry_info &info() const { return info_; }

 private:
  fw_archive_handle *owner_;
  std::unique_ptr<ozk_walk> walk_;  // null for a detached entry
  ozk_entry_info info_;
};

}  // namespace rux

extern "C" {
qor_error_code_t rux_fw_archive_open(const char *path, rux_handle_t *out, qor_error_t *err);
bool rux_fw_archive_next_entry(rux_handle_t archive, rux_handle_t *cursor, bool destroy_previous, qor_error_t *err);
// A detached entry for a part string and a kind: no archive, no member, no
// version (the third argument is ignored). 36 for a null out, 6 without memory.
qor_error_code_t rux_fw_archive_entry_create(const char *part, uint32_t kind, const void *unused, rux_handle_t *out,
                                             qor_error_t *err);
const char *rux_fw_archive_get_version(rux_handle_t archive, qor_error_t *err);
const char *rux_fw_archive_entry_get_part_number(rux_handle_t entry, qor_error_t *err);
const char *rux_fw_archive_entry_get_type_name(rux_handle_t entry, qor_error_t *err);
const char *rux_fw_archive_entry_get_file_name(rux_handle_t entry, qor_error_t *err);
const char *rux_fw_archive_entry_get_fw_version(rux_handle_t entry, qor_error_t *err);
bool rux_fw_archive_entry_has_fw_version(rux_handle_t entry, qor_error_t *err);
}
