// The firmware archive: reader, manifest parser, patterns, versions and the
// archive objects, over archives that make_archives.py builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/update/fw_archive.h"
#include "lib/rux/handles/update/fw_version.h"
#include <iniparser/iniparser.h>

#include "lib/rux/handles/update/ini_buffer.h"
#include "lib/rux/handles/update/ozk.h"
#include "lib/rux/handles/update/part_pattern.h"

namespace {

// Tests the firmware archive code from two sides. The C calls work on handles: opening gives an
// archive, a cursor walks its entries, and failures arrive as codes in a qor_error_t. The
// rux::ozk_archive methods underneath return 0 or -1 and hand over image bytes, which are compared
// with image_bytes() for the same name and size. The damage tests read the intact fw.ozk into
// memory and write cut or altered copies beside it in the shared fixture folder. The remaining
// tests call the name matching, version and manifest functions directly, without an archive.
std::string rux_test_read(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Holds its own copies of the four strings, so a collected row does not depend on the cursor that
// later moves on. Whole lists can then be compared in one check that covers order as well as
// content.
struct row {
  std::string part, kind, member, version;
  bool operator==(const row &o) const {
    return part == o.part && kind == o.kind && member == o.member && version == o.version;
  }
};

// googletest finds this operator through the type's namespace and uses it to print rows readably
// when a comparison fails.
std::ostream &operator<<(std::ostream &os, const row &r) {
  return os << "{" << r.part << ", " << r.kind << ", " << r.member << ", " << r.version << "}";
}

TEST(Archive, ListsEveryPresentImageOfEveryPartSectionInManifestOrder) {
  ASSERT_FALSE(archive_dir().empty()) << "make_archives.py failed";
  // The update tool starts the library as the system's own tool, which
  // makes these internal attributes readable.
  rux::set_caller_value(RUX_INTERNAL_CALLER);
  qor_error_t err;
  rux_handle_t a = nullptr;
  ASSERT_EQ(rux_fw_archive_open(archive("fw.ozk").c_str(), &a, &err), 0u) << err.message;
  std::vector<row> rows;
  rux_handle_t cursor = nullptr;
  // The cursor starts null and each call moves it in place to the next entry.
  while (rux_fw_archive_next_entry(a, &cursor, true, &err)) {
    row r{rux_fw_archive_entry_get_part_number(cursor, &err), rux_fw_archive_entry_get_type_name(cursor, &err),
          rux_fw_archive_entry_get_file_name(cursor, &err), rux_fw_archive_entry_get_fw_version(cursor, &err)};
    // The yes-or-no query has to agree with the text getter: the qr9 CONTROLLER entry, for
    // instance, has an empty version and must answer false.
    EXPECT_EQ(rux_fw_archive_entry_has_fw_version(cursor, &err), !r.version.empty()) << r;
    rows.push_back(r);
  }
  // A false return ends the walk both at the last entry and on an error, so the zero code is what
  // proves that the walk ran to its end. The cursor is null again by then, leaving no entry to
  // destroy.
  EXPECT_EQ(qor_error_code_of(&err), 0u);
  EXPECT_EQ(cursor, nullptr);
  // "general" (also spelled GENERAL) is no part section; a kind whose member
  // is missing is not listed; section names read in lower case.
  const std::vector<row> want = {
      {"qr1234-..", "CONTROLLER", "fpga_7.1.15.1234.bin", "7.1.15"},
      {"qr1234-..", "SMP", "smp_app.bin", "66052"},
      {"qr1234-..", "UEFI", "uefi.rom", "1.0.0.5"},
      {"qr56..", "CONTROLLER", "fpga_b.xsvf", "8.0.1.77"},
      {"qr56..", "SMP", "smp_app.bin", "12"},
      {"qr9", "CONTROLLER", "fpga_b.xsvf", ""},
      {"qr9", "SMP", "smp_app.bin", ""},
      {"qr9", "SMPBASE", "smp_base.bin", "2.1.0"},
      {"qr9", "DP", "dp.bin", ""},
  };
  EXPECT_EQ(rows, want);
  // A detached entry: the part and kind only, and no walk to go on with.
  rux_handle_t detached = nullptr;
  ASSERT_EQ(rux_fw_archive_entry_create("QR77", rux::FW_KIND_UEFI, nullptr, &detached, &err), 0u);
  // The part number comes back as it was given, in upper case, unlike the section names read from
  // a manifest.
  EXPECT_STREQ(rux_fw_archive_entry_get_part_number(detached, &err), "QR77");
  EXPECT_STREQ(rux_fw_archive_entry_get_type_name(detached, &err), "UEFI");
  EXPECT_STREQ(rux_fw_archive_entry_get_file_name(detached, &err), "");
  EXPECT_FALSE(rux_fw_archive_entry_has_fw_version(detached, &err));
  // The walk takes the cursor by address and may change it, so it gets a copy; the original handle
  // is still needed for the destroy call below.
  rux_handle_t cursor2 = detached;
  EXPECT_FALSE(rux_fw_archive_next_entry(a, &cursor2, false, &err));
  EXPECT_EQ(err.code, 1u);
  EXPECT_EQ(rux_destroy(&detached, &err), 0u);
  // A null place for the result is refused with 36, the same code that opening gives for a null
  // path or a null result pointer.
  EXPECT_EQ(rux_fw_archive_entry_create("x", 0, nullptr, nullptr, &err), 36u);
  EXPECT_STREQ(rux::fw_kind_name(7), "");
  // An entry's getters refuse an archive object, and the reverse.
  EXPECT_STREQ(rux_fw_archive_entry_get_part_number(a, &err), "");
  // The getter returns an empty string here, just as it does for an entry without a value, so only
  // the error code tells the two apart.
  EXPECT_EQ(err.code, 20u);
  // The archive's own attributes are not implemented.
  EXPECT_STREQ(rux_fw_archive_get_version(a, &err), "");
  EXPECT_EQ(err.code, 18u);
  EXPECT_EQ(rux_destroy(&a, &err), 0u);
}

TEST(Archive, OpenRefusesMissingDamagedAndMalformedArchives) {
  ASSERT_FALSE(archive_dir().empty());
  struct {
    std::string path;
    uint32_t code;
    const char *echo;  // a piece of standard error, or null for silence
  } cases[] = {
      {archive("fw.ozk"), 0, nullptr},
      {archive("absent.ozk"), 50, nullptr},
      {archive("notzip.ozk"), 51, nullptr},
      {archive("noinfo.ozk"), 51, nullptr},
      {archive("syntax.ozk"), 51, "iniparser: syntax error in (3):\n-> this line has no equals sign\n"},
      {archive("comment_after_section.ozk"), 51, "iniparser: syntax error in (1):\n-> [qr1] ; part\n"},
      {archive("crc_stored.ozk"), 51, "member smp_app.bin is damaged"},
      {archive("crc_deflated.ozk"), 51, "member fpga_7.1.15.1234.bin is damaged"},
      {archive("huge.ozk"), 51, "member big.bin is damaged or too large"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    qor_error_t err;
    rux_handle_t a = nullptr;
    // googletest allows one capture of standard error at a time, so each pass must collect its
    // text before the next pass starts.
    testing::internal::CaptureStderr();
    qor_error_code_t r = rux_fw_archive_open(c.path.c_str(), &a, &err);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(err.code, c.code);
    if (c.echo) {
      EXPECT_NE(text.find(c.echo), std::string::npos) << text;
    } else {
      // An absent file is reported by its code alone; nothing may be printed for it or for a good
      // archive.
      EXPECT_EQ(text, "");
    }
    // A handle is given out on success only, so a failed open leaves the pointer null and nothing
    // to destroy.
    EXPECT_EQ(a != nullptr, c.code == 0);
    if (a) rux_destroy(&a, &err);
  }
  qor_error_t err;
  rux_handle_t a = nullptr;
  EXPECT_EQ(rux_fw_archive_open(nullptr, &a, &err), 36u);
  EXPECT_EQ(rux_fw_archive_open(archive("fw.ozk").c_str(), nullptr, &err), 36u);
}

TEST(Archive, EveryTruncationOfAnArchiveIsRefused) {
  ASSERT_FALSE(archive_dir().empty());
  const std::string whole = rux_test_read(archive("fw.ozk"));
  // An unreadable file would come back as an empty string, and the unsigned size() - 22 below
  // would then wrap round to a huge loop bound. This check stops the test first.
  ASSERT_GT(whole.size(), 1000u);
  const std::string cut = archive_dir() + "/cut.ozk";
  // Every cut into a member, its header or the central directory; the
  // 22-byte end record's last bytes are left out (its comment length, which
  // the zip reader tolerates when every member is intact).
  for (size_t n = 0; n < whole.size() - 22; n += 3) {
    // Mode "wb" empties the file left by the previous pass. The first pass writes zero bytes, and
    // the expected answer is still 51 and not 50, because the file does exist.
    FILE *f = fopen(cut.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(whole.data(), 1, n, f);
    fclose(f);
    qor_error_t err;
    rux_handle_t a = nullptr;
    testing::internal::CaptureStderr();
    qor_error_code_t r = rux_fw_archive_open(cut.c_str(), &a, &err);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 51u) << n << " bytes";
    if (a) rux_destroy(&a, &err);
  }
}

TEST(Archive, AFlippedByteAnywhereIsRefusedOrHarmless) {
  ASSERT_FALSE(archive_dir().empty());
  const std::string whole = rux_test_read(archive("fw.ozk"));
  const std::string path = archive_dir() + "/flipped.ozk";
  int refused = 0;
  for (size_t at = 0; at < whole.size(); at += 3) {
    std::string bad = whole;
    // XOR with a nonzero value changes the byte whatever it was, so no pass tests an unaltered
    // archive by accident.
    bad[at] = char(bad[at] ^ 0x41);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bad.data(), 1, bad.size(), f);
    fclose(f);
    rux::ozk_archive z;
    testing::internal::CaptureStderr();
    int r = z.init(path.c_str());
    testing::internal::GetCapturedStderr();
    if (r != 0) {
      refused++;
      continue;
    }
    // Accepted: the damage was in a field that does not hold data (a date,
    // a version-made-by byte); every image still reads as written.
    rux::ozk_part p;
    // Failing to open the part is accepted here; what must not happen is a successful open that
    // returns wrong bytes.
    if (z.open(&p, "QR1234-01", rux::FW_KIND_CONTROLLER) == 0) {
      EXPECT_EQ(p.data, image_bytes(p.member, p.size)) << "byte " << at;
    }
  }
  // Without this the test would also pass if init() accepted every altered copy.
  EXPECT_GT(refused, 0);
}

TEST(Archive, OpensPartImagesWithTheirKeysAndMergedVersions) {
  ASSERT_FALSE(archive_dir().empty());
  rux::ozk_archive z;
  ASSERT_EQ(z.init(archive("fw.ozk").c_str()), 0);
  struct {
    const char *part;
    uint32_t kind;
    int result;
    const char *member;
    size_t size;
    const char *version;
    int32_t format;
    uint16_t ecc;
    int64_t optrom;
  } cases[] = {
      // The member name's version (after the last '_') lays 7.1.15.1234 over 7.1.15.
      {"QR1234-01", rux::FW_KIND_CONTROLLER, 0, "fpga_7.1.15.1234.bin", 3000, "7.1.15.1234", 1, 11, 0x1E00000},
      // A single-number SMP version reads as three bytes plus revision.
      {"qr1234-77", rux::FW_KIND_SMP, 0, "smp_app.bin", 512, "1.2.4.66052", 2, 11, -1},
      {"QR1234-01", rux::FW_KIND_UEFI, 0, "uefi.rom", 1024, "1.0.0.5", 0, 11, 0x1E00000},
      {"QR1234-01", rux::FW_KIND_SMPCTRL, -1, nullptr, 0, nullptr, 0, 0, 0},  // member not in the zip
      {"QR1234-01", rux::FW_KIND_DP, -1, nullptr, 0, nullptr, 0, 0, 0},       // no key
      {"QR5678", rux::FW_KIND_CONTROLLER, 0, "fpga_b.xsvf", 1200, "8.0.1.77", 0, 39, -1},
      {"QR5678", rux::FW_KIND_SMP, 0, "smp_app.bin", 512, "0.0.12.12", 2, 11, -1},
      {"qr9z", rux::FW_KIND_DP, 0, "dp.bin", 77, "", 0, 11, -1},
      {"QR1234", rux::FW_KIND_CONTROLLER, -1, nullptr, 0, nullptr, 0, 0, 0},  // no section fits
      {"QR1234-01", 7, -1, nullptr, 0, nullptr, 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.part) + " kind " + std::to_string(c.kind));
    rux::ozk_part p;
    // The result is asserted before any field is looked at, since the failing rows carry only
    // placeholder values in the other columns.
    ASSERT_EQ(z.open(&p, c.part, c.kind), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(p.member, c.member);
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.data, image_bytes(c.member, c.size));
    char v[32];
    rux::fw_version_format(p.version, v, sizeof v);
    EXPECT_STREQ(v, c.version);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.ecc, c.ecc);
    EXPECT_EQ(p.optrom, c.optrom);
    EXPECT_EQ(p.kind, c.kind);
  }
  rux::fw_version v;
  // Asks for the version alone and must give the same merged answer as open(): 7.1.15 from the
  // manifest plus revision 1234 from the member's name.
  ASSERT_EQ(z.part_version("QR1234-01", rux::FW_KIND_CONTROLLER, &v), 0);
  EXPECT_EQ(v.format, 1);
  EXPECT_EQ(v.revision, 1234u);
  EXPECT_EQ(z.part_version("QR1234", rux::FW_KIND_CONTROLLER, &v), -1);
  // The variable still held format 1 from the successful call, so -1 shows that a failed lookup
  // overwrites the old answer.
  EXPECT_EQ(v.format, -1);
  // A damaged member found after opening (the same archive, corrupted)
  // answers "damaged", not "missing".
  rux::ozk_archive bad;
  testing::internal::CaptureStderr();
  EXPECT_EQ(bad.init(archive("crc_stored.ozk").c_str()), -1);
  testing::internal::GetCapturedStderr();
  std::vector<uint8_t> out;
  // Members are looked up here by their name in the zip, with no part number or kind involved.
  EXPECT_EQ(z.read_member("smp_app.bin", &out), 0);
  EXPECT_EQ(z.read_member("no_such.bin", &out), -1);
}

TEST(Archive, TheLongestMatchingSectionWins) {
  ASSERT_FALSE(archive_dir().empty());
  rux::ozk_archive z;
  ASSERT_EQ(z.init(archive("patterns.ozk").c_str()), 0);
  struct {
    const char *part, *member;
  } cases[] = {{"abcd", "long.bin"}, {"abXd", "long.bin"}, {"abc", "short.bin"},
               {"ABCD-01", "long.bin"}, {"ab", "short.bin"}, {"a", nullptr}};
  // A part number shorter than a section name cannot match it, so "abc" falls back to the short
  // section although "abcd" takes the long one, and "a" is too short for both.
  for (auto &c : cases) {
    rux::ozk_part p;
    int r = z.find_part(&p, c.part, rux::FW_KIND_CONTROLLER);
    if (c.member == nullptr) {
      EXPECT_EQ(r, -1) << c.part;
    } else {
      EXPECT_EQ(r, 0) << c.part;
      EXPECT_EQ(p.member, c.member) << c.part;
    }
  }
}

// The pattern only has to cover the start of the part number: "ab.d" accepts "abcd-01" because the
// extra characters are ignored, but refuses "abc", which has nothing in the fourth place. An empty
// pattern therefore matches everything.
TEST(PartPattern, MatchesByPlaceIgnoringCaseWithFullStopsAsWildcards) {
  struct {
    const char *pattern, *part;
    bool match;
  } cases[] = {
      {"ab.d", "ABCD", true},  {"ab.d", "abXd", true}, {"ab.d", "abcd-01", true}, {"ab.d", "abc", false},
      {"ab.d", "abce", false}, {"....", "wxyz", true},  {"", "x", true},          {"x", "", false},
      {"QR-1", "qr-1", true},
  };
  for (auto &c : cases) EXPECT_EQ(rux::part_pattern_matches(c.pattern, c.part), c.match) << c.pattern << " " << c.part;
  std::vector<std::string> sections = {"general", "ab", "ab..", "AB.D", ""};
  // The answer is an index into the list. For "abcd" the names "ab", "ab.." and "AB.D" all match;
  // the last two tie at four characters and the earlier one, index 2, is kept.
  EXPECT_EQ(rux::best_part_pattern(sections, "abcd"), 2);
  EXPECT_EQ(rux::best_part_pattern(sections, "abc"), 1);
  EXPECT_EQ(rux::best_part_pattern(sections, "abcde"), 2);  // first of the equally long
  // The matcher itself gives "general" no special treatment.
  EXPECT_EQ(rux::best_part_pattern(sections, "generalx"), 0);
  EXPECT_EQ(rux::best_part_pattern(sections, "zz"), -1);  // an empty name never counts
  EXPECT_EQ(rux::best_part_pattern(sections, nullptr), -1);
}

TEST(FwVersion, ParsesMergesAndFormats) {
  // The format tells how many numbers were found: 2 for one, 0 for three, 1 for four, and -1 for
  // any other count. Parsing starts after the last underscore, so "a_b_7.1.15.1234.bin" gives four
  // numbers and the ending is dropped. Prefixes choose the base: "0x10.010.3" reads as 16, 8 and
  // 3.
  struct {
    const char *text, *formatted;
    int32_t format;
  } parse[] = {
      {"12", "12", 2},
      {"1.2", "", -1},
      {"1.2.3", "1.2.3", 0},
      {"1.2.3.4", "1.2.3.4", 1},
      {"1.2.3.4.5", "", -1},
      {"word_1.2.3", "1.2.3", 0},
      {"a_b_7.1.15.1234.bin", "7.1.15.1234", 1},
      {"0x10.010.3", "16.8.3", 0},
      {"1..2...3", "1.2.3", 0},
      {"1.2.3x.4", "", -1},  // the scan stops at 3x: two numbers
      {"1.2.3.4.5.6.7.8.9", "", -1},
      {"1.2.3.4.5.6.7.8.9.10", "", -1},
      {"", "", -1},
      {nullptr, "", -1},
      {"4294967295", "4294967295", 2},
  };
  for (auto &c : parse) {
    rux::fw_version v = rux::fw_version_parse(c.text);
    char out[32];
    // An unusable version formats as an empty string, so the output can be compared in the failing
    // rows too.
    rux::fw_version_format(v, out, sizeof out);
    EXPECT_EQ(v.format, c.format) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(out, c.formatted) << (c.text ? c.text : "(null)");
  }
  // Text longer than 128 characters: only the first 128 count.
  std::string long_text(126, '_');
  long_text += "1.2.3";
  rux::fw_version cut = rux::fw_version_parse(long_text.c_str());
  EXPECT_EQ(cut.format, 2);  // "1." survives the cut: one number
  // A lone number is kept in the revision field, not in major.
  EXPECT_EQ(cut.revision, 1u);
  struct {
    const char *dest, *src, *result;
  } merge[] = {
      {"1.2.3", "9", "1.2.3.9"},      {"9", "1.2.3", "1.2.3.9"},    {"", "9", "9"},
      {"", "1.2.3", "1.2.3"},         {"1.2.3.4", "5.6.7.8", "5.6.7.8"}, {"1.2.3", "", "1.2.3"},
      {"1.2.3.4", "7", "1.2.3.7"},    {"1.2.3.4", "5.6.7", "5.6.7.4"},
  };
  for (auto &m : merge) {
    rux::fw_version d = rux::fw_version_parse(m.dest);
    rux::fw_version_merge(&d, rux::fw_version_parse(m.src));
    char out[32];
    rux::fw_version_format(d, out, sizeof out);
    EXPECT_STREQ(out, m.result) << m.dest << " <- " << m.src;
  }
  // 0x010204 is 66052: its bytes from the top give 1, 2 and 4, and the whole number stays as the
  // revision.
  rux::fw_version smp = rux::fw_version_from_single(rux::fw_version_parse("0x010204"));
  EXPECT_EQ(smp.major, 1u);
  EXPECT_EQ(smp.minor, 2u);
  EXPECT_EQ(smp.micro, 4u);
  EXPECT_EQ(smp.revision, 0x010204u);
  rux::fw_version big;
  big.format = 1;
  big.major = big.minor = big.micro = big.revision = 4294967295u;
  char out[32];
  rux::fw_version_format(big, out, sizeof out);
  // The full text would need four times ten digits and three dots, 43 characters, so it is cut to
  // fit the 32-byte buffer with its terminating zero.
  EXPECT_EQ(strlen(out), 31u);  // at most 31 characters
}

TEST(IniBuffer, ParsesTheManifestGrammar) {
  const char text[] =
      "# comment\n"
      "\n"
      "[Part-A]\r\n"
      "  File = x.bin  ; trailing comment\n"
      "quoted = \"a ; b\"\n"
      "single = 'c # d'\n"
      "empty =\n"
      "[b]\n"
      "k=v";
  // The length leaves out the terminating zero, and the last line has no newline, so the parser
  // has to finish its final pair at the given length.
  dictionary *d = rux::ini_load_buffer(text, sizeof text - 1);
  ASSERT_NE(d, nullptr);
  // Section and key names are looked up in lower case although the text has "[Part-A]" and "File".
  EXPECT_STREQ(iniparser_getstring(d, "part-a:file", nullptr), "x.bin");
  EXPECT_STREQ(iniparser_getstring(d, "part-a:quoted", nullptr), "a ; b");
  EXPECT_STREQ(iniparser_getstring(d, "part-a:single", nullptr), "c # d");
  // With a null default, a key that is present but empty reads as "" while a missing key would
  // read as null.
  EXPECT_STREQ(iniparser_getstring(d, "part-a:empty", nullptr), "");
  EXPECT_STREQ(iniparser_getstring(d, "b:k", nullptr), "v");
  EXPECT_EQ(iniparser_getnsec(d), 2);
  EXPECT_STREQ(iniparser_getsecname(d, 0), "part-a");
  // The caller owns the dictionary and has to free it.
  iniparser_freedict(d);
  // Every bad line is echoed, and any makes the whole text unreadable.
  const char bad[] = "[a]\nnot a pair\nok = 1\n= novalue\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(rux::ini_load_buffer(bad, sizeof bad - 1), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "iniparser: syntax error in (2):\n-> not a pair\n"
            "iniparser: syntax error in (4):\n-> = novalue\n");
  // A line longer than the parser's buffers is refused, not cut.
  std::string huge = "[a]\nk = " + std::string(2000, 'v') + "\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(rux::ini_load_buffer(huge.data(), huge.size()), nullptr);
  testing::internal::GetCapturedStderr();
}

}  // namespace
