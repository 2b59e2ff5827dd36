// The firmware archive reader: a zip file whose "INFO" member is an INI
// manifest that names, per part-number section, the member holding each
// component image and its version.
//
// ozk_archive::init opens the zip, reads every member once to check its zip
// CRC and its size (at most kOzkMemberMax bytes), and parses INFO
// (ini_buffer.h); a file that is no zip, lacks INFO, has a damaged or
// oversized member or a manifest with a syntax error cannot be opened, and
// a damaged member is named on standard error. Member names match exactly;
// section and key names without regard to case. find_part picks the best
// part section for a part number (part_pattern.h) and reads one kind's keys;
// open also reads the image whole, checking its CRC again. Manifest parsing
// and the section search run under one process-wide lock, so concurrent
// updates (each with its own archive) may share the process. One archive is
// used by one thread.
//
// The walk (ozk_walk) yields, for each section in manifest order other than
// "general" (any case), one entry per kind whose image key names a member
// that exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <iniparser/dictionary.h>

#include "lib/rux/handles/update/fw_version.h"

typedef void *unzFile;

namespace rux {

enum fw_kind : uint32_t {
#define FW_KIND(n, name, image, version, format, ecc, optrom) FW_KIND_##name = n,
#include "lib/rux/handles/update/fw_kinds.def"
#undef FW_KIND
  FW_KIND_COUNT
};

// The kind's name, "" for a kind outside the table.
const char *fw_kind_name(uint32_t kind);

constexpr uint32_t kOzkMemberMax = 32u << 20;
// ozk_archive::open's answer for a member whose data fails its zip check.
constexpr int kOzkDamaged = -2;

struct ozk_part {
  std::vector<uint8_t> data;
  std::string member;
  fw_version version;
  uint32_t size = 0;
  uint32_t kind = 0;
  int32_t format = 0;    // 1: a raw flash image ("bin"); 2 microcontroller images
  uint16_t ecc = 11;
  int64_t optrom = -1;   // option-ROM flash address, -1 when absent
};

struct ozk_entry_info {
  std::string member;
  std::string section;
  uint32_t kind = 0;
  char version[32] = "";
};

class ozk_archive {
 public:
  ozk_archive() = default;
  ~ozk_archive() { fini(); }
  ozk_archive(const ozk_archive &) = delete;
  ozk_archive &operator=(const ozk_archive &) = delete;

  // 0 or -1 (the zip is closed again on failure).
  int init(const char *path);
  void fini();

  int section_count() const;
  // The section's stored (lower-case) name, or null.
  const char *section_name(int index) const;
  // The value of section:key, or null.
  const char *get_key(const char *section, const char *key) const;

  // 0 or -1: the part section's keys for a kind into `record`.
  int find_part(ozk_part *record, const char *part, uint32_t kind) const;
  // 0, -1, or kOzkDamaged: find_part, then the image itself, whose
  // version read from the member name is merged in.
  int open(ozk_part *record, const char *part, uint32_t kind);
  // 0 or -1: the version only, without reading the image.
  int part_version(const char *part, uint32_t kind, fw_version *out) const;
  // 0 or -1: the listing entry for a kind in a section.
  int part_entry(uint32_t kind, int section, ozk_entry_info *info);

  bool has_member(const char *name);
  // The member's uncompressed size, or -1.
  int64_t member_size(const char *name);
  // Reads the member whole into `out`: 0, -1 when missing or unreadable,
  // kOzkDamaged when its data fails the zip check or exceeds the cap.
  int read_member(const char *name, std::vector<uint8_t> *out);

 private:
  int check_all_members();
  dictionary *dict_ = nullptr;
  unzFile zip_ = nullptr;
};

// A walk over an archive's listing entries.
class ozk_walk {
 public:
  explicit ozk_walk(ozk_archive &archive) : archive_(archive) {}
  // The next entry; false when the sections are exhausted.
  bool next(ozk_entry_info *info);

 private:
  ozk_archive &archive_;
  int section_ = 0;
  int kind_ = -1;
};

}  // namespace rux
