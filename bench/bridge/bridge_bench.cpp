// Round trip of a trivial native call from the UI thread through the
// library's pool and back onto the event loop, and the codec cost of one
// catalog page of 256 VaultItems in both directions.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "nla_bridge_gen.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/bridge/native_lib_api.h"
#include "vault/bridge/native_lib_wire.h"

namespace {

// Sleeps in the event loop until something arrives instead of spinning, so it needs a
// QCoreApplication. It returns on failure too; the error only appears when the caller reads
// result().
template<class T>
void waitFor(const orlimar::engine::Future<T>& f) {
  while (!f.isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// One call is in flight at a time, so this measures latency, not throughput.
void BM_TrivialRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto f = orlimar::vaultLayoutDirs();
    waitFor(f);
    benchmark::DoNotOptimize(f.result());
  }
}
// Real time is used because this thread sleeps while the pool works, and its CPU time would miss
// that part.
BENCHMARK(BM_TrivialRoundTrip)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// The offsets 1000 and 10000 keep the digit counts fixed, so each id is 32 characters long for i
// from 0 to 255 and the items stay alike in size.
nla::bridge::VaultItem nativeItem(int i) {
  nla::bridge::VaultItem v;
  v.hidden = false;
  v.id = "0123456789abcdef0123456789ab" + std::to_string(1000 + i);
  v.name = "IMG_" + std::to_string(i) + ".HEIC";
  v.size = 3'500'000 + i;
  v.addedMs = 1'700'000'000'000 + i;
  v.originMs = 1'690'000'000'000 + i;
  // Gives 26 of the 256 items a partner, so the codec meets the optional field both set and empty.
  if (i % 10 == 0) v.livePartnerId = "fedcba9876543210fedcba98765" + std::to_string(10000 + i);
  v.latE6 = 48'137'154;
  v.lonE6 = 11'576'124;
  v.originKind = 1;
  return v;
}

// The native core writes a page, App reads it.
void BM_VaultItemPageNativeToApp(benchmark::State& state) {
  std::vector<nla::bridge::VaultItem> page;
  for (int i = 0; i < 256; ++i) page.push_back(nativeItem(i));
  for (auto _ : state) {
    nla::bridge::WireWriter w;
    // Puts one byte ahead of the page; the reader below skips it by starting at offset 1 and
    // taking one byte less.
    w.u8(0);
    nla::bridge::Codec<std::vector<nla::bridge::VaultItem>>::write(w, page);
    orlimar::bridge::WireReader r(reinterpret_cast<const char*>(w.data().data()) + 1, qsizetype(w.data().size()) - 1);
    auto items = orlimar::bridge::Codec<std::vector<orlimar::VaultItem>>::read(r);
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_VaultItemPageNativeToApp)->Repetitions(10)->ReportAggregatesOnly(true);

// App writes a page into a native request buffer, the core reads it.
void BM_VaultItemPageAppToNative(benchmark::State& state) {
  // Needs the library to be initialised, which main does before it runs any benchmark.
  const auto wire = orlimar::NativeLib::instance().api()->wire();
  std::vector<orlimar::VaultItem> page;
  for (int i = 0; i < 256; ++i) {
    const auto n = nativeItem(i);
    // The values are matched by position, so they must follow the field order of
    // orlimar::VaultItem.
    page.push_back({n.hidden, n.hiddenMark, QString::fromStdString(n.id), QString::fromStdString(n.name), n.isFolder,
                    n.size, n.addedMs, n.originMs,
                    n.livePartnerId ? std::optional<QString>(QString::fromStdString(*n.livePartnerId)) : std::nullopt,
                    n.latE6, n.lonE6, n.originKind, QString()});
  }
  for (auto _ : state) {
    // Created inside the loop, so the cost of setting up the request buffer is part of the result.
    // It must outlive the reader, which is given its data pointer.
    orlimar::bridge::WireWriter w(*wire);
    orlimar::bridge::Codec<std::vector<orlimar::VaultItem>>::write(w, page);
    nla::bridge::WireReader r(w.data(), w.size());
    auto items = nla::bridge::Codec<std::vector<nla::bridge::VaultItem>>::read(r);
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_VaultItemPageAppToNative)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

// A hand-written main is needed because the application object must exist and the native library
// must be ready before the first benchmark runs.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto init = orlimar::NativeLib::instance().init();
  waitFor(init);
  // Throws if initialisation failed, so no benchmark runs against an unready library.
  init.result();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
