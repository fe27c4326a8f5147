// The core's bulk paths beside this machine's limits, each paired run by run
// with its reference (ours, reference, ours, reference …; see
// bench/support/paired.h), with every thread's CPU counted:
//
//   import   one 256 MiB file and four 256 MiB files through importMany from
//            files (as App imports), beside the larger of SHA-256 of the same
//            bytes and `cp` + `sync` of the same files; `age` + `sync` (four
//            processes at once for four files) as a second reference without
//            a target. NLA_BENCH_PHOTOS=<n> adds n generated photos of 3-6 MB
//            beside SHA-256 on all cores, cp + sync and eight `age` at once
//   check    the integrity check of a vault holding one 1 GiB item beside
//            OpenSSL's ChaCha20-Poly1305 of 1 GiB in 64 KiB chunks on all cores
//   proxy    one GET of that 1 GiB item through the media proxy beside a
//            plain loopback TCP stream of the same number of bytes
//
// Inputs go to $NLA_BENCH_DIR (default: the temp folder), so imports, cp and
// age write to the same disk. NLA_BENCH_ONLY=<names> (a comma-separated subset
// of one, four, check, proxy) measures only those. The number of pairs is the
// first argument or NLA_BENCH_ROUNDS (default 5). Run by hand:
// build/bin/nla_limits_bench [pairs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include <openssl/evp.h>

#include "../support/paired.h"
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

using orlimar::bench::Pairs;
using orlimar::bench::Sample;
using orlimar::bench::timed;

int gRounds = 5;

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

// OpenSSL's ChaCha20-Poly1305 of `bytes` in 64 KiB chunks (each under its
// own nonce, as a vault's chunks are) spread over `threads` threads.
void opensslChachaOn(std::span<const std::uint8_t> bytes, std::size_t threads) {
  const auto key = randomBuffer(32);
  const std::size_t chunks = bytes.size() / kPvfChunkSize;
  std::vector<std::thread> pool;
  std::atomic<bool> failed{false};
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      std::vector<std::uint8_t> out(kPvfChunkSize + 16);
      std::uint8_t nonce[12] = {};
      for (std::size_t c = t; c < chunks; c += threads) {
        std::memcpy(nonce, &c, sizeof c);
        int len = 0;
        const bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
                        EVP_EncryptUpdate(ctx, out.data(), &len, bytes.data() + c * kPvfChunkSize,
                                          static_cast<int>(kPvfChunkSize)) == 1 &&
                        EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kPvfChunkSize) == 1;
        if (!ok) failed = true;
      }
      EVP_CIPHER_CTX_free(ctx);
    });
  for (auto& t : pool) t.join();
  if (failed) throw std::runtime_error("OpenSSL ChaCha20-Poly1305 failed");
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

  // cp of the inputs into a fresh folder, then sync of the copies; the
  // children's CPU from their rusage.
  Sample cpSync(const std::vector<std::string>& inputs) {
    const std::string out = root + "/cp";
    fs::remove_all(out);
    fs::create_directories(out);
    std::string files;
    for (const auto& in : inputs) files += " " + shellQuoted(in);
    const auto s = orlimar::bench::runChild(
        {"bash", "-c", "cp" + files + " " + shellQuoted(out) + "/ && sync " + shellQuoted(out) + "/*"});
    if (!s) throw std::runtime_error("cp + sync failed");
    fs::remove_all(out);
    return *s;
  }

  // One `age` process per input, `atOnce` at a time, then sync of their outputs.
  Sample ageSync(const std::vector<std::string>& inputs, std::size_t atOnce) {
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
    fs::remove_all(out);
    fs::create_directories(out);
    // From a file: the script of a large set is longer than one command-line argument may be.
    const std::string scriptPath = root + "/age.sh";
    std::ofstream(scriptPath) << script;
    const auto s = orlimar::bench::runChild({"bash", scriptPath});
    if (!s) throw std::runtime_error("age + sync failed");
    fs::remove_all(out);
    return *s;
  }

  // Imports `inputs`, pair by pair beside the larger of `hash` (SHA-256 of
  // the same bytes in memory) and cp + sync of the same files, and beside
  // `age` + sync (ageAtOnce processes at once) when age is there.
  void compareImport(Vault& v, const std::vector<std::string>& inputs, const std::string& what,
                     const std::function<void()>& hash, std::size_t ageAtOnce) {
    Pairs limit, age;
    for (int i = 0; i < gRounds; ++i) {
      const Sample ours = importFiles(v, inputs);
      const Sample h = timed(hash);
      const Sample cp = cpSync(inputs);
      limit.ours.push_back(ours);
      limit.reference.push_back({std::max(h.wall, cp.wall), h.cpu + cp.cpu});
      if (!recipient.empty()) {
        age.ours.push_back(ours);
        age.reference.push_back(ageSync(inputs, ageAtOnce));
      }
    }
    orlimar::bench::printWallResult("import " + what + " vs max(SHA-256, cp + sync)", limit, 1.2);
    orlimar::bench::printCpuResult("import " + what + " CPU vs SHA-256 + cp + sync", limit, 0);
    if (!recipient.empty())
      orlimar::bench::printWallResult("import " + what + " vs " + std::to_string(ageAtOnce) + " x age + sync", age, 0);
  }

  // One import of `inputs`, then (untimed) their deletion and a sync.
  Sample importFiles(Vault& v, const std::vector<std::string>& inputs) {
    std::vector<Vault::ImportPath> items;
    for (const auto& in : inputs) items.push_back({in, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 2});
    std::vector<std::string> ids;
    const Sample s = timed([&] {
      Quiet quiet;
      const auto r = v.importMany("", items, quiet);
      for (const auto& id : r.ids) {
        if (!id) throw std::runtime_error("an import failed");
        ids.push_back(*id);
      }
    });
    for (const auto& id : ids) v.deleteItem(id);
    run("sync");
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    gRounds = orlimar::bench::roundsFrom(argc, argv, "NLA_BENCH_ROUNDS", 5);
    Bench b;
    const std::size_t cores = usableCores();
    std::printf("nla_limits_bench: %zu usable cores, compute pool of %zu threads, AEAD on %s, %d pairs, folder %s\n",
                cores, ComputePool::shared().threadCount(), xchachaUsesOpenSsl() ? "OpenSSL" : "libsodium", gRounds,
                b.root.c_str());

    std::vector<std::string> inputs;
    for (int i = 0; i < (wanted("four") ? 4 : wanted("one") ? 1 : 0); ++i) {
      inputs.push_back(b.root + "/input" + std::to_string(i) + ".bin");
      writeRandomFile(inputs.back(), kFileBytes, 100 + i);
    }
    run("sync");

    if (!inputs.empty()) {
      // The files' bytes in memory, for the hash of the same bytes.
      std::vector<std::uint8_t> bytes;
      for (const auto& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), {});
      }
      auto vault = b.newVault("vault");
      if (wanted("one"))
        b.compareImport(
            *vault, {inputs[0]}, "one 256 MiB file",
            [&] { sha256On(std::span<const std::uint8_t>(bytes.data(), kFileBytes), 1); }, 1);
      if (wanted("four"))
        b.compareImport(
            *vault, inputs, "four 256 MiB files",
            [&] { sha256On(std::span<const std::uint8_t>(bytes.data(), kFileBytes), 1); }, 4);
      vault->close();
      for (const auto& in : inputs) fs::remove(in);
    }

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
      b.compareImport(
          *photoVault, set, "the photo set", [&] { sha256On(all, cores); }, 8);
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
      const auto memory = randomBuffer(kBigBytes);
      const Pairs check = orlimar::bench::pairedInProcess(
          gRounds,
          [&] {
            const auto r = big->checkIntegrity(quiet);
            if (!r.issues.empty()) throw std::runtime_error("integrity issues");
          },
          [&] { opensslChachaOn(memory, cores); });
      // The check may take at most 1 / 0.7 of the all-core AEAD's time.
      orlimar::bench::printWallResult("integrity check 1 GiB vs OpenSSL ChaCha20-Poly1305 all cores", check, 1 / 0.7);
      orlimar::bench::printCpuResult("integrity check 1 GiB CPU vs OpenSSL ChaCha20-Poly1305", check, 0);
    }

    if (wanted("proxy")) {
      Vault::ContentStream content = big->openContentStream(*imported.ids[0]);
      auto source = std::make_shared<PvfMediaSource>(std::move(content.reader));
      const std::string url = MediaProxy::instance().registerUrl(
          "bench", [source]() -> std::shared_ptr<MediaSource> { return source; }, content.name);
      const proxy_test::UrlParts parts = proxy_test::splitUrl(url);
      const Pairs proxy = orlimar::bench::pairedInProcess(
          gRounds,
          [&] {
            proxy_test::TestClient client(parts.port);
            if (!client.sendRequest("GET", parts.path, "Connection: close\r\n"))
              throw std::runtime_error("send failed");
            if (client.readToEnd() < kBigBytes) throw std::runtime_error("proxy stream cut short");
          },
          [&] { loopbackStream(kBigBytes); });
      // The proxy may take at most twice the plain stream's time.
      orlimar::bench::printWallResult("media proxy 1 GiB vs loopback TCP stream", proxy, 2.0);
      orlimar::bench::printCpuResult("media proxy 1 GiB CPU vs loopback TCP stream", proxy, 0);
      MediaProxy::instance().releaseOwner("bench");
    }
    big->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nla_limits_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
