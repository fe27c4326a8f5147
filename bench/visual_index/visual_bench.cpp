// The visual index at 100,000 vectors of 768 values (wall time of 9 runs
// each; the searches paired run by run with the scan: scan, search, search
// with exclusions, scan …):
//
//   scan       a plain sum over a copy of the same float bytes, on the same
//              compute threads, with the widest loads the CPU has
//   search     top 200 of the whole index; again with 1,000 excluded ids
//   serialise  the whole index to its stored form
//   load       that form back into an index
//
// The search target is the ratio of each search to the scan of its round (at
// most 1.2); the serialise and load targets are absolute (under 200 ms each).
// Prints the result lines of bench/support/paired.h.
// NLA_BENCH_VECTORS=<n> changes the count.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../support/paired.h"
#include "storage/compute_pool.h"
#include "visual/kernels.h"
#include "visual/visual_index.h"

namespace {

using namespace nla;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDim = 768;
constexpr int kRuns = 9;

struct Figures {
  std::vector<double> ms;
  double min() const { return *std::min_element(ms.begin(), ms.end()); }
  double max() const { return *std::max_element(ms.begin(), ms.end()); }
  double median() const { return orlimar::bench::spread(ms).median; }
};

Figures measure(const std::function<void()>& fn) {
  fn();  // warm up
  Figures f;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    fn();
    f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-22s min %8.2f ms   median %8.2f ms   max %8.2f ms\n", name, f.min(), f.median(), f.max());
}

__attribute__((target("avx512f"))) float sum512(const float* p, std::size_t n) {
  __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps(), c = _mm512_setzero_ps(), d = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a = _mm512_add_ps(a, _mm512_loadu_ps(p + i));
    b = _mm512_add_ps(b, _mm512_loadu_ps(p + i + 16));
    c = _mm512_add_ps(c, _mm512_loadu_ps(p + i + 32));
    d = _mm512_add_ps(d, _mm512_loadu_ps(p + i + 48));
  }
  float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d)));
  for (; i < n; ++i) s += p[i];
  return s;
}

__attribute__((target("avx2"))) float sum256(const float* p, std::size_t n) {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
    b = _mm256_add_ps(b, _mm256_loadu_ps(p + i + 8));
    c = _mm256_add_ps(c, _mm256_loadu_ps(p + i + 16));
    d = _mm256_add_ps(d, _mm256_loadu_ps(p + i + 24));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
  float s = 0;
  for (float x : lanes) s += x;
  for (; i < n; ++i) s += p[i];
  return s;
}

// Sums the floats on the compute threads, split as the search splits its rows.
float scan(const std::vector<float>& data) {
  ComputePool& pool = ComputePool::shared();
  const std::size_t slices = pool.threadCount() * 2;
  const std::size_t per = (data.size() / kDim + slices - 1) / slices * kDim;
  std::vector<float> sums(slices);
  const bool wide = visual::detectedSimdLevel() == visual::SimdLevel::avx512;
  const auto one = [&](std::size_t s) {
    const std::size_t from = std::min(data.size(), s * per), to = std::min(data.size(), from + per);
    sums[s] = wide ? sum512(data.data() + from, to - from) : sum256(data.data() + from, to - from);
  };
  std::vector<ComputePool::Task> tasks;
  for (std::size_t s = 1; s < slices; ++s) tasks.push_back(pool.submit([&, s] { one(s); }));
  one(0);
  for (auto& t : tasks) t.wait();
  float total = 0;
  for (float x : sums) total += x;
  return total;
}

}  // namespace

int main() {
  const char* env = std::getenv("NLA_BENCH_VECTORS");
  const std::size_t count = env ? std::strtoull(env, nullptr, 10) : 100'000;
  std::printf("visual index: %zu vectors of %u values, %zu compute threads, SIMD level %d\n", count, kDim,
              ComputePool::shared().threadCount(), static_cast<int>(visual::detectedSimdLevel()));

  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  visual::VisualIndex index(1024, kDim);
  std::vector<float> copy;  // the same values the index holds, for the scan
  copy.reserve(count * kDim);
  std::vector<std::string> ids;
  std::vector<float> v(kDim);
  for (std::size_t i = 0; i < count; ++i) {
    double norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    char id[40];
    std::snprintf(id, sizeof id, "%032zx", i * 2654435761u);
    ids.emplace_back(id);
    index.upsert(id, v);
    copy.insert(copy.end(), v.begin(), v.end());
  }
  std::vector<float> query(kDim);
  for (float& x : query) x = normal(rng);
  const std::vector<std::string> exclude(ids.begin(), ids.begin() + std::min<std::size_t>(1000, ids.size()));

  volatile float sink = 0;
  const auto scanOnce = [&] { sink = sink + scan(copy); };
  const auto searchOnce = [&] { sink = sink + index.search(query, 200, {}, std::nullopt).at(0).score; };
  const auto excludedOnce = [&] { sink = sink + index.search(query, 200, exclude, std::nullopt).at(0).score; };
  scanOnce(), searchOnce(), excludedOnce();  // warm up
  orlimar::bench::Pairs searched, excluded;
  for (int i = 0; i < kRuns; ++i) {
    const orlimar::bench::Sample s = orlimar::bench::timed(scanOnce);
    searched.reference.push_back(s);
    excluded.reference.push_back(s);
    searched.ours.push_back(orlimar::bench::timed(searchOnce));
    excluded.ours.push_back(orlimar::bench::timed(excludedOnce));
  }
  std::vector<std::uint8_t> bytes;
  const Figures serialised = measure([&] { bytes = index.serialize(); });
  const Figures loaded =
      measure([&] { sink = sink + static_cast<float>(visual::VisualIndex::fromBytes(bytes).size()); });

  print("serialise", serialised);
  print("load", loaded);
  std::printf("serialised size %.1f MB\n", static_cast<double>(bytes.size()) / 1e6);
  orlimar::bench::printWallResult("visual search top 200 vs scan of the same bytes", searched, 1.2);
  orlimar::bench::printWallResult("visual search, 1000 excluded, vs scan of the same bytes", excluded, 0);
  std::vector<double> s, l;
  for (double ms : serialised.ms) s.push_back(ms / 1000);
  for (double ms : loaded.ms) l.push_back(ms / 1000);
  orlimar::bench::printAbsoluteResult("visual index serialise", s, 200);
  orlimar::bench::printAbsoluteResult("visual index load", l, 200);
  return 0;
}
