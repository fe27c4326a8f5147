// Vault core benchmarks: opening a large vault, catalog pages, index look-ups
// and name search on it, and importing a 256 MiB file compared in the same run
// with `age` encrypting the same file and with `cp`.
//
// The large vault is built once per run through a fast path (tiny contents,
// 10,000 items per log segment) on /dev/shm when present, so that building it
// does not wait for an fsync per file; opening it reads only the log. Every
// benchmark reaches it through large(), outside its timed loop, so the
// benchmarks may run in any order (--benchmark_enable_random_interleaving).
// Environment:
//   NLA_BENCH_ITEMS   number of items of the large vault (default 100000;
//                     1000000 for the scale figures: about 4.5 GB of /dev/shm,
//                     one small page per content file).
//   NLA_BENCH_THUMBS  1: every photo item (name ending in .jpg, nine in ten)
//                     also gets a stored WebP thumbnail in thumbs/, a few
//                     distinct sizes, colours and patterns, readable through
//                     readThumbnails; about 4 KiB of /dev/shm per photo more.
//   NLA_BENCH_LARGE   a folder that keeps the large vault between runs; an
//                     existing vault there is reused as it is (its own item
//                     count and thumbnails), so give each shape its own folder.
//   NLA_BENCH_DIR     the folder of the import comparison (default: the temp
//                     folder), so the import, age and cp write to the same disk.
// The large-vault figures are min, median and max of five runs; CPU times
// count every thread of the process. BM_OpenVsKdfPaired pairs the open with
// the KDF alone run by run and prints result lines (bench/support/paired.h). Added and
// origin times are spread over five years. The import fsyncs its
// files; age and cp do not, so "age+sync" and "cp+sync" add a final fsync of
// their output.
#include <benchmark/benchmark.h>
#include <webp/encode.h>

#include <sys/stat.h>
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
#include "storage/atomic_file.h"
#include "storage/crypto.h"
#include "storage/metadata.h"
#include "storage/pvf.h"
#include "vault/oplog_file.h"
#include "vault/thumb_color.h"
#include "vault/vault.h"

namespace {

using namespace nla;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "benchmark password";
constexpr std::size_t kDefaultItems = 100'000;
constexpr std::size_t kItemsPerSegment = 10'000;
constexpr std::size_t kFolders = 100;
constexpr std::size_t kImportBytes = 256u << 20;

std::string makeTempDir(const fs::path& base, const char* stem) {
  std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

fs::path benchBase() {
  if (const char* dir = std::getenv("NLA_BENCH_DIR")) return dir;
  return fs::temp_directory_path();
}

// Name of item i: mostly camera names, some documents, some CJK names.
std::string itemName(std::size_t i) {
  if (i % 10 == 3) return "Document " + std::to_string(i) + ".pdf";
  if (i % 50 == 7) return "旅行 " + std::to_string(i) + ".jpg";
  char buf[32];
  std::snprintf(buf, sizeof buf, "IMG_%06zu.jpg", i);
  return buf;
}

std::size_t envCount(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(value, &end, 10);
  if (*end != '\0' || n == 0) {
    std::fprintf(stderr, "%s must be a positive number\n", name);
    std::exit(2);
  }
  return static_cast<std::size_t>(n);
}

bool envFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

bool isPhotoName(std::string_view name) { return name.ends_with(".jpg"); }

// A handful of distinct lossy WebP thumbnails (64 to 256 pixels a side; plain
// colours, stripes, checks and gradients), shared round-robin by the photos.
std::vector<std::vector<std::uint8_t>> makeThumbnails() {
  constexpr int kSides[][2] = {{256, 192}, {192, 256}, {128, 128}, {256, 144}, {96, 128}, {64, 64}};
  constexpr std::uint8_t kColours[][3] = {{200, 60, 40},  {40, 120, 210}, {60, 170, 80},   {230, 200, 60},
                                          {130, 70, 170}, {30, 30, 30},   {240, 240, 235}, {220, 120, 170}};
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t v = 0; v < 24; ++v) {
    const int w = kSides[v % 6][0];
    const int h = kSides[v % 6][1];
    const std::uint8_t* a = kColours[v % 8];
    const std::uint8_t* b = kColours[(v * 3 + 1) % 8];
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
        for (int c = 0; c < 3; ++c) {
          switch (v % 4) {
            case 0:
              p[c] = a[c];
              break;  // plain
            case 1:
              p[c] = ((x / 16) % 2) ? a[c] : b[c];
              break;  // stripes
            case 2:
              p[c] = ((x / 24 + y / 24) % 2) ? a[c] : b[c];
              break;  // checks
            default:
              p[c] = static_cast<std::uint8_t>((a[c] * (w - x) + b[c] * x) / w);
              break;  // gradient
          }
        }
      }
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80.0f, &encoded);
    if (size == 0) {
      std::fprintf(stderr, "WebP encoding failed\n");
      std::exit(1);
    }
    out.emplace_back(encoded, encoded + size);
    WebPFree(encoded);
  }
  return out;
}

bool firstOpenOnly() {
  const char* only = std::getenv("NLA_BENCH_FIRST_OPEN");
  return only && std::string_view(only) == "1";
}

// The large vault, built once.
struct LargeVault {
  std::string root;
  std::string dir;
  std::string state;
  std::vector<std::string> ids;  // of the items in the timeline (photos)

  bool keep = false;

  LargeVault() {
    // NLA_BENCH_LARGE names a folder that keeps the large vault between runs.
    if (const char* kept = std::getenv("NLA_BENCH_LARGE")) {
      root = kept;
      keep = true;
    } else {
      const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : benchBase();
      root = makeTempDir(base, "nla-bench-large");
    }
    dir = root + "/vault";
    state = root + "/state";
    if (keep && fs::exists(dir + "/vault.pvlt")) {
      // NLA_BENCH_FIRST_OPEN=1 leaves the kept vault unopened, so that the
      // first pair's open is the process's first, as at unlock (run the
      // paired open alone with NLA_BENCH_ROUNDS=1, once per process).
      if (!firstOpenOnly()) loadIds();
      return;
    }
    fs::create_directories(state);
    Vault::open(dir, kPassword, 1, state, 1u)->close();

    UniqueFd dirFd = openDir(dir);
    UnlockedMetadata unlocked = unlockMetadata(dirFd.get(), kPassword);
    const SecretBytes oplogKey = deriveSubKey(unlocked.vaultKey, SubKey::Oplog);
    const SecretBytes fileMaster = deriveSubKey(unlocked.vaultKey, SubKey::FileMaster);
    const std::uint32_t epoch = unlocked.meta.keyEpoch;
    UniqueFd objects = openDirAt(dirFd.get(), "objects");
    UniqueFd thumbs = openDirAt(dirFd.get(), "thumbs");
    UniqueFd oplog = openDirAt(dirFd.get(), "oplog");

    catalog::Hlc hlc;
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::vector<catalog::Op> ops;
    std::vector<std::string> folders;
    for (std::size_t f = 0; f < kFolders; ++f) {
      catalog::CreateItemOp op;
      op.item.id = randomIdHex();
      op.item.isFolder = true;
      op.item.addedMs = now;
      op.item.originKind = 6;
      op.item.epoch = epoch;
      op.name = "Album " + std::to_string(f);
      folders.push_back(op.item.id);
      ops.push_back({{hlc.now(now), 1}, std::move(op)});
    }
    std::uint64_t sequence = 1;
    auto seal = [&] {
      const OplogName name{OplogFileKind::Segment, epoch, 1, sequence++, static_cast<std::uint32_t>(sequence)};
      writeOnce(oplog.get(), name.toString(),
                sealOplogFile(name, unlocked.meta.vaultId, oplogKey, catalog::encodeOps(ops)));
      ops.clear();
    };
    const std::size_t count = envCount("NLA_BENCH_ITEMS", kDefaultItems);
    std::vector<std::vector<std::uint8_t>> thumbnails;
    std::vector<std::optional<std::uint32_t>> thumbColours;
    if (envFlag("NLA_BENCH_THUMBS")) thumbnails = makeThumbnails();
    for (const auto& webp : thumbnails) thumbColours.push_back(webpThumbnailColour(webp));
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string content = "content of item " + std::to_string(i);
      const Id16 fileId = randomId16();
      const std::string id = toHex(fileId);
      const auto written = writePvf(objects.get(), id + ".pvf", fileMaster, PvfKind::Object, fileId, epoch,
                                    std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      catalog::CreateItemOp op;
      op.item.id = id;
      op.item.size = written.plainSize;
      op.item.sha256 = written.sha256Hex;
      op.item.addedMs = now - (rng() % (5ull * 365 * 24 * 3600 * 1000));
      op.item.originMs = i % 4 == 0 ? 0 : op.item.addedMs - rng() % 1'000'000'000;
      op.item.originKind = static_cast<std::uint8_t>(1 + i % 6);
      op.item.fileId = id;
      op.item.epoch = epoch;
      op.parent = folders[i % kFolders];
      op.name = itemName(i);
      if (i % 3 == 0)
        op.geo = {static_cast<std::int32_t>(rng() % 90'000'000), static_cast<std::int32_t>(rng() % 180'000'000)};
      const bool thumbnail = !thumbnails.empty() && isPhotoName(op.name);
      // The ids of the timeline (photos, not documents), as loadIds reads them.
      if (isPhotoName(op.name)) ids.push_back(id);
      ops.push_back({{hlc.now(now), 1}, std::move(op)});
      if (thumbnail) {
        const std::size_t variant = i % thumbnails.size();
        const Id16 thumbId = randomId16();
        const auto stored = writePvf(thumbs.get(), toHex(thumbId) + ".pvf", fileMaster, PvfKind::Thumbnail, thumbId,
                                     epoch, thumbnails[variant]);
        ops.push_back(
            {{hlc.now(now), 1}, catalog::SetThumbOp{id, {toHex(thumbId), stored.plainSize, thumbColours[variant]}}});
      }
      if (i % kItemsPerSegment == kItemsPerSegment - 1) seal();
    }
    if (!ops.empty()) seal();
    // The first open folds the log when it is large; later opens are the steady state.
    Vault::open(dir, kPassword, 1, state, std::nullopt)->close();
  }
  void loadIds() {
    auto v = Vault::open(dir, kPassword, 1, state, std::nullopt);
    const auto open = v->openCatalogQuery({true, false, 1}, false, 0, false);
    for (std::uint64_t at = 0; at < open.total; at += 4096)
      for (auto& item : v->catalogQueryPage(open.queryId, at, 4096)) ids.push_back(item.id);
    v->close();
  }
  ~LargeVault() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

LargeVault& large() {
  static LargeVault v;
  return v;
}

struct OpenLarge {
  std::unique_ptr<Vault> vault;
  std::uint64_t queryId = 0;
  OpenLarge() {
    vault = Vault::open(large().dir, kPassword, 1, large().state, std::nullopt);
    queryId = vault->openCatalogQuery({true, false, 0}, true, 60, true).queryId;
  }
};

// The shared open handle, made on first use. Benchmarks that open the vault
// themselves close it first (the vault's lock allows one handle), so that
// they may run in any order.
std::unique_ptr<OpenLarge>& sharedOpenLarge() {
  static std::unique_ptr<OpenLarge> v;
  return v;
}

OpenLarge& openLarge() {
  auto& v = sharedOpenLarge();
  if (!v) v = std::make_unique<OpenLarge>();
  return *v;
}

void closeOpenLarge() {
  if (auto& v = sharedOpenLarge()) {
    v->vault->close();
    v.reset();
  }
}

// The large-vault figures are reported as min, median and max of five runs.
void fiveRuns(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)
      ->MeasureProcessCPUTime()
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->DisplayAggregatesOnly(true);
}

void BM_OpenVault100k(benchmark::State& state) {
  LargeVault& v = large();
  closeOpenLarge();
  std::size_t items = 0;
  for (auto _ : state) {
    auto vault = Vault::open(v.dir, kPassword, 1, v.state, std::nullopt);
    state.PauseTiming();
    items = vault->list("").size();
    vault->close();
    vault.reset();
    state.ResumeTiming();
  }
  state.counters["folders"] = static_cast<double>(items);
}
BENCHMARK(BM_OpenVault100k)->Unit(benchmark::kMillisecond)->Iterations(10)->Apply(fiveRuns);

// The password check alone (KDF tier 1), the fixed part of every open.
void BM_UnlockMetadataTier1(benchmark::State& state) {
  UniqueFd dirFd = openDir(large().dir);
  for (auto _ : state) benchmark::DoNotOptimize(unlockMetadata(dirFd.get(), kPassword));
}
BENCHMARK(BM_UnlockMetadataTier1)->Unit(benchmark::kMillisecond)->Iterations(10)->Apply(fiveRuns);

// Opening the large vault paired run by run with the password check alone
// (the KDF, the fixed part of every open): open, KDF, open, KDF … Prints the
// result lines of bench/support/paired.h; the number of pairs is
// NLA_BENCH_ROUNDS (default 5).
void BM_OpenVsKdfPaired(benchmark::State& state) {
  LargeVault& v = large();
  closeOpenLarge();
  UniqueFd dirFd = openDir(v.dir);
  const int rounds = orlimar::bench::roundsFrom(0, nullptr, "NLA_BENCH_ROUNDS", 5);
  for (auto _ : state) {
    const orlimar::bench::Pairs pairs = orlimar::bench::pairedInProcess(
        rounds,
        [&] {
          auto vault = Vault::open(v.dir, kPassword, 1, v.state, std::nullopt);
          vault->close();
        },
        [&] { benchmark::DoNotOptimize(unlockMetadata(dirFd.get(), kPassword)); });
    const std::string shape = firstOpenOnly() ? std::string("large vault, first open in the process")
                                              : "large vault, " + std::to_string(v.ids.size()) + " in its timeline";
    orlimar::bench::printMarginResult("vault open (" + shape + ") vs KDF alone", pairs, 0.5);
    orlimar::bench::printMarginResult("vault open CPU, all threads (" + shape + ") vs KDF alone", pairs, 1.0, true);
  }
}
BENCHMARK(BM_OpenVsKdfPaired)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime();

void BM_OpenQuery100k(benchmark::State& state) {
  Vault& v = *openLarge().vault;
  std::uint64_t total = 0;
  for (auto _ : state) {
    const auto open = v.openCatalogQuery({true, false, 0}, true, 60, true);
    total = open.total;
    v.closeCatalogQuery(open.queryId);
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_OpenQuery100k)->Unit(benchmark::kMillisecond)->Apply(fiveRuns);

void BM_QueryPage256(benchmark::State& state) {
  OpenLarge& o = openLarge();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const auto page = o.vault->catalogQueryPage(o.queryId, rng() % (large().ids.size() - 256), 256);
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_QueryPage256)->Unit(benchmark::kMicrosecond)->Apply(fiveRuns);

void BM_QueryIndex(benchmark::State& state) {
  OpenLarge& o = openLarge();
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const auto index = o.vault->catalogQueryIndex(o.queryId, large().ids[rng() % large().ids.size()]);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_QueryIndex)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_SearchNames100k(benchmark::State& state) {
  Vault& v = *openLarge().vault;
  std::size_t matches = 0;
  for (auto _ : state) {
    const auto found = v.searchNames("", "img 4242", true, 0);
    matches = found.matches.size();
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_SearchNames100k)->Unit(benchmark::kMillisecond)->Apply(fiveRuns);

// The first name search after an open, which also lower-cases every name.
void BM_FirstSearchAfterOpen(benchmark::State& state) {
  LargeVault& v = large();
  closeOpenLarge();
  std::size_t matches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = Vault::open(v.dir, kPassword, 1, v.state, std::nullopt);
    state.ResumeTiming();
    matches = vault->searchNames("", "img 4242", true, 0).matches.size();
    state.PauseTiming();
    vault->close();
    vault.reset();
    state.ResumeTiming();
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_FirstSearchAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(fiveRuns);

// The thumbnails of a gallery page (NLA_BENCH_THUMBS=1), decrypted in one batch.
void BM_ReadThumbnails128(benchmark::State& state) {
  OpenLarge& o = openLarge();
  const auto page = o.vault->catalogQueryPage(o.queryId, 0, 128);
  std::vector<std::string> ids;
  for (const auto& item : page) ids.push_back(item.id);
  std::size_t present = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto thumbs = o.vault->readThumbnails(ids);
    present = 0;
    for (const auto& t : thumbs)
      if (t) {
        ++present;
        bytes += t->size();
      }
  }
  if (present == 0) state.SkipWithError("the large vault has no thumbnails (NLA_BENCH_THUMBS=1)");
  state.counters["thumbnails"] = static_cast<double>(present);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadThumbnails128)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// ---- 256 MiB import against age and cp ----------------------------------------

struct ImportSetup {
  std::string root;
  std::string input;
  std::string recipient;
  std::string vaultDir;
  std::string state;
  std::vector<std::uint8_t> bytes;

  ImportSetup() {
    root = makeTempDir(benchBase(), "nla-bench-import");
    input = root + "/input.bin";
    bytes.resize(kImportBytes);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t x = rng();
      std::memcpy(bytes.data() + i, &x, 8);
    }
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string key = root + "/age.key";
    if (std::system(("age-keygen -o '" + key + "' 2>/dev/null").c_str()) == 0) {
      std::ifstream in(key);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("# public key: ", 0) == 0) recipient = line.substr(14);
    }
    vaultDir = root + "/vault";
    state = root + "/state";
    fs::create_directories(state);
    Vault::open(vaultDir, kPassword, 1, state, 1u)->close();
  }
  ~ImportSetup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ImportSetup& importSetup() {
  static ImportSetup s;
  return s;
}

void BM_Import256MiB(benchmark::State& state) {
  ImportSetup& s = importSetup();
  auto vault = Vault::open(s.vaultDir, kPassword, 1, s.state, std::nullopt);
  for (auto _ : state) {
    const std::string id =
        vault->importBytes("", "input.bin", s.bytes, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6);
    state.PauseTiming();
    vault->deleteItem(id);
    state.ResumeTiming();
  }
  vault->close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImportBytes));
}
BENCHMARK(BM_Import256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();

void runCommand(benchmark::State& state, const std::string& command) {
  ImportSetup& s = importSetup();
  const std::string output = s.root + "/output.bin";
  for (auto _ : state) {
    fs::remove(output);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("command failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fs::remove(output);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImportBytes));
}

void BM_Age256MiB(benchmark::State& state) {
  ImportSetup& s = importSetup();
  if (s.recipient.empty()) {
    state.SkipWithError("age-keygen is not installed");
    return;
  }
  const bool sync = state.range(0) != 0;
  std::string command = "age -r " + s.recipient + " -o '" + s.root + "/output.bin' '" + s.input + "'";
  if (sync) command += " && sync '" + s.root + "/output.bin'";
  state.SetLabel(sync ? "age+sync" : "age");
  runCommand(state, command);
}
BENCHMARK(BM_Age256MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_Cp256MiB(benchmark::State& state) {
  ImportSetup& s = importSetup();
  const bool sync = state.range(0) != 0;
  std::string command = "cp '" + s.input + "' '" + s.root + "/output.bin'";
  if (sync) command += " && sync '" + s.root + "/output.bin'";
  state.SetLabel(sync ? "cp+sync" : "cp");
  runCommand(state, command);
}
BENCHMARK(BM_Cp256MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
