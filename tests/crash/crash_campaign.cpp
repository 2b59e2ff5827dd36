#include "crash_campaign.h"

#include "crash_atomic_group.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>

#include "crash_driver.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "kernel/log/rmap/qor_rebuild_road.h"
#include "kernel/port/shim/kqor_config.h"
#include "crash_maps.h"
#include "crash_sector.h"

namespace crash {

namespace {

constexpr size_t kMessages = 12;
constexpr uint32_t kReadChunk = 64;

}  // namespace

void verify(driver_rig &rig, const oracle &o, uint32_t run, size_t point, const std::string &when, counts *c,
            std::vector<uint64_t> *seen_out) {
  std::vector<uint8_t> buf(size_t(kReadChunk) * kSectorBytes);
  std::vector<uint64_t> values;  // for the atomic groups' check
  std::vector<uint64_t> *seen = seen_out ? seen_out : &values;
  if (seen) seen->assign(o.lbas(), 0);
  for (uint64_t lba = 0; lba < o.lbas(); lba += kReadChunk) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kReadChunk, o.lbas() - lba));
    int rc = rig.read(lba, n, buf.data());
    if (rc != 0) {
      c->violation(when + ": read of " + std::to_string(lba) + "+" + std::to_string(n) + " failed: " +
                   std::to_string(rc));
      if (seen) std::fill(seen->begin() + long(lba), seen->begin() + long(lba + n), ~0ull);
      continue;
    }
    for (uint32_t i = 0; i < n; i++) {
      const sector_view v = classify(buf.data() + size_t(i) * kSectorBytes, run);
      std::string why;
      if (!o.allowed(lba + i, point, v, &why)) c->violation(when + ": " + why);
      if (seen)
        (*seen)[lba + i] = v.kind == sector_view::zero ? 0 : v.kind == sector_view::valid && v.lba == lba + i ? v.gen
                                                                                                           : ~0ull;
    }
  }
  std::string why;
  if (point != kNever && !o.groups_whole(point, *seen, &why)) c->violation(when + ": " + why);
}

namespace {

// One write through the device: a request the device refuses as too large
// (-E2BIG) is cut in two, as the SCSI target cuts its writes.
void write_through(driver_rig &rig, run_record *r, uint64_t lba, uint32_t count, uint64_t gen) {
  std::vector<uint8_t> buf(size_t(count) * kSectorBytes);
  for (uint32_t i = 0; i < count; i++) fill_sector(buf.data() + size_t(i) * kSectorBytes, r->run, lba + i, gen);
  const size_t start = rig.journal_size();
  int rc = rig.write(lba, count, buf.data());
  if (rc == -E2BIG && count > 1) {
    write_through(rig, r, lba, count / 2, gen);
    write_through(rig, r, lba + count / 2, count - count / 2, gen);
    return;
  }
  const size_t done = rig.journal_size();
  r->writes++;
  if (rc != 0) r->failed_writes++;
  r->truth.write(lba, count, gen, start, rc == 0 ? done : kNever);
}

}  // namespace

bool needs_rescan(int rc, const std::string &log) {
  return rc == -EAGAIN && log.find("log scan needed") != std::string::npos;
}

void counts::violation(const std::string &what) {
  violations++;
  if (messages.size() < kMessages) messages.push_back(what);
}

void counts::add(const counts &o) {
  tried += o.tried, passed += o.passed, violations += o.violations, skipped_rescan += o.skipped_rescan;
  unformatted += o.unformatted;
  roads_compared += o.roads_compared, road_disagreements += o.road_disagreements, roads_skipped += o.roads_skipped;
  maps_compared += o.maps_compared;
  trims_undone += o.trims_undone;
  for (const std::string &m : o.messages)
    if (messages.size() < kMessages) messages.push_back(m);
}

std::string counts::summary() const {
  std::string s = "points tried " + std::to_string(tried) + ", passed " + std::to_string(passed) + ", violations " +
                  std::to_string(violations) + ", skipped: needs rescan " + std::to_string(skipped_rescan) +
                  ", before the format's end " + std::to_string(unformatted) + "; roads compared " +
                   std::to_string(roads_compared) + " (maps " + std::to_string(maps_compared) + "), disagreements " + std::to_string(road_disagreements) +
                  ", skipped: needs rescan " + std::to_string(roads_skipped) +
                  "; trimmed LBAs a forced rescan brought back " + std::to_string(trims_undone);
  for (const std::string &m : messages) s += "\n  " + m;
  return s;
}

bool record_run(const std::string &dir, uint64_t seed, const workload_shape &shape, run_record *r,
                std::string *error, bool ack_durable) {
  r->run = uint32_t(seed * 2654435761u) | 1u;
  r->dir = dir;
  r->truth = oracle(shape.lbas);
  driver_rig rig;
  if (!rig.start(dir, error)) return false;
  r->geometry = rig.array().geometry();
  size_t start = rig.journal_size();
  rig.want_atomic_writes(shape.atomic_percent > 0);  // for the workload's atomic groups
  rig.want_persistent_trim(shape.persistent_trim);
  int rc = rig.format();
  if (rc != 0) {
    *error = "the format failed: " + std::to_string(rc) + "\n" + rig.log();
    return false;
  }
  r->formatted_at = rig.journal_size();
  r->truth = oracle(shape.lbas, rig.persistent_trim(), ack_durable);
  r->persistent_trim = rig.persistent_trim();
  r->spans.push_back({span::format, start, r->formatted_at});
  r->clean_points.push_back(r->formatted_at);
  auto attach = [&](const std::string &when) {
    const size_t s = rig.journal_size();
    int a = rig.attach();
    r->spans.push_back({span::attach, s, rig.journal_size()});
    if (a != 0) *error = when + ": the attach failed: " + std::to_string(a) + "\n" + rig.attach_log();
    return a == 0;
  };
  auto detach = [&]() {
    const size_t s = rig.journal_size();
    int d = rig.detach();
    const size_t e = rig.journal_size();
    r->spans.push_back({span::detach, s, e});
    if (d != 0) {
      *error = "the clean detach failed: " + std::to_string(d) + "\n" + rig.log();
      return false;
    }
    r->truth.flush(s, e, true);
    r->clean_points.push_back(e);
    return true;
  };
  if (!attach("after the format")) return false;
  r->sectors = rig.sectors();
  // The groomer under pressure: its high water mark a little below the
  // free space the fresh log has, so that it grooms and reclaims once the
  // workload has taken that much; the agents take it up at the next
  // attach, right here. The settings go back at the end of the run: the
  // replays' attaches start the agents with their own marks (a groomer
  // urgent at every replay slows the campaign many times over).
  const int saved_low = groomer_low_water_delta_hpcnt, saved_high = groomer_high_water_delta_hpcnt;
  struct restore_water {
    int low, high;
    ~restore_water() {
      groomer_low_water_delta_hpcnt = low;
      groomer_high_water_delta_hpcnt = high;
    }
  } restore{saved_low, saved_high};
  if (shape.groom_pressure_ebs > 0) {
    if (rig.groom_pressure(shape.groom_pressure_ebs, &r->groom_low_hpcnt, &r->groom_high_hpcnt)) {
      groomer_low_water_delta_hpcnt = r->groom_low_hpcnt;
      groomer_high_water_delta_hpcnt = r->groom_high_hpcnt;
      if (!detach() || !attach("after the first clean detach")) return false;
    }
  }
  if (rig.sectors() < shape.lbas) {
    *error = "the device holds " + std::to_string(rig.sectors()) + " sectors, fewer than the workload's range";
    return false;
  }
  for (const workload_op &op : make_workload(seed, shape)) {
    switch (op.kind) {
      case workload_op::write: write_through(rig, r, op.lba, op.count, op.gen); break;
      case workload_op::atomic: run_atomic_group(rig, r, op); break;
      case workload_op::trim: {
        const size_t s = rig.journal_size();
        int t = rig.trim(op.lba, op.count);
        r->trims++;
        r->truth.trim(op.lba, op.count, s, t == 0 ? rig.journal_size() : kNever);
        break;
      }
      case workload_op::flush: {
        const size_t s = rig.journal_size();
        int f = rig.flush();
        r->flushes++;
        if (f == 0) r->truth.flush(s, rig.journal_size());
        else r->live.violation("a flush failed: " + std::to_string(f));
        break;
      }
      case workload_op::cycle:
        r->cycles++;
        verify(rig, r->truth, r->run, kNever, "live, before a clean detach", &r->live, nullptr);
        if (!detach() || !attach("after a clean detach")) {
          // The run ends here; its journal so far is still replayed.
          r->live.violation(*error);
          error->clear();
          r->journal = rig.array().journal();
          return true;
        }
        verify(rig, r->truth, r->run, rig.journal_size(), "live, after a clean detach and attach", &r->live,
               nullptr);
        break;
    }
  }
  verify(rig, r->truth, r->run, kNever, "live, at the end", &r->live, nullptr);
  if (!detach()) {
    r->live.violation(*error);
    error->clear();
  }
  r->journal = rig.array().journal();
  rig.stop();
  return true;
}

std::vector<std::pair<size_t, size_t>> reclaim_erases(const run_record &r) {
  std::vector<std::pair<size_t, size_t>> out;
  auto inside_own_work = [&](size_t i) {
    for (const span &s : r.spans)
      if (i >= s.start && i < s.done) return true;
    return false;
  };
  for (size_t i = r.formatted_at; i < r.journal.size(); i++) {
    const cardsim::NandJournalRecord &rec = r.journal[i];
    if (rec.kind != cardsim::NandJournalRecord::erase || inside_own_work(i)) continue;
    // The chips of one block are erased one record after the other.
    if (!out.empty() && out.back().second + 1 == i && r.journal[out.back().first].block == rec.block)
      out.back().second = i;
    else
      out.push_back({i, i});
  }
  return out;
}

std::vector<crash_point> sample_points(const run_record &r, size_t budget, uint64_t seed, size_t road_every) {
  std::mt19937_64 rng(seed ^ 0x5DEECE66Dull);
  const size_t n = r.journal.size();
  std::set<size_t> clean(r.clean_points.begin(), r.clean_points.end());
  std::set<size_t> chosen(clean);
  // A fifth of the budget spread over the format, three tenths over the
  // attaches and detaches (where the checkpoint is written), the rest every
  // n-th record of the workload after the format; each from a random offset.
  auto spread = [&](size_t first, size_t last, size_t want) {  // records (first, last]
    if (last <= first || want == 0) return;
    const double step = std::max(1.0, double(last - first) / double(want));
    for (double at = double(rng() % 1000) / 1000.0 * step; at < double(last - first); at += step)
      chosen.insert(first + 1 + size_t(at));
  };
  for (const span &s : r.spans)
    if (s.kind == span::format) spread(s.start, s.done, budget / 5);
  size_t inside = 0;
  for (const span &s : r.spans)
    if (s.kind != span::format) inside += s.done - s.start;
  for (const span &s : r.spans)
    if (s.kind != span::format && inside)
      spread(s.start, s.done, size_t(double(budget) * 0.3 * double(s.done - s.start) / double(inside) + 0.5));
  // A tenth inside the reclaims of the workload (the erases after the
  // format, outside the driver's own attaches and detaches): before an
  // erase began (its first erase note written), halfway through its chips,
  // and just after its last chip.
  const std::vector<std::pair<size_t, size_t>> erases = reclaim_erases(r);
  if (!erases.empty()) {
    const size_t want = std::max<size_t>(1, budget / 10 / 3);
    const double step = std::max(1.0, double(erases.size()) / double(want));
    for (double at = double(rng() % 1000) / 1000.0 * step; at < double(erases.size()); at += step) {
      const auto [first, last] = erases[size_t(at)];
      chosen.insert(first);
      chosen.insert(first + (last - first) / 2 + 1);
      chosen.insert(last + 1);
    }
  }
  if (budget > chosen.size()) spread(r.formatted_at, n, budget - chosen.size());
  std::vector<crash_point> out;
  size_t i = 0, after_format = 0, clean_roads = 0, tears = 0;
  for (size_t p : chosen) {
    if (p > n) continue;
    crash_point c;
    c.prefix = p;
    c.clean = clean.count(p) != 0;
    // Every clean end compares too: its first attach takes the fast road.
    c.roads = p >= r.formatted_at && road_every && ((after_format++ % road_every) == 0 || c.clean);
    // A clean end takes one road in turn (its fast road against a forced
    // rescan); the other points all three.
    c.road_mask = c.clean ? uint8_t(1u << (clean_roads++ % 3)) : 7;
    out.push_back(c);
    c.roads = false;
    // A torn variant of every fourth point that is not a clean end.
    if (!c.clean && p > 0 && (i++ % 4) == 0) {
      c.torn = true;
      c.tear = uint8_t(tears++ % kTearKinds);
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The bytes a torn program keeps, by the way it was torn: half of the raw
// page, none of it (programming had begun: the page reads torn, not
// erased), its first bytes only (what the entry's header begins with),
// all but the last byte.
size_t tear_keep(const run_record &r, const crash_point &p) {
  const size_t raw = r.geometry.raw_page();
  switch (p.tear) {
    case 1: return 0;
    case 2: return std::min<size_t>(raw, 4);
    case 3: return raw - 1;
    default: return raw / 2;
  }
}

// The point the oracle judges a crash at. A torn point's last record was
// in flight when the power went, so nothing that completed with it had
// completed: the point just before it is judged (what was in flight there
// stays possible, and a flush that returned only with the torn record is
// not yet durable).
size_t judged_point(const crash_point &p) { return p.torn && p.prefix > 0 ? p.prefix - 1 : p.prefix; }

const char *tear_name(const crash_point &p) {
  static const char *const names[kTearKinds] = {"torn", "torn (nothing kept)", "torn (first bytes kept)",
                                               "torn (last byte lost)"};
  return names[p.tear % kTearKinds];
}

// The card at the point in `scratch`: its files, the media rebuilt from
// the journal; false with the reason.
bool rebuild(const run_record &r, const crash_point &p, const std::string &scratch, std::string *err) {
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  if (!copy_card_files(r.dir, scratch)) {
    *err = "the card's files cannot be copied to " + scratch;
    return false;
  }
  auto a = p.torn ? cardsim::NandArray::replay_torn(r.journal, p.prefix, tear_keep(r, p), r.geometry,
                                                    scratch, err)
                  : cardsim::NandArray::replay(r.journal, p.prefix, r.geometry, scratch, err);
  return a != nullptr;
}

// The memory limits that make a rescan take one road.
struct road {
  const char *name;
  int rmap_mib, rsort_mib;  // -1: room for the device's records
  int road;                 // the accelerator the rescan must report
  bool pages = false;       // every EB by the page scan, its footer unused
};
// The page scan runs with the direct inserts, on logs whose rescan reads
// the footers (fast-rescan level without persistent trim).
constexpr road kRoads[] = {{"direct inserts", 0, 0, QOR_REBUILD_TREE},
                           {"reverse map", 3100, 0, QOR_REBUILD_RMAP},
                           {"sorted replay", 0, -1, QOR_REBUILD_RSORT},
                           {"page scan", 0, 0, QOR_REBUILD_TREE, true}};

// The maps a road left against the first attach's; a disagreement when
// they differ. Without trim notes a forced rescan cannot know the trims a
// checkpoint held, so a fast road's maps are not compared then.
void compare_maps(const run_record &r, const std::string &what, const map_snapshot &first, const map_snapshot &road,
                  counts *c) {
  if (first.from_checkpoint && !r.persistent_trim) return;
  c->maps_compared++;
  // Every bit counts, the units of notes included: a unit one road keeps
  // valid and the other not is a disagreement.
  const std::string d = describe_difference(first, road);
  if (d.empty()) return;
  c->road_disagreements++;
  c->violation(what + ": the maps differ from the first attach's (" +
               (first.from_checkpoint ? "fast road" : "rescan, road " + std::to_string(first.road)) + "): " + d);
}

void compare_roads(const run_record &r, const crash_point &p, const std::string &scratch, const std::string &what,
                   const std::vector<uint64_t> &first, const map_snapshot *first_maps, counts *c) {
  const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;
  for (size_t k = 0; k < std::size(kRoads); k++) {
    const road &rd = kRoads[k];
    if (rd.pages ? r.persistent_trim || !(p.road_mask & 1u) : !(p.road_mask & (1u << k))) continue;
    std::string err;
    driver_rig rig;
    if (!rebuild(r, p, scratch, &err) || !rig.start(scratch, &err)) {
      c->violation(what + ", " + rd.name + ": " + err);
      continue;
    }
    rmap_memory_limit_MiB = rd.rmap_mib;
    // Room for every sector's record (32 bytes each), and no more.
    const uint64_t want = std::min<uint64_t>(r.sectors + 2, 0xA00000);
    rsort_memory_limit_MiB = rd.rsort_mib >= 0 ? rd.rsort_mib : int(want * 32 / (1u << 20) + 2);
    map_watch watch;
    qor_rescan_footer_road = rd.pages ? 0 : 1;
    const int rc = rig.attach(QOR_ATTACH_FORCE_RESCAN);
    qor_rescan_footer_road = 1;
    rmap_memory_limit_MiB = saved_rmap;
    rsort_memory_limit_MiB = saved_rsort;
    const std::vector<map_snapshot> maps = watch.take();
    if (rc == 0 && first_maps) {
      // A freshly formatted log takes no accelerator.
      if (maps.size() != 1 || maps[0].from_checkpoint || (!maps[0].fresh_format && maps[0].road != rd.road))
        c->violation(what + ", " + rd.name + ": the forced rescan did not take its road (" +
                     std::to_string(maps.size()) + " rescans seen, road " +
                     (maps.empty() ? std::string("none") : std::to_string(maps[0].road)) + ")");
      else
        compare_maps(r, what + ", " + rd.name, *first_maps, maps[0], c);
    }
    if (rc != 0) {
      if (needs_rescan(rc, rig.attach_log())) c->roads_skipped++;
      else c->violation(what + ", " + rd.name + ": the forced rescan failed: " + std::to_string(rc) + "\n" +
                        rig.attach_log());
      continue;
    }
    c->roads_compared++;
    counts here;
    std::vector<uint64_t> seen;
    verify(rig, r.truth, r.run, judged_point(p), what + ", " + rd.name, &here, &seen);
    for (uint64_t l = 0; l < seen.size() && l < first.size(); l++) {
      // Without trim notes a rescan cannot know the trims the checkpoint
      // held: a trimmed LBA reading its older data again is no
      // disagreement of the roads (the oracle has already judged it).
      if (!r.persistent_trim && first[l] == 0 && seen[l] != 0 && seen[l] != ~0ull) {
        c->trims_undone++;
        continue;
      }
      if (seen[l] != first[l]) {
        c->road_disagreements++;
        c->violation(what + ", " + rd.name + ": LBA " + std::to_string(l) + " reads " + std::to_string(seen[l]) +
                     ", the first attach read " + std::to_string(first[l]));
        break;
      }
    }
    here.tried = here.passed = 0;
    c->add(here);
  }
}

}  // namespace

void replay_point(const run_record &r, const crash_point &p, const std::string &scratch, counts *c) {
  const std::string what = "point " + std::to_string(p.prefix) + (p.torn ? std::string(" ") + tear_name(p) : "") +
                           (p.clean ? " (clean)" : "");
  c->tried++;
  std::vector<uint64_t> first;
  std::vector<map_snapshot> maps;  // the first attach's, the second's (the fast road)
  {
    std::string err;
    driver_rig rig;
    if (!rebuild(r, p, scratch, &err) || !rig.start(scratch, &err)) {
      c->violation(what + ": " + err);
      return;
    }
    map_watch watch;
    recover_and_check(rig, r.truth, r.run, judged_point(p), what, p.clean, p.prefix < r.formatted_at, c, &first);
    maps = watch.take();
  }
  if (p.roads && !first.empty()) compare_roads(r, p, scratch, what, first, maps.empty() ? nullptr : &maps[0], c);
}

void recover_and_check(driver_rig &rig, const oracle &truth, uint32_t run, size_t point, const std::string &what,
                       bool clean, bool before_format, counts *c, std::vector<uint64_t> *first_out) {
  int rc = rig.attach();
  if (rc != 0) {
    if (before_format) {
      c->unformatted++;
    } else if (needs_rescan(rc, rig.attach_log()) && !clean) {
      c->skipped_rescan++;
    } else {
      c->violation(what + ": the attach failed: " + std::to_string(rc) + "\n" + rig.attach_log());
    }
    return;
  }
  counts here;
  std::vector<uint64_t> first, second;
  verify(rig, truth, run, point, what + ", first attach", &here, &first);
  rc = rig.detach();
  if (rc != 0) here.violation(what + ": the clean detach after recovery failed: " + std::to_string(rc));
  rc = rc ? rc : rig.attach();
  if (rc != 0) {
    here.violation(what + ": the attach after the clean detach failed: " + std::to_string(rc) + "\n" +
                   rig.attach_log());
  } else {
    verify(rig, truth, run, point, what + ", second attach", &here, &second);
    for (uint64_t l = 0; l < first.size() && l < second.size(); l++)
      if (first[l] != second[l]) {
        here.violation(what + ": LBA " + std::to_string(l) + " read " + std::to_string(first[l]) +
                       " after the first attach and " + std::to_string(second[l]) + " after the second");
        break;
      }
  }
  if (before_format) c->unformatted++;
  else if (here.violations == 0) c->passed++;
  here.tried = 0;
  c->add(here);
  if (first_out) first_out->swap(first);
}

}  // namespace crash

namespace crash {

bool rebuild_media(const run_record &r, const crash_point &p, const std::string &scratch, std::string *err) {
  return rebuild(r, p, scratch, err);
}

}  // namespace crash
