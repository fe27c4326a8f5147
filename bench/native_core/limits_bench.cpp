// The core's bulk paths against the limits of this machine, all measured in
// the same run (wall time, min / median / max of 5 runs each):
//
//   limits   SHA-256 on one core and on all cores, XChaCha20-Poly1305 in
//            64 KiB chunks on one core and on all cores, `cp` + `sync` of the
//            same bytes, a plain loopback TCP stream of the same bytes
//   import   one 256 MiB file and four 256 MiB files through importMany from
//            files (as App imports), beside `age` + `sync` (four processes at
//            once for four files); NLA_BENCH_PHOTOS=<n> adds n generated
//            photos of 3-6 MB beside eight `age` processes at once
//   check    the integrity check of a vault holding one 1 GiB item
//   proxy    one GET of that 1 GiB item through the media proxy
//
// Each target is printed as a ratio of the figures of the same run. Inputs go
// to $NLA_BENCH_DIR (default: the temp folder), so imports, cp and age write
// to the same disk. NLA_BENCH_ONLY=<names> (a comma-separated subset of one,
// four, check, proxy) measures only those beside the limits. Run by hand:
// build/bin/nla_limits_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "proxy/media_proxy.h"
#include "proxy/pvf_media_source.h"
#include "storage/aead.h"
#include "storage/compute_pool.h"
#include "storage/crypto.h"
#include "storage/pvf.h"
#include "vault/vault.h"

namespace {

using namespace nla;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "benchmark password";
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kFileBytes = 256 * MiB;
constexpr std::uint64_t kBigBytes = 1024 * MiB;
constexpr int kRuns = 5;

struct Figures {
  std::vector<double> seconds;
  double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

double timed(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Figures measure(const std::function<void()>& fn, const std::function<void()>& between = {}) {
  Figures f;
  for (int i = 0; i < kRuns; ++i) {
    f.seconds.push_back(timed(fn));
    if (between) between();
  }
  return f;
}

void printTime(const char* what, const Figures& f, std::uint64_t bytes) {
  std::printf("  %-44s %8.3f %8.3f %8.3f s   %7.0f MB/s (median)\n", what, f.min(), f.median(), f.max(),
              static_cast<double>(bytes) / 1e6 / f.median());
}

// Ratios of two figures of the same run: for each of min/median/max, the
// numerator's figure over the denominator's figure.
void printRatio(const char* what, const Figures& num, const Figures& den, const char* target) {
  std::printf("  %-44s %8.2f %8.2f %8.2f     target %s\n", what, num.min() / den.min(), num.median() / den.median(),
              num.max() / den.max(), target);
}

Figures larger(const Figures& a, const Figures& b) {
  Figures f;
  for (int i = 0; i < kRuns; ++i) f.seconds.push_back(std::max(a.seconds[i], b.seconds[i]));
  return f;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

void writeRandomFile(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(MiB / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < bytes; written += MiB) {
    for (auto& x : block) x = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(MiB, bytes - written)));
  }
}

std::vector<std::uint8_t> randomBuffer(std::uint64_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  randomBytes(b);
  return b;
}

// True when NLA_BENCH_ONLY is unset or names `what`.
bool wanted(const std::string& what) {
  const char* only = std::getenv("NLA_BENCH_ONLY");
  return !only || ("," + std::string(only) + ",").find("," + what + ",") != std::string::npos;
}

// ---- limits ------------------------------------------------------------------------------

// SHA-256 of `bytes` spread over `threads` threads (each hashes its own share).
void sha256On(std::span<const std::uint8_t> bytes, std::size_t threads) {
  std::vector<std::thread> pool;
  const std::size_t share = bytes.size() / threads;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      Sha256 h;
      h.update(bytes.subspan(t * share, t + 1 == threads ? bytes.size() - t * share : share));
      h.finish();
    });
  for (auto& t : pool) t.join();
}

// XChaCha20-Poly1305 of `bytes` in 64 KiB chunks spread over `threads` threads.
void chachaOn(std::span<const std::uint8_t> bytes, std::size_t threads) {
  const auto key = randomBuffer(32);
  const auto nonce = randomBuffer(24);
  const std::size_t chunks = bytes.size() / kPvfChunkSize;
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<std::uint8_t> out(kPvfChunkSize + kXChaChaTagBytes);
      for (std::size_t c = t; c < chunks; c += threads)
        xchachaSeal(out, bytes.subspan(c * kPvfChunkSize, kPvfChunkSize), {},
                    std::span<const std::uint8_t, 24>(nonce.data(), 24),
                    std::span<const std::uint8_t, 32>(key.data(), 32));
    });
  for (auto& t : pool) t.join();
}

// `bytes` from one socket to another over 127.0.0.1, written 1 MiB at a time.
void loopbackStream(std::uint64_t bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen");
  std::thread sender([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> block(MiB, 'x');
    for (std::uint64_t sent = 0; sent < bytes;) {
      const ssize_t n = ::send(fd, block.data(), std::min<std::uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  proxy_test::TestClient client(ntohs(addr.sin_port));
  const std::size_t received = client.readToEnd();
  sender.join();
  ::close(listener);
  if (received != bytes) throw std::runtime_error("loopback stream cut short");
}

// ---- the vault ----------------------------------------------------------------------------

struct Quiet : Vault::JobListener {
  bool progress(std::uint64_t, std::uint64_t) override { return true; }
};

struct Bench {
  std::string root;
  std::string recipient;

  Bench() {
    const fs::path base =
        std::getenv("NLA_BENCH_DIR") ? fs::path(std::getenv("NLA_BENCH_DIR")) : fs::temp_directory_path();
    std::string pattern = (base / "nla-limits-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const std::string key = root + "/age.key";
    if (std::system(("age-keygen -o " + shellQuoted(key) + " 2>/dev/null").c_str()) == 0) {
      std::ifstream in(key);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("# public key: ", 0) == 0) recipient = line.substr(14);
    }
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::unique_ptr<Vault> newVault(const std::string& name) {
    fs::create_directories(root + "/" + name + "-state");
    return Vault::open(root + "/" + name, kPassword, 1, root + "/" + name + "-state", 1u);
  }

  // cp of the inputs into a fresh folder, then sync of the copies.
  Figures cpSync(const std::vector<std::string>& inputs) {
    const std::string out = root + "/cp";
    fs::create_directories(out);
    std::string files;
    for (const auto& in : inputs) files += " " + shellQuoted(in);
    return measure([&] { run("cp" + files + " " + shellQuoted(out) + "/ && sync " + shellQuoted(out) + "/*"); },
                   [&] { fs::remove_all(out), fs::create_directories(out); });
  }

  // One `age` process per input, all at once, then sync of their outputs.
  Figures ageSync(const std::vector<std::string>& inputs, std::size_t atOnce) {
    const std::string out = root + "/age";
    std::string script = "set -e; ";
    for (std::size_t first = 0; first < inputs.size(); first += atOnce) {
      std::string batch;
      for (std::size_t i = first; i < std::min(inputs.size(), first + atOnce); ++i)
        batch += "age -r " + recipient + " -o " + shellQuoted(out + "/" + std::to_string(i)) + " " +
                 shellQuoted(inputs[i]) + " & ";
      script += batch + "wait; ";
    }
    script += "sync " + shellQuoted(out) + "/*\n";
    fs::create_directories(out);
    // From a file: the script of a large set is longer than one command-line argument may be.
    const std::string scriptPath = root + "/age.sh";
    std::ofstream(scriptPath) << script;
    return measure([&] { run("bash " + shellQuoted(scriptPath)); },
                   [&] { fs::remove_all(out), fs::create_directories(out); });
  }

  // Imports `inputs` beside cp + sync and `age` + sync (ageAtOnce processes at
  // once) of the same files; prints the import's ratio to the larger of
  // `hashLimit` and cp + sync.
  void compareImport(Vault& v, const std::vector<std::string>& inputs, std::uint64_t bytes, const std::string& what,
                     const Figures& hashLimit, const std::string& hashLabel, std::size_t ageAtOnce) {
    const Figures cp = cpSync(inputs);
    printTime(("cp + sync, " + what).c_str(), cp, bytes);
    const Figures imported = importFiles(v, inputs);
    printTime(("import, " + what).c_str(), imported, bytes);
    if (!recipient.empty())
      printTime((std::to_string(ageAtOnce) + " x age at once + sync, " + what).c_str(), ageSync(inputs, ageAtOnce),
                bytes);
    printRatio(("import / max(" + hashLabel + ", cp + sync)").c_str(), imported, larger(hashLimit, cp), "<= 1.2");
  }

  Figures importFiles(Vault& v, const std::vector<std::string>& inputs) {
    std::vector<Vault::ImportPath> items;
    for (const auto& in : inputs) items.push_back({in, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 2});
    std::vector<std::string> ids;
    return measure(
        [&] {
          Quiet quiet;
          const auto r = v.importMany("", items, quiet);
          for (const auto& id : r.ids) {
            if (!id) throw std::runtime_error("an import failed");
            ids.push_back(*id);
          }
        },
        [&] {
          for (const auto& id : ids) v.deleteItem(id);
          ids.clear();
          run("sync");
        });
  }
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    Bench b;
    const std::size_t cores = usableCores();
    std::printf("nla_limits_bench: %zu usable cores, compute pool of %zu threads, AEAD on %s, folder %s\n", cores,
                ComputePool::shared().threadCount(), xchachaUsesOpenSsl() ? "OpenSSL" : "libsodium", b.root.c_str());
    std::printf("  %-44s %8s %8s %8s\n", "", "min", "median", "max");

    // Limits.
    const auto memory = randomBuffer(kBigBytes);
    const std::span<const std::uint8_t> file256(memory.data(), kFileBytes);
    const Figures sha1 = measure([&] { sha256On(file256, 1); });
    printTime("SHA-256, one core, 256 MiB", sha1, kFileBytes);
    const Figures chacha1 = measure([&] { chachaOn(memory, 1); });
    printTime("XChaCha20-Poly1305, one core, 1 GiB", chacha1, kBigBytes);
    const Figures chachaAll = measure([&] { chachaOn(memory, cores); });
    printTime("XChaCha20-Poly1305, all cores, 1 GiB", chachaAll, kBigBytes);
    const Figures tcp = measure([&] { loopbackStream(kBigBytes); });
    printTime("loopback TCP stream, 1 GiB", tcp, kBigBytes);

    std::vector<std::string> inputs;
    for (int i = 0; i < (wanted("four") ? 4 : wanted("one") ? 1 : 0); ++i) {
      inputs.push_back(b.root + "/input" + std::to_string(i) + ".bin");
      writeRandomFile(inputs.back(), kFileBytes, 100 + i);
    }
    run("sync");

    auto vault = b.newVault("vault");
    if (wanted("one"))
      b.compareImport(*vault, {inputs[0]}, kFileBytes, "one 256 MiB file", sha1, "SHA-256 one core", 1);
    if (wanted("four"))
      b.compareImport(*vault, inputs, 4 * kFileBytes, "four 256 MiB files", sha1, "SHA-256 one file", 4);
    vault->close();
    for (const auto& in : inputs) fs::remove(in);

    // Photos.
    if (const char* photos = std::getenv("NLA_BENCH_PHOTOS")) {
      const std::size_t count = std::strtoul(photos, nullptr, 10);
      std::mt19937_64 rng(5);
      std::vector<std::string> set;
      std::uint64_t total = 0;
      fs::create_directories(b.root + "/photos");
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t size = 3 * MiB + rng() % (3 * MiB);
        set.push_back(b.root + "/photos/IMG_" + std::to_string(i) + ".jpg");
        writeRandomFile(set.back(), size, 1000 + i);
        total += size;
      }
      run("sync");
      auto photoVault = b.newVault("photos-vault");
      std::vector<std::uint8_t> all;
      all.reserve(total);
      for (const auto& p : set) {
        std::ifstream in(p, std::ios::binary);
        all.insert(all.end(), std::istreambuf_iterator<char>(in), {});
      }
      const Figures shaAll = measure([&] { sha256On(all, cores); });
      all = {};
      printTime("SHA-256, all cores, the photo set", shaAll, total);
      b.compareImport(*photoVault, set, total, "the photo set", shaAll, "SHA-256 all cores", 8);
      photoVault->close();
      fs::remove_all(b.root + "/photos");
    }

    // Integrity check and proxy over one 1 GiB item.
    if (!wanted("check") && !wanted("proxy")) return 0;
    const std::string bigInput = b.root + "/movie.mp4";
    writeRandomFile(bigInput, kBigBytes, 9);
    auto big = b.newVault("big");
    Quiet quiet;
    const std::vector<Vault::ImportPath> items{{bigInput, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 2}};
    const auto imported = big->importMany("", items, quiet);
    if (imported.ids.size() != 1 || !imported.ids[0]) throw std::runtime_error("import failed");
    fs::remove(bigInput);

    if (wanted("check")) {
      const Figures check = measure([&] {
        const auto r = big->checkIntegrity(quiet);
        if (!r.issues.empty()) throw std::runtime_error("integrity issues");
      });
      printTime("integrity check, 1 GiB", check, kBigBytes);
      printRatio("all-core AEAD time / check time", chachaAll, check, ">= 0.7");
    }

    if (wanted("proxy")) {
      Vault::ContentStream content = big->openContentStream(*imported.ids[0]);
      auto source = std::make_shared<PvfMediaSource>(std::move(content.reader));
      const std::string url = MediaProxy::instance().registerUrl(
          "bench", [source]() -> std::shared_ptr<MediaSource> { return source; }, content.name);
      const proxy_test::UrlParts parts = proxy_test::splitUrl(url);
      const Figures proxy = measure([&] {
        proxy_test::TestClient client(parts.port);
        if (!client.sendRequest("GET", parts.path, "Connection: close\r\n")) throw std::runtime_error("send failed");
        if (client.readToEnd() < kBigBytes) throw std::runtime_error("proxy stream cut short");
      });
      printTime("media proxy, one stream of 1 GiB", proxy, kBigBytes);
      printRatio("loopback TCP time / proxy time", tcp, proxy, ">= 0.5");
      MediaProxy::instance().releaseOwner("bench");
    }
    big->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nla_limits_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
