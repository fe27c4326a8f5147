// Bulk job benchmarks: importing 1,000 photo-sized files (batches of 20, as
// the App sends them) and four 256 MiB videos, each compared in the same run
// with the `age` CLI encrypting the same files one by one, and the integrity
// check of a vault of about 1 GiB.
//
// The import writes every file durably (fsync of the file and its folder);
// age does not, so "age+sync" adds one final sync of age's output folder.
// Inputs are freshly written, so both read them from the page cache. The
// *VsAgePaired benchmarks pair each import with age + sync run by run and
// print the result lines of bench/support/paired.h; CPU times count every
// thread of the process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/paired.h"
#include "catalog/catalog.h"
#include "vault/vault.h"

namespace {

using namespace nla;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "benchmark password";
constexpr std::size_t kPhotos = 1000;
constexpr std::size_t kBatch = 20;
constexpr std::size_t kVideos = 4;
constexpr std::size_t kVideoBytes = std::size_t{256} << 20;

struct Quiet : Vault::JobListener {
  bool progress(std::uint64_t, std::uint64_t) override { return true; }
};

fs::path benchBase() {
  if (const char* dir = std::getenv("NLA_BENCH_DIR")) return dir;
  return fs::temp_directory_path();
}

void writeRandom(const std::string& path, std::size_t size, std::mt19937_64& rng) {
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(bytes.data() + i, &x, 8);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// The inputs, an age key and a folder for vaults; removed at exit.
struct Setup {
  std::string root;
  std::vector<std::string> photos;
  std::vector<std::string> videos;
  std::uint64_t photoBytes = 0;
  std::string recipient;

  Setup() {
    std::string pattern = (benchBase() / "nla-bench-jobs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = pattern;
    fs::create_directories(root + "/photos");
    fs::create_directories(root + "/videos");
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::size_t> size(150'000, 250'000);
    for (std::size_t i = 0; i < kPhotos; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04zu.JPG", i);
      photos.push_back(root + "/photos/" + name);
      const std::size_t n = size(rng);
      writeRandom(photos.back(), n, rng);
      photoBytes += n;
    }
    for (std::size_t i = 0; i < kVideos; ++i) {
      videos.push_back(root + "/videos/VID_" + std::to_string(i) + ".MOV");
      writeRandom(videos.back(), kVideoBytes, rng);
    }
    const std::string key = root + "/age.key";
    if (std::system(("age-keygen -o '" + key + "' 2>/dev/null").c_str()) == 0) {
      std::ifstream in(key);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("# public key: ", 0) == 0) recipient = line.substr(14);
    }
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A new empty vault, opened.
  std::unique_ptr<Vault> freshVault(const std::string& name) {
    const std::string dir = root + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir + "/state");
    return Vault::open(dir + "/vault", kPassword, 1, dir + "/state", 1u);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Imports the files in batches as the App sends them; the number stored.
std::size_t importInBatches(Vault& vault, const std::vector<std::string>& paths, std::size_t batch) {
  std::size_t stored = 0;
  for (std::size_t at = 0; at < paths.size(); at += batch) {
    std::vector<Vault::ImportPath> items;
    for (std::size_t i = at; i < std::min(paths.size(), at + batch); ++i)
      items.push_back({paths[i], 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 1});
    Quiet quiet;
    for (const auto& id : vault.importMany("", items, quiet).ids) stored += id.has_value();
  }
  return stored;
}

void importAll(benchmark::State& state, const std::vector<std::string>& paths, std::size_t batch, std::uint64_t bytes) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = s.freshVault("import");
    state.ResumeTiming();
    const std::size_t stored = importInBatches(*vault, paths, batch);
    state.PauseTiming();
    if (stored != paths.size()) state.SkipWithError("an import failed");
    vault->close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ageAll(benchmark::State& state, const std::string& inputs, std::uint64_t bytes) {
  Setup& s = setup();
  if (s.recipient.empty()) {
    state.SkipWithError("age-keygen is not installed");
    return;
  }
  const bool sync = state.range(0) != 0;
  const std::string out = s.root + "/age-out";
  const std::string script = s.root + "/age-each.sh";
  std::ofstream(script) << "set -e\nfor f in \"$2\"/*; do age -r \"$3\" -o \"$1/${f##*/}.age\" \"$f\"; done\n";
  std::string command = "sh '" + script + "' '" + out + "' '" + inputs + "' " + s.recipient;
  if (sync) command += " && sync -f '" + out + "'";
  state.SetLabel(sync ? "age+sync" : "age");
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("age failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fs::remove_all(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ImportManyPhotos(benchmark::State& state) {
  importAll(state, setup().photos, kBatch, setup().photoBytes);
  state.counters["files"] = static_cast<double>(kPhotos);
}
BENCHMARK(BM_ImportManyPhotos)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->MeasureProcessCPUTime();

void BM_AgePhotos(benchmark::State& state) { ageAll(state, setup().root + "/photos", setup().photoBytes); }
BENCHMARK(BM_AgePhotos)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ImportManyVideos(benchmark::State& state) { importAll(state, setup().videos, kVideos, kVideos * kVideoBytes); }
BENCHMARK(BM_ImportManyVideos)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->MeasureProcessCPUTime();

void BM_AgeVideos(benchmark::State& state) { ageAll(state, setup().root + "/videos", kVideos * kVideoBytes); }
BENCHMARK(BM_AgeVideos)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The imports paired run by run with `age` one file after another, then a
// sync of its output (the import writes durably): import, age + sync, import …
// Prints the result lines of bench/support/paired.h; the number of pairs is
// NLA_BENCH_ROUNDS (default 3).
void pairedWithAge(benchmark::State& state, const std::vector<std::string>& paths, const std::string& inputs,
                   std::size_t batch, const std::string& what) {
  Setup& s = setup();
  if (s.recipient.empty()) {
    state.SkipWithError("age-keygen is not installed");
    return;
  }
  const int rounds = orlimar::bench::roundsFrom(0, nullptr, "NLA_BENCH_ROUNDS", 3);
  const std::string out = s.root + "/age-out";
  const std::string script = s.root + "/age-each.sh";
  std::ofstream(script) << "set -e\nfor f in \"$2\"/*; do age -r \"$3\" -o \"$1/${f##*/}.age\" \"$f\"; done\n"
                        << "sync -f \"$1\"\n";
  for (auto _ : state) {
    bool failed = false;
    const orlimar::bench::Pairs pairs = orlimar::bench::paired(
        rounds,
        [&] {
          auto vault = s.freshVault("import");
          std::size_t stored = 0;
          const orlimar::bench::Sample sample =
              orlimar::bench::timed([&] { stored = importInBatches(*vault, paths, batch); });
          if (stored != paths.size()) failed = true;
          vault->close();
          return sample;
        },
        [&] {
          fs::remove_all(out);
          fs::create_directories(out);
          const auto sample = orlimar::bench::runChild({"sh", script, out, inputs, s.recipient});
          if (!sample) failed = true;
          fs::remove_all(out);
          return sample.value_or(orlimar::bench::Sample{});
        });
    if (failed) {
      state.SkipWithError("an import or age failed");
      break;
    }
    orlimar::bench::printWallResult("import " + what + " vs age one by one + sync", pairs, 0);
    orlimar::bench::printCpuResult("import " + what + " CPU vs age one by one", pairs, 0);
  }
}

void BM_ImportPhotosVsAgePaired(benchmark::State& state) {
  pairedWithAge(state, setup().photos, setup().root + "/photos", kBatch, "1,000 photo-sized files");
}
BENCHMARK(BM_ImportPhotosVsAgePaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ImportVideosVsAgePaired(benchmark::State& state) {
  pairedWithAge(state, setup().videos, setup().root + "/videos", kVideos, "four 256 MiB videos");
}
BENCHMARK(BM_ImportVideosVsAgePaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The integrity check of a vault holding the four videos and 1,000 photos
// (about 1.2 GiB), every chunk authenticated.
void BM_CheckIntegrity(benchmark::State& state) {
  Setup& s = setup();
  auto vault = s.freshVault("integrity");
  std::vector<Vault::ImportPath> items;
  for (const auto* list : {&s.videos, &s.photos})
    for (const auto& p : *list) items.push_back({p, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 1});
  Quiet quiet;
  vault->importMany("", items, quiet);
  std::uint64_t issues = 0, files = 0;
  for (auto _ : state) {
    const auto r = vault->checkIntegrity(quiet);
    issues = r.issues.size();
    files = r.checked;
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["issues"] = static_cast<double>(issues);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kVideos * kVideoBytes + s.photoBytes)));
  vault->close();
}
BENCHMARK(BM_CheckIntegrity)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
