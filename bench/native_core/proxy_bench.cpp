// Media proxy throughput: one 1 GiB item streamed from the vault through the
// loopback proxy, compared in the same run with reading the plain source file.
//
//   plain_read   read() of the plain file into a 1 MiB buffer
//   plain_cat    `cat file > /dev/null`
//   proxy_get    a GET of the item's URL by an in-process client (no range: 200, whole item)
//   proxy_range  the same as 16 consecutive 64 MiB ranges on one keep-alive connection
//   proxy_curl   `curl -s -o /dev/null URL`
//   proxy_flood  one small GET on a new connection right after 2,000 idle and
//                2,000 unfinished connections were opened (time of the GET only);
//                /live: another thread keeps opening such connections meanwhile
//
// The plain file and the vault's object file are written just before, so both
// are read from the page cache: the figures compare decryption and HTTP with a
// plain copy, not disks. NLA_BENCH_DIR picks the folder (default: the temp folder).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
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
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "proxy/media_proxy.h"
#include "proxy/pvf_media_source.h"
#include "storage/errors.h"
#include "storage/pvf.h"
#include "vault/vault.h"

namespace {

using namespace nla;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "benchmark password";
// The item size is a multiple of kRangeBytes and of the 8 MiB block that Setup writes. The file
// therefore comes out at exactly this length, and 16 ranges of 64 MiB cover it with no short last
// range. Change either constant only in a way that keeps this true.
constexpr std::uint64_t kItemBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kRangeBytes = std::uint64_t{64} << 20;

struct Quiet : Vault::JobListener {
  bool progress(std::uint64_t, std::uint64_t) override { return true; }
};

struct Setup {
  fs::path root;
  std::string plainPath;
  std::unique_ptr<Vault> vault;
  std::string url;
  std::uint16_t port = 0;
  std::string target;  // "/<token>/<token>"

  Setup() {
    const char* base = std::getenv("NLA_BENCH_DIR");
    root =
        fs::path(base ? base : fs::temp_directory_path().string()) / ("nla-proxy-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "state");
    plainPath = (root / "movie.mp4").string();
    {
      // The fixed seed gives the same sequence of blocks on every run. Each block holds 1,048,576
      // words, so 128 passes of the loop make up the 1 GiB.
      std::mt19937_64 rng(7);
      std::vector<std::uint64_t> block((std::size_t{8} << 20) / 8);
      std::ofstream out(plainPath, std::ios::binary);
      for (std::uint64_t written = 0; written < kItemBytes; written += block.size() * 8) {
        for (auto& x : block) x = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    vault = Vault::open((root / "vault").string(), kPassword, 1, (root / "state").string(), 1u);
    Quiet quiet;
    const std::vector<Vault::ImportPath> inputs{{plainPath, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 2}};
    const auto imported = vault->importMany("", inputs, quiet);
    // The entry for the one input must hold an id, because it is dereferenced just below.
    if (imported.ids.size() != 1 || !imported.ids[0]) throw std::runtime_error("import failed");
    Vault::ContentStream content = vault->openContentStream(*imported.ids[0]);
    // The lambda holds its own share of the source, so the source outlives this constructor, and
    // every call returns the same object. Only content.reader is moved from, so content.name can
    // still be used below.
    auto source = std::make_shared<PvfMediaSource>(std::move(content.reader));
    url = MediaProxy::instance().registerUrl(
        "bench", [source]() -> std::shared_ptr<MediaSource> { return source; }, content.name);
    // http://127.0.0.1:<port>/<a>/<b>
    const std::size_t portAt = std::strlen("http://127.0.0.1:");
    const std::size_t slash = url.find('/', portAt);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(portAt, slash - portAt)));
    target = url.substr(slash);
  }
  ~Setup() {
    // The URL is released before the vault closes, because the source registered under this owner
    // reads through a reader obtained from that vault. The folder goes last, and the error_code
    // overload keeps a failed removal from throwing out of a destructor.
    MediaProxy::instance().releaseOwner("bench");
    if (vault) vault->close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call. Benchmarks call it before their timed loop, so writing and importing
// the item is not measured, and a run filtered to proxy_flood never builds it.
Setup& setup() {
  static Setup s;
  return s;
}

class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the proxy");
    // Requests are small, so without this option Nagle's algorithm could hold one back on a reused
    // connection and add a delay to the figures.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  // Sends a GET and reads the whole response body; returns its length.
  std::uint64_t get(const Setup& s, const std::string& range) {
    // HTTP/1.1 keeps the connection open unless told otherwise, which lets BM_ProxyRanges send its
    // next request on the same socket.
    std::string request = "GET " + s.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    if (!range.empty()) request += "Range: bytes=" + range + "\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the process. A partial send counts as a failure too.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
    // Head up to the blank line (kept in buf_ with what followed it).
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    // The status line is not examined; the in-process benchmarks compare the summed lengths with
    // the bytes they expect. The name and its separator take 16 characters, and stoull stops at
    // the line end after the digits.
    const std::size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) throw std::runtime_error("no Content-Length");
    std::uint64_t remaining = std::stoull(head.substr(at + 16));
    const std::uint64_t length = remaining;
    // fill() may have read part of the body along with the head. If 4096 bytes arrived and the
    // head with its blank line took 200, then 3896 body bytes are already here and only the rest
    // is received below.
    const std::uint64_t buffered = std::min<std::uint64_t>(remaining, buf_.size());
    buf_.erase(0, buffered);
    remaining -= buffered;
    std::vector<char> chunk(std::size_t{1} << 20);
    while (remaining > 0) {
      // Capping the read at what remains keeps it from taking bytes of a later response on the
      // same connection.
      const ssize_t n = ::recv(fd_, chunk.data(), std::min<std::uint64_t>(chunk.size(), remaining), 0);
      if (n <= 0) throw std::runtime_error("connection closed early");
      remaining -= static_cast<std::uint64_t>(n);
    }
    return length;
  }

 private:
  void fill() {
    char b[4096];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // Zero means the peer closed and a negative value is an error. Throwing on both stops the loop
    // in get() from spinning on a dead connection.
    if (n <= 0) throw std::runtime_error("connection closed early");
    buf_.append(b, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string buf_;
};

// The library expects the total over all iterations, not the bytes of one, so callers pass sums.
void finish(benchmark::State& state, std::uint64_t bytes) { state.SetBytesProcessed(static_cast<std::int64_t>(bytes)); }

void BM_PlainRead(benchmark::State& state) {
  Setup& s = setup();
  std::vector<char> buf(std::size_t{1} << 20);
  std::uint64_t total = 0;
  for (auto _ : state) {
    const int fd = ::open(s.plainPath.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  finish(state, total);
}

void BM_PlainCat(benchmark::State& state) {
  Setup& s = setup();
  // The time includes starting a shell and cat. The CPU figure covers this process only, so it
  // leaves out what cat itself uses.
  const std::string command = "cat '" + s.plainPath + "' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  finish(state, kItemBytes * state.iterations());
}

void BM_ProxyGet(benchmark::State& state) {
  Setup& s = setup();
  std::uint64_t total = 0;
  for (auto _ : state) {
    Connection c(s.port);
    total += c.get(s, "");
  }
  // Three iterations must add up to 3 GiB; a response with any other length marks the run as
  // failed.
  if (total != kItemBytes * state.iterations()) state.SkipWithError("short response");
  finish(state, total);
}

void BM_ProxyRanges(benchmark::State& state) {
  Setup& s = setup();
  std::uint64_t total = 0;
  for (auto _ : state) {
    Connection c(s.port);
    // HTTP ranges include their last byte, hence the minus one: the first is 0-67108863 and the
    // sixteenth 1006632960-1073741823.
    for (std::uint64_t at = 0; at < kItemBytes; at += kRangeBytes)
      total += c.get(s, std::to_string(at) + "-" + std::to_string(at + kRangeBytes - 1));
  }
  if (total != kItemBytes * state.iterations()) state.SkipWithError("short response");
  finish(state, total);
}

void BM_ProxyCurl(benchmark::State& state) {
  Setup& s = setup();
  // With -f curl exits with an error on an HTTP error status, so an error page cannot pass for a
  // fast download.
  const std::string command = "curl -s -f -o /dev/null '" + s.url + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  finish(state, kItemBytes * state.iterations());
}

// A small item in memory; the flood needs no vault.
class SmallSource final : public MediaSource {
 public:
  std::uint64_t size() override { return bytes_.size(); }
  void read(std::uint64_t begin, std::uint64_t endExclusive,
            const std::function<bool(const std::uint8_t*, std::size_t)>& sink) override {
    // The whole range goes out in one call, so the sink's answer has no further chunk to stop.
    sink(bytes_.data() + begin, endExclusive - begin);
  }

 private:
  const std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(4096, 7);
};

void BM_ProxyFlood(benchmark::State& state) {
  // The proxy runs in this process, so both ends of each flood connection use up its descriptors:
  // 4,000 connections need about 8,000. The soft limit is raised to the hard one to make room.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto source = std::make_shared<SmallSource>();
  const std::string url = MediaProxy::instance().registerUrl(
      "bench-flood", [source]() -> std::shared_ptr<MediaSource> { return source; }, "photo.jpg");
  const proxy_test::UrlParts parts = proxy_test::splitUrl(url);
  const bool live = state.range(0) != 0;
  for (auto _ : state) {
    // Declared inside the loop body, so the flood stays in scope until after the timed GET.
    proxy_test::Flood flood;
    if (!flood.open(parts.port, parts.path, 4000)) {
      state.SkipWithError("the proxy stopped accepting");
      break;
    }
    // The thread captures this flag by reference, so it must be joined before the pass ends.
    std::atomic<bool> stop{false};
    std::thread more;
    if (live)
      more = std::thread([&] {
        while (!stop.load()) {
          proxy_test::Flood batch;
          batch.open(parts.port, parts.path, 200);
        }
      });
    // The clock starts once the flood is open and takes in connecting the new client as well as
    // its request.
    const auto start = std::chrono::steady_clock::now();
    proxy_test::TestClient client(parts.port);
    const proxy_test::Response r = client.request("GET", parts.path);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Stopping and joining come after the time is recorded, so they do not count, and before the
    // failure check, because leaving the loop with a joinable thread would terminate the process.
    stop.store(true);
    if (more.joinable()) more.join();
    if (r.status != 200 || !r.complete) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  MediaProxy::instance().releaseOwner("bench-flood");
}

// Receives one value per repetition; the list must not be empty, since the result is dereferenced.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Three timed runs of a whole stream, with the CPU time of every thread.
void threeRuns(benchmark::internal::Benchmark* b) {
  b->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_PlainRead)->Name("plain_read")->Apply(threeRuns);
BENCHMARK(BM_PlainCat)->Name("plain_cat")->Apply(threeRuns);
BENCHMARK(BM_ProxyGet)->Name("proxy_get")->Apply(threeRuns);
BENCHMARK(BM_ProxyRanges)->Name("proxy_range")->Apply(threeRuns);
BENCHMARK(BM_ProxyCurl)->Name("proxy_curl")->Apply(threeRuns);
// One iteration per repetition makes each of the 15 samples a single GET against a fresh flood, so
// min and max are those of individual requests. Manual time makes the library use the value from
// SetIterationTime rather than the whole pass.
BENCHMARK(BM_ProxyFlood)
    ->Name("proxy_flood")
    ->MeasureProcessCPUTime()
    ->ArgName("live")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly()
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
