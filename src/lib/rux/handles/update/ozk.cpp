// The firmware archive reader (see ozk.h).
#include "lib/rux/handles/update/ozk.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <mutex>

#include <iniparser/iniparser.h>
#include <minizip/unzip.h>

#include "lib/rux/handles/update/ini_buffer.h"
#include "lib/rux/handles/update/part_pattern.h"

namespace rux {

namespace {

// Finds firmware images in a zip archive and loads them. init opens the zip, checks its members
// and parses INFO into dict_; part lookups fail until that has succeeded. find_part picks a
// section for a part number and takes the key names to read from the kind's row in kKinds, and
// open then loads the member named there. has_member, member_size and read_member share the zip's
// single current-member position, so a call to one moves it for the others. ozk_walk lists entries
// by trying part_entry on one section and kind after another.
struct kind_keys {
  const char *name, *image, *version, *format, *ecc, *optrom;
};

// Indexed by kind number, so the rows in fw_kinds.def must be in number order, starting at 0 with
// no gaps; otherwise a kind would use another's keys.
constexpr kind_keys kKinds[] = {
#define FW_KIND(n, name, image, version, format, ecc, optrom) {#name, image, version, format, ecc, optrom},
#include "lib/rux/handles/update/fw_kinds.def"
#undef FW_KIND
};

// Serialises manifest parsing and section searches of every archive.
std::mutex &archive_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

const char *fw_kind_name(uint32_t kind) { return kind < FW_KIND_COUNT ? kKinds[kind].name : ""; }

int ozk_archive::init(const char *path) {
  fini();
  if (path == nullptr) return -1;
  zip_ = unzOpen64(path);
  if (zip_ == nullptr) return -1;
  std::vector<uint8_t> text;
  // A damaged member fails init even if it is not the image wanted later.
  if (check_all_members() != 0 || read_member("INFO", &text) != 0) {
    fini();
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(archive_lock());
    dict_ = ini_load_buffer(reinterpret_cast<const char *>(text.data()), text.size());
  }
  if (dict_ == nullptr) {
    fini();
    return -1;
  }
  return 0;
}

// Strings handed out by section_name and get_key live in the dictionary, so they must not be used
// after this. Clearing both pointers lets fini run again from init or the destructor.
void ozk_archive::fini() {
  if (dict_) iniparser_freedict(dict_);
  dict_ = nullptr;
  if (zip_) unzClose(zip_);
  zip_ = nullptr;
}

int ozk_archive::check_all_members() {
  std::vector<uint8_t> scratch;
  for (int r = unzGoToFirstFile(zip_); r == UNZ_OK; r = unzGoToNextFile(zip_)) {
    char name[512];
    unz_file_info64 fi;
    if (unzGetCurrentFileInfo64(zip_, &fi, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) return -1;
    if (read_member(name, &scratch) != 0) {
      fprintf(stderr, "Error: firmware archive member %s is damaged or too large.\n", name);
      return -1;
    }
  }
  return 0;
}

bool ozk_archive::has_member(const char *name) {
  // The 1 asks for a case-sensitive match. A hit also makes the member current, which member_size
  // and read_member rely on.
  return zip_ != nullptr && name != nullptr && unzLocateFile(zip_, name, 1) == UNZ_OK;
}

int64_t ozk_archive::member_size(const char *name) {
  if (!has_member(name)) return -1;
  unz_file_info64 fi;
  if (unzGetCurrentFileInfo64(zip_, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return -1;
  return int64_t(fi.uncompressed_size);
}

int ozk_archive::read_member(const char *name, std::vector<uint8_t> *out) {
  out->clear();
  int64_t size = member_size(name);
  if (size < 0) return -1;
  if (uint64_t(size) > kOzkMemberMax) return kOzkDamaged;
  if (unzOpenCurrentFile(zip_) != UNZ_OK) return -1;
  out->resize(size_t(size));
  int64_t got = 0;
  bool bad = false;
  while (got < size) {
    unsigned want = unsigned(std::min<int64_t>(size - got, 1 << 20));
    int n = unzReadCurrentFile(zip_, out->data() + got, want);
    if (n <= 0) {
      bad = true;  // a read error or data that ends before the declared size
      break;
    }
    got += n;
  }
  // Data beyond the declared size is damage too.
  uint8_t extra;
  // At the proper end this read answers 0; a positive count means surplus data and a negative one
  // an error.
  if (!bad && unzReadCurrentFile(zip_, &extra, 1) != 0) bad = true;
  // minizip reports a CRC mismatch from this call, and only once all data has been read, which is
  // why the loop above has to reach the end.
  int close = unzCloseCurrentFile(zip_);
  if (bad || close == UNZ_CRCERROR || close != UNZ_OK) {
    out->clear();
    return kOzkDamaged;
  }
  return 0;
}

int ozk_archive::section_count() const { return dict_ ? iniparser_getnsec(dict_) : -1; }

const char *ozk_archive::section_name(int index) const {
  if (dict_ == nullptr || index < 0 || index >= iniparser_getnsec(dict_)) return nullptr;
  return iniparser_getsecname(dict_, index);
}

const char *ozk_archive::get_key(const char *section, const char *key) const {
  if (dict_ == nullptr || section == nullptr || key == nullptr || *key == 0) return nullptr;
  std::string name = std::string(section) + ":" + key;
  if (name.size() >= 256) return nullptr;
  return iniparser_getstring(dict_, name.c_str(), nullptr);
}

int ozk_archive::find_part(ozk_part *r, const char *part, uint32_t kind) const {
  if (r == nullptr || part == nullptr || kind >= FW_KIND_COUNT || dict_ == nullptr) return -1;
  int best;
  {
    std::lock_guard<std::mutex> g(archive_lock());
    std::vector<std::string> names;
    for (int i = 0; i < section_count(); i++) names.emplace_back(section_name(i));
    // Names were added in section order, so the index of the best pattern is also the section
    // index.
    best = best_part_pattern(names, part);
  }
  if (best < 0) return -1;
  const char *sec = section_name(best);
  const kind_keys &k = kKinds[kind];
  const char *member = get_key(sec, k.image);
  if (member == nullptr || *member == 0) return -1;
  *r = ozk_part{};
  r->kind = kind;
  r->member = member;
  r->version = fw_version_parse(get_key(sec, k.version));
  auto read_optrom = [&] {
    const char *v = get_key(sec, k.optrom);
    unsigned value;
    char tail;
    // The %c catches trailing text: "1000" converts one item and gives 0x1000, while "1000k"
    // converts two and leaves optrom at -1.
    if (v != nullptr && sscanf(v, "%x%c", &value, &tail) == 1) r->optrom = value;
  };
  switch (kind) {
    case FW_KIND_CONTROLLER:
    case FW_KIND_DP: {
      const char *f = get_key(sec, k.format);
      r->format = (f != nullptr && strcasecmp(f, "bin") == 0) ? 1 : 0;
      const char *e = get_key(sec, k.ecc);
      unsigned short ecc;
      r->ecc = (e != nullptr && sscanf(e, "%hu", &ecc) == 1) ? ecc : 11;
      read_optrom();
      break;
    }
    case FW_KIND_SMP:
    case FW_KIND_SMPBASE:
      r->format = 2;
      r->version = fw_version_from_single(r->version);
      break;
    case FW_KIND_UEFI:
      read_optrom();
      break;
    default:
      r->format = 0;
      break;
  }
  return 0;
}

int ozk_archive::open(ozk_part *r, const char *part, uint32_t kind) {
  if (find_part(r, part, kind) != 0) return -1;
  int rc = read_member(r->member.c_str(), &r->data);
  if (rc != 0) {
    r->data.clear();
    return rc;
  }
  // Fits in 32 bits because read_member refuses anything above kOzkMemberMax.
  r->size = uint32_t(r->data.size());
  fw_version_merge(&r->version, fw_version_parse(r->member.c_str()));
  return 0;
}

int ozk_archive::part_version(const char *part, uint32_t kind, fw_version *out) const {
  // Reset first, so a failed lookup leaves an empty version rather than the caller's old value.
  if (out) *out = fw_version{};
  ozk_part r;
  if (out == nullptr || find_part(&r, part, kind) != 0) return -1;
  fw_version_merge(&r.version, fw_version_parse(r.member.c_str()));
  *out = r.version;
  return 0;
}

int ozk_archive::part_entry(uint32_t kind, int section, ozk_entry_info *info) {
  if (info == nullptr || kind >= FW_KIND_COUNT || section < 0 || section >= section_count()) return -1;
  const char *sec = section_name(section);
  if (sec == nullptr || strcasecmp(sec, "general") == 0) return -1;
  const char *member = get_key(sec, kKinds[kind].image);
  if (member == nullptr || !has_member(member)) return -1;
  info->member = member;
  info->section = sec;
  info->kind = kind;
  fw_version_format(fw_version_parse(get_key(sec, kKinds[kind].version)), info->version, sizeof info->version);
  return 0;
}

bool ozk_walk::next(ozk_entry_info *info) {
  for (;;) {
    // kind_ starts at -1, so the first call tries kind 0 of section 0. Kinds advance fastest, and
    // passing the last one moves on to kind 0 of the next section.
    if (++kind_ >= int(FW_KIND_COUNT)) {
      kind_ = 0;
      section_++;
    }
    // Without a manifest section_count is -1, so the walk ends at once.
    if (section_ >= archive_.section_count()) return false;
    if (archive_.part_entry(uint32_t(kind_), section_, info) == 0) return true;
  }
}

}  // namespace rux
