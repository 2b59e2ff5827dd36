// The card model's check-byte records (`CheckbyteCode::record`, the odd
// syndromes of a chunk's error positions) beside the reference evaluator
// of tests/ecc/checkbyte_reference.h in the same run: one syndrome of one
// error at a time, a product reduced mod n for each.
//
// Chunks of the card's code (N = 7675, t = 39): no error (an erased or
// clean chunk), 1, t and t + 1 errors, the 2t + 1 a dead die hands over,
// 255 (the largest flip count a pad carries), half of the codeword and
// every bit. The first call builds the model's table: it runs before the
// timed part, and its cost is printed on its own.
//
//   bench_checkbytes           full run (each case at least 0.2 s)
//   bench_checkbytes --quick   a few iterations; checks that the model and
//                              the reference agree on every case, exits 1
//                              when not or when a case did not run
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "cardsim/coding/checkbytes.h"
#include "checkbyte_reference.h"

namespace {

cardsim::EccParams card_code() { return cardsim::EccParams{}; }  // the card's defaults

struct Case {
  const char *name;
  uint32_t errors;
};
const Case kCases[] = {{"clean", 0}, {"1", 1},     {"t", 39},      {"t+1", 40},
                       {"2t+1", 79}, {"255", 255}, {"half", 3837}, {"all", 7675}};

std::vector<uint32_t> positions(const cardsim::CheckbyteCode &code, uint32_t k) {
  std::vector<uint32_t> all;
  for (uint32_t x = 0; x < (code.params().code_bits + 63) / 64 * 64; x++)
    if (code.valid(x)) all.push_back(x);
  std::mt19937 rng(42 + k);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(std::min<size_t>(k, all.size()));
  return all;
}

std::map<std::string, double> g_ns;  // "<who>/<case>" -> ns per record
bool g_failed = false;

template <bool Model>
void BM_record(benchmark::State &state, const Case *c) {
  const cardsim::CheckbyteCode code(card_code());
  const checkbyte_ref::Reference ref(card_code());
  const std::vector<uint32_t> pos = positions(code, c->errors);
  const std::vector<uint32_t> want = ref.record(5, pos);
  if (code.record(5, pos) != want) {  // also builds the model's table
    fprintf(stderr, "bench_checkbytes: %s: the model's record differs from the reference\n", c->name);
    g_failed = true;
  }
  for (auto _ : state) {
    std::vector<uint32_t> w = Model ? code.record(5, pos) : ref.record(5, pos);
    benchmark::DoNotOptimize(w.data());
  }
  state.counters["errors"] = double(pos.size());
}

// Time of each backend per case from Google Benchmark's own report.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        g_ns[r.run_name.function_name] = r.GetAdjustedCPUTime();  // CPU ns: steadier on a shared machine
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  const bool quick = rux_bench_take_quick(&argc, argv);
  {
    const auto t0 = std::chrono::steady_clock::now();
    const cardsim::CheckbyteCode code(card_code());
    code.odd_syndromes({0});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printf("model table, made once per code: %.2f ms\n", ms);
  }
  benchmark::Initialize(&argc, argv);
  for (const Case &c : kCases) {
    auto *m = benchmark::RegisterBenchmark((std::string("model/") + c.name).c_str(), BM_record<true>, &c);
    auto *r = benchmark::RegisterBenchmark((std::string("reference/") + c.name).c_str(), BM_record<false>, &c);
    for (auto *b : {m, r}) {
      b->Unit(benchmark::kNanosecond);
      if (quick)
        b->Iterations(20);
      else
        b->MinTime(0.2);
    }
  }
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  printf("\n%s run: card code N = 7675, t = 39; CPU ns per record\n", quick ? "quick" : "full");
  printf("%8s %14s %14s %10s\n", "errors", "model ns", "reference ns", "ref/model");
  int ran = 0;
  for (const Case &c : kCases) {
    const double m = g_ns["model/" + std::string(c.name)], r = g_ns["reference/" + std::string(c.name)];
    if (m > 0 && r > 0) ran++;
    printf("%8s %14.0f %14.0f %10.1f\n", c.name, m, r, m > 0 ? r / m : 0);
  }
  printf("records against the reference: %s\n", g_failed ? "DIFFER" : "equal");
  if (g_failed) return 1;
  return quick && ran != int(sizeof kCases / sizeof kCases[0]) ? 1 : 0;
}
