// Throughput of the software BCH codec beside plain bit-serial baselines
// measured in the same run:
//   encode        codec (division a byte at a time)  vs  a bit-serial
//                 division register over the generator bits;
//   decode clean  codec (one division, syndromes only when it is nonzero)
//                 vs  the direct evaluation of the 2t syndromes over every
//                 set bit of the codeword;
//   decode t/2    codec with t/2 bit errors (key equation and Chien search).
// Rates count codeword bytes.
//
//   bench_soft_ecc           full run
//   bench_soft_ecc --quick   short run; checks that the baselines and the
//                            codec agree and exits non-zero when not
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "kernel/brellan/media/qor_soft_ecc.h"

namespace {

bool g_quick = false;

struct Code {
  const char *label;
  int id;
  bool aligned;
};

const Code kCodes[] = {
    {"289_64_packed", QOR_SOFT_ECC_289_64, false},
    {"1913_1792_aligned", QOR_SOFT_ECC_1913_1792, true},
    {"7675_7168_packed", QOR_SOFT_ECC_7675_7168, false},
};

// What the baselines need of a code, taken from the codec once.
struct Baseline {
  qor_soft_ecc *ecc = nullptr;
  uint32_t n = 0, k = 0, t = 0, r = 0, bytes = 0, rw = 0;
  std::vector<uint64_t> gen;      // generator bits below x^r
  std::vector<uint32_t> pos;      // stored position of x^d
  std::vector<uint8_t> mask;      // erased-page mask of the parity area
  std::vector<uint32_t> antilog;  // alpha^i
  uint32_t N = 0;

  explicit Baseline(const Code &c) {
    const qor_soft_ecc_desc *d = qor_soft_ecc_code(c.id);
    ecc = c.aligned ? qor_soft_ecc_create_aligned(d) : qor_soft_ecc_create(d);
    n = ecc->n;
    k = ecc->k;
    t = ecc->t;
    r = ecc->r;
    bytes = ecc->bytes;
    rw = (r + 63) / 64;
    gen.assign(rw, 0);
    std::vector<uint16_t> ex(2048);
    uint32_t terms = qor_soft_ecc_generator_exponents(ecc, ex.data(), 2048);
    for (uint32_t i = 0; i + 1 < terms; i++) gen[ex[i] / 64] |= 1ull << (ex[i] % 64);
    for (uint32_t dd = 0; dd < n; dd++) pos.push_back(qor_soft_ecc_position(ecc, dd));
    N = ecc->gf.order;
    for (uint32_t i = 0; i < N; i++) antilog.push_back(ecc->gf.antilog[i]);
    std::vector<uint8_t> ff(bytes, 0xFF);
    std::vector<uint8_t> plain(bytes);
    encode_plain(ff.data(), plain.data());
    mask.resize(bytes - k / 8);
    for (size_t i = 0; i < mask.size(); i++) mask[i] = (uint8_t)~plain[k / 8 + i];
  }
  ~Baseline() { qor_soft_ecc_destroy(ecc); }

  bool bit(const uint8_t *b, uint32_t p) const { return (b[p / 8] >> (p % 8)) & 1; }

  // Bit-serial division of x^r d(x) by g(x); parity stored through the
  // layout map, without the erased-page mask.
  void encode_plain(const uint8_t *data, uint8_t *cw) const {
    memset(cw, 0, bytes);
    memcpy(cw, data, k / 8);
    std::vector<uint64_t> reg(rw, 0);
    const uint32_t top = r - 1;
    for (uint32_t dd = n; dd-- > r;) {
      uint64_t fb = bit(cw, pos[dd]) ^ ((reg[top / 64] >> (top % 64)) & 1);
      for (uint32_t w = rw - 1; w > 0; w--) reg[w] = (reg[w] << 1) | (reg[w - 1] >> 63);
      reg[0] <<= 1;
      if (fb)
        for (uint32_t w = 0; w < rw; w++) reg[w] ^= gen[w];
    }
    for (uint32_t j = 0; j < r; j++)
      if ((reg[j / 64] >> (j % 64)) & 1) cw[pos[j] / 8] |= (uint8_t)(1u << (pos[j] % 8));
  }
  void encode(const uint8_t *data, uint8_t *cw) const {
    encode_plain(data, cw);
    for (size_t i = 0; i < mask.size(); i++) cw[k / 8 + i] ^= mask[i];
  }
  // Direct evaluation of S_1 .. S_2t (odd ones per set bit, even ones by
  // squaring); answers whether all are zero.
  bool syndromes_zero(const uint8_t *cw, std::vector<uint32_t> &S) const {
    std::vector<uint8_t> c(cw, cw + bytes);
    for (size_t i = 0; i < mask.size(); i++) c[k / 8 + i] ^= mask[i];
    S.assign(2 * t + 1, 0);
    for (uint32_t dd = 0; dd < n; dd++) {
      if (!bit(c.data(), pos[dd])) continue;
      for (uint32_t j = 1; j < 2 * t; j += 2) S[j] ^= antilog[(uint64_t)j * dd % N];
    }
    bool zero = true;
    for (uint32_t j = 1; j <= 2 * t; j++) {
      if (j % 2 == 0) {
        uint32_t h = S[j / 2];
        S[j] = h ? antilog[(2ull * ecc->gf.log[h]) % N] : 0;
      }
      zero &= S[j] == 0;
    }
    return zero;
  }
};

std::map<std::string, double> g_rate;  // MB/s by benchmark name

template <class F>
void timed(benchmark::State &state, const std::string &name, uint32_t bytes, F body) {
  auto t0 = std::chrono::steady_clock::now();
  uint64_t iters = 0;
  for (auto _ : state) {
    body();
    iters++;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetBytesProcessed((int64_t)(iters * bytes));
  g_rate[name] = s > 0 ? iters * bytes / s / 1e6 : 0;
}

std::vector<uint8_t> random_bytes(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = (uint8_t)rng();
  return v;
}

template <class F>
void reg(const char *name, F fn) {
  benchmark::RegisterBenchmark(name, fn)->MinTime(g_quick ? 0.02 : 0.5)->Unit(benchmark::kMicrosecond);
}

void register_code(const Code &c) {
  std::string base = c.label;
  reg((base + "/encode/codec").c_str(), [c, base](benchmark::State &st) {
    Baseline b(c);
    auto data = random_bytes(b.k / 8, 1);
    std::vector<uint8_t> cw(b.bytes);
    timed(st, base + "/encode/codec", b.bytes, [&] {
      qor_soft_ecc_encode(b.ecc, data.data(), cw.data());
      benchmark::DoNotOptimize(cw.data());
    });
  });
  reg((base + "/encode/bit-serial").c_str(), [c, base](benchmark::State &st) {
    Baseline b(c);
    auto data = random_bytes(b.k / 8, 1);
    std::vector<uint8_t> cw(b.bytes);
    timed(st, base + "/encode/bit-serial", b.bytes, [&] {
      b.encode(data.data(), cw.data());
      benchmark::DoNotOptimize(cw.data());
    });
  });
  reg((base + "/decode-clean/codec").c_str(), [c, base](benchmark::State &st) {
    Baseline b(c);
    auto data = random_bytes(b.k / 8, 2);
    std::vector<uint8_t> cw(b.bytes);
    qor_soft_ecc_encode(b.ecc, data.data(), cw.data());
    std::vector<uint16_t> pos(b.t, 0xFFFF);
    timed(st, base + "/decode-clean/codec", b.bytes,
          [&] { benchmark::DoNotOptimize(qor_soft_ecc_decode(b.ecc, cw.data(), pos.data())); });
  });
  reg((base + "/decode-clean/direct-syndromes").c_str(), [c, base](benchmark::State &st) {
    Baseline b(c);
    auto data = random_bytes(b.k / 8, 2);
    std::vector<uint8_t> cw(b.bytes);
    qor_soft_ecc_encode(b.ecc, data.data(), cw.data());
    std::vector<uint32_t> S;
    timed(st, base + "/decode-clean/direct-syndromes", b.bytes,
          [&] { benchmark::DoNotOptimize(b.syndromes_zero(cw.data(), S)); });
  });
  reg((base + "/decode-t/2/codec").c_str(), [c, base](benchmark::State &st) {
    Baseline b(c);
    auto data = random_bytes(b.k / 8, 3);
    std::vector<uint8_t> cw(b.bytes);
    qor_soft_ecc_encode(b.ecc, data.data(), cw.data());
    for (uint32_t e = 0; e < b.t / 2; e++) {
      uint32_t p = b.pos[(e * 131 + 7) % b.n];
      cw[p / 8] ^= (uint8_t)(1u << (p % 8));
    }
    std::vector<uint16_t> pos(b.t, 0xFFFF);
    timed(st, base + "/decode-t/2/codec", b.bytes,
          [&] { benchmark::DoNotOptimize(qor_soft_ecc_decode(b.ecc, cw.data(), pos.data())); });
  });
}

// The codec and the baselines must agree: same codewords, zero syndromes
// for codewords, nonzero for a corrupted word that the codec corrects.
int self_check() {
  int bad = 0;
  for (const Code &c : kCodes) {
    Baseline b(c);
    for (uint32_t trial = 0; trial < 8; trial++) {
      auto data = random_bytes(b.k / 8, 100 + trial);
      std::vector<uint8_t> ours(b.bytes), theirs(b.bytes);
      qor_soft_ecc_encode(b.ecc, data.data(), ours.data());
      b.encode(data.data(), theirs.data());
      std::vector<uint32_t> S;
      std::vector<uint16_t> pos(b.t, 0xFFFF);
      bool ok = ours == theirs && b.syndromes_zero(ours.data(), S) &&
                qor_soft_ecc_decode(b.ecc, ours.data(), pos.data()) == 0;
      uint32_t w = 1 + trial % b.t;
      for (uint32_t e = 0; e < w; e++) {
        uint32_t p = b.pos[(e * 37 + trial * 11) % b.n];
        ours[p / 8] ^= (uint8_t)(1u << (p % 8));
      }
      ok = ok && !b.syndromes_zero(ours.data(), S) && qor_soft_ecc_decode(b.ecc, ours.data(), pos.data()) == (int)w;
      for (uint32_t e = 0; ok && e < w; e++) qor_soft_ecc_flip(b.ecc, ours.data(), pos[e]);
      ok = ok && ours == theirs;
      if (!ok) {
        fprintf(stderr, "bench_soft_ecc: %s trial %u: codec and baseline disagree\n", c.label, trial);
        bad++;
      }
    }
  }
  return bad;
}

}  // namespace

int main(int argc, char **argv) {
  g_quick = rux_bench_take_quick(&argc, argv);
  int bad = self_check();
  printf("self-check: %s\n", bad ? "MISMATCH" : "codec and baselines agree");
  benchmark::Initialize(&argc, argv);
  for (const Code &c : kCodes) register_code(c);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\n%-20s %12s %12s %7s   %12s %12s %7s   %12s\n", "code", "encode MB/s", "bit-serial", "x", "clean MB/s",
         "direct", "x", "t/2 MB/s");
  for (const Code &c : kCodes) {
    std::string b = c.label;
    double e = g_rate[b + "/encode/codec"], eb = g_rate[b + "/encode/bit-serial"];
    double d = g_rate[b + "/decode-clean/codec"], db = g_rate[b + "/decode-clean/direct-syndromes"];
    printf("%-20s %12.1f %12.1f %7.1f   %12.1f %12.1f %7.1f   %12.1f\n", c.label, e, eb, eb > 0 ? e / eb : 0, d, db,
           db > 0 ? d / db : 0, g_rate[b + "/decode-t/2/codec"]);
  }
  return bad ? 1 : 0;
}
