// Builds driver event-log exports byte by byte for the tests: the 165-byte
// header and entities of each class, as the driver lays them out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace mel_test {

// Collects one event-log export in a byte vector that starts as a zeroed 165-byte header and grows
// by one entity per call. The entity methods pack their fields into a payload, and entity() puts a
// four-byte tag in front, appends both and rewrites the total length at offset 0, so the length is
// right after each call. Those methods return the builder, which lets a test chain them in the
// order the entities should appear.
struct export_builder {
  std::vector<uint8_t> bytes;

  explicit export_builder(const std::string &serial = "SN0001", uint32_t pads = 5, uint32_t planes = 2,
                          uint32_t banks = 2, uint32_t blocks = 64, uint32_t version = 3,
                          uint32_t program_time = 777) {
    // The header must exist before put32 runs, because put32 overwrites bytes in place and never
    // grows the vector. The zero fill also ends the serial, which is copied without a terminator
    // and must fit in the 137 bytes from offset 28.
    bytes.assign(165, 0);
    put32(4, pads);
    put32(8, planes);
    put32(12, banks);
    put32(16, blocks);
    put32(20, version);
    put32(24, program_time);
    memcpy(bytes.data() + 28, serial.data(), serial.size());
    fix_length();
  }
  void put32(size_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }
  void fix_length() { put32(0, uint32_t(bytes.size())); }

  // An entity with its tag and size; the payload is everything from byte 4.
  export_builder &entity(uint8_t cls, uint8_t subtype, const std::vector<uint8_t> &payload) {
    // The size counts the tag too: remove(8) has a two-byte payload, so its size is 6 and its
    // bytes are 01 01 06 00 08 00. The field is 16 bits wide, which limits a payload to 65531
    // bytes.
    uint16_t size = uint16_t(4 + payload.size());
    bytes.push_back(subtype);
    bytes.push_back(cls);
    bytes.push_back(uint8_t(size));
    bytes.push_back(uint8_t(size >> 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    fix_length();
    return *this;
  }

  static void add16(std::vector<uint8_t> &p, uint16_t v) {
    p.push_back(uint8_t(v));
    p.push_back(uint8_t(v >> 8));
  }
  static void add32(std::vector<uint8_t> &p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
  }
  static void add64(std::vector<uint8_t> &p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p.push_back(uint8_t(v >> (8 * i)));
  }

  // ECC correction: (chip, peb, count) records.
  export_builder &ecc(uint16_t leb, const std::vector<std::vector<uint32_t>> &recs) {
    std::vector<uint8_t> p;
    add16(p, leb);
    add32(p, uint32_t(recs.size()));
    for (auto &r : recs) {
      // Each record must hold three values; chip and peb keep their low 16 bits.
      add16(p, uint16_t(r[0]));
      add16(p, uint16_t(r[1]));
      add32(p, r[2]);
    }
    return entity(0, 1, p);
  }
  // Erase (2) or program (3) failure: (chip, peb) records.
  export_builder &failure(uint8_t subtype, uint16_t leb, const std::vector<std::pair<uint16_t, uint16_t>> &recs) {
    std::vector<uint8_t> p;
    add16(p, leb);
    add32(p, uint32_t(recs.size()));
    for (auto &r : recs) {
      add16(p, r.first);
      add16(p, r.second);
    }
    return entity(0, subtype, p);
  }
  export_builder &retirement(uint16_t leb, const std::string &tool, const std::string &reason,
                             const std::vector<std::pair<uint16_t, uint16_t>> &recs) {
    std::vector<uint8_t> p;
    add16(p, leb);
    char t[8] = {}, r[8] = {};
    // Both strings go into eight-byte fields padded with zeros. A longer string is cut, and one of
    // eight characters has no terminator.
    memcpy(t, tool.data(), tool.size() < 8 ? tool.size() : 8);
    memcpy(r, reason.data(), reason.size() < 8 ? reason.size() : 8);
    p.insert(p.end(), t, t + 8);
    p.insert(p.end(), r, r + 8);
    add32(p, uint32_t(recs.size()));
    for (auto &x : recs) {
      add16(p, x.first);
      add16(p, x.second);
    }
    return entity(0, 5, p);
  }
  export_builder &upset(uint64_t time, uint32_t sbeu, uint32_t fatal, uint32_t mbeu) {
    std::vector<uint8_t> p;
    add64(p, time);
    add32(p, sbeu);
    add32(p, fatal);
    add32(p, mbeu);
    return entity(0, 6, p);
  }
  export_builder &remove(uint16_t leb) {
    std::vector<uint8_t> p;
    add16(p, leb);
    return entity(1, 1, p);
  }
  export_builder &retire_chips(const std::vector<uint32_t> &chips) {
    std::vector<uint8_t> p(62, 0);  // 2 bytes, then the 60-byte mask at 6
    // Chip 13 sets bit 5 of p[3], which is byte 7 of the entity. The mask covers chips 0 to 479.
    for (uint32_t c : chips) p[2 + c / 8] |= uint8_t(1u << (c % 8));
    return entity(1, 2, p);
  }
  // Context: 1 erase count, 2 written bytes, 3 time; 4 injected.
  export_builder &context(uint8_t subtype, uint64_t v = 0) {
    std::vector<uint8_t> p;
    // Subtype 4 carries no value: v is ignored and the entity is the bare tag, size 4.
    if (subtype != 4) add64(p, v);
    return entity(2, subtype, p);
  }
};

}  // namespace mel_test
