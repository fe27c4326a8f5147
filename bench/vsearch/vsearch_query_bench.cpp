// Text query to results over a large visual index: 100,000 photos indexed as
// random unit vectors, saved and loaded by the visual search controller as
// the vault's index blob; then queries through the controller with the tiny
// text model and a small tokenizer. The figure that matters excludes the
// text model's inference: the time from a query vector to the hits, through
// the native index as the controller calls it (bridge included).
//   build/bin/vsearch_query_bench [photos] [queries]
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vsearch/controller.h"
#include "vsearch/embed_worker.h"
#include "vsearch/embedder.h"
#include "vsearch/text_embedder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

using namespace orlimar;

namespace {

// Runs this thread's event loop until the future is finished. Futures completed by a queued event,
// as nextTurn() completes its own, would never finish if the main thread simply blocked.
template<typename T>
decltype(auto) wait(const engine::Future<T>& f) {
  while (!f.isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return f.result();
}

// Ends the process with status 1 if the file cannot be opened, so callers have no error value to
// check.
QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
    std::exit(1);
  }
  return file.readAll();
}

// Takes its own copy of the samples because sorting reorders them. It needs at least one sample;
// with 50, the median is the element at index 25, the upper of the two middle ones.
void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s min %7.3f ms  median %7.3f ms  max %7.3f ms\n", name, ms.front(), ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  // atoi gives 0 for text that is not a number; the clamp turns that into 1, so report() gets at
  // least one sample.
  const int queries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;

  QTemporaryDir dir;
  QProcess python;
  python.start(QStringLiteral(VSEARCH_PYTHON), {QStringLiteral(VSEARCH_MODEL_SCRIPT), dir.path()});
  python.waitForFinished(120000);
  if (python.exitCode() != 0) {
    std::fprintf(stderr, "cannot write the tiny models (python3-onnx)\n");
    return 1;
  }
  wait(NativeLib::instance().init());

  std::printf("indexing %d random unit vectors...\n", photos);
  // The fixed seed repeats the same sequence on each run. Normally distributed components scaled
  // to unit length spread the directions evenly over the sphere.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  auto index = wait(VisualIndex::newInstance());
  std::vector<engine::Future<void>> pending;
  for (int i = 0; i < photos; ++i) {
    std::vector<float> v(kEmbedDimensions);
    for (float& x : v) x = normal(random);
    // The id is the photo number in hexadecimal, zero-padded to 32 digits: photo 255 becomes
    // thirty zeros and ff. The exclusion ids further down must use the same format to match.
    pending.push_back(index->upsert(QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')), l2normalize(v)));
    // Keeps at most 512 upserts unfinished. 100,000 photos make 195 full batches, and the
    // remaining 160 are awaited after the loop.
    if (pending.size() == 512) {
      for (const auto& f : pending) wait(f);
      pending.clear();
    }
  }
  for (const auto& f : pending) wait(f);
  std::map<QString, QByteArray> blobs;
  blobs[QStringLiteral("vsearch_index_siglip2_b16_224_q4f16_rgb_v2")] = wait(index->serialize());
  index->dispose();
  std::printf("index blob: %.1f MB\n", blobs.begin()->second.size() / 1e6);

  IndexStore store;
  // The store callbacks hold blobs by reference, so it has to outlive the controller; being
  // declared earlier, it is destroyed later.
  store.put = [&](const QString& n, const QByteArray& b) {
    blobs[n] = b;
    return engine::makeReadyFuture();
  };
  store.get = [&](const QString& n) {
    const auto it = blobs.find(n);
    return engine::makeReadyFuture(it == blobs.end() ? std::optional<QByteArray>() : std::optional(it->second));
  };
  store.remove = [&](const QString& n) {
    blobs.erase(n);
    return engine::makeReadyFuture();
  };
  const QByteArray vision = readFile(dir.path() + QStringLiteral("/vision.onnx"));
  auto controller = std::make_shared<VisualSearchControllerImpl>(
      [vision] {
        return sharedEmbedWorker([vision] { return engine::makeReadyFuture(vision); },
                                 [] { return engine::makeReadyFuture(std::optional<QString>()); });
      },
      std::move(store));
  QElapsedTimer timer;
  timer.start();
  wait(controller->prepare());
  std::printf("prepare (worker, index load): %.1f ms\n", timer.nsecsElapsed() / 1e6);

  const QByteArray textModel = readFile(dir.path() + QStringLiteral("/text.onnx"));
  const QString tokenizerPath = QStringLiteral(VSEARCH_TOKENIZER_SAMPLE);
  wait(controller->prepareText([textModel] { return engine::makeReadyFuture(textModel); },
                               [tokenizerPath] { return loadTokenizer(tokenizerPath); }));
  auto tokenizer = wait(loadTokenizer(tokenizerPath));
  auto embedder = TextEmbedder::fromModelBytes(textModel, tokenizer);

  // A query vector as the text model gives it; the search path after it is what is measured.
  const std::vector<float> query = wait(embedder->embedQuery(QStringLiteral("ab")));
  // A separate index loaded from the same blob lets the vector search be timed without the
  // controller around it.
  auto loaded = wait(VisualIndex::fromBytes(blobs.begin()->second));
  QStringList exclude;
  // Excludes multiples of 7 up to 6993. With 6,994 photos or more each id names an indexed photo;
  // with fewer, the highest ids match nothing.
  for (int i = 0; i < 1000; ++i) exclude.push_back(QStringLiteral("%1").arg(i * 7, 32, 16, QLatin1Char('0')));
  const std::vector<QString> excludeVector(exclude.begin(), exclude.end());

  std::vector<double> searchOnly, searchExcluding, embedOnly, endToEnd;
  for (int q = 0; q < queries; ++q) {
    timer.start();
    const auto hits = wait(loaded->search(query, {}, std::nullopt));
    searchOnly.push_back(timer.nsecsElapsed() / 1e6);
    // Checked after the time is taken, so printing does not count. An index of fewer than 200
    // photos cannot reach this number; a mismatch is only reported and the run goes on.
    if (hits.size() != 200) std::fprintf(stderr, "unexpected hit count %zu\n", hits.size());
    timer.start();
    wait(loaded->search(query, excludeVector, std::nullopt));
    searchExcluding.push_back(timer.nsecsElapsed() / 1e6);
    timer.start();
    wait(embedder->embedQuery(QStringLiteral("ab")));
    embedOnly.push_back(timer.nsecsElapsed() / 1e6);
    timer.start();
    // Uses the same text and exclusions as the separate embedding and search timings, so the
    // figures can be compared.
    wait(controller->searchByText(QStringLiteral("ab"), exclude, std::nullopt));
    endToEnd.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::printf("%d photos, %d queries, 200 hits each\n", photos, queries);
  report("query vector to hits", searchOnly);
  report("query vector to hits, 1000 excluded", searchExcluding);
  report("text inference (tiny model)", embedOnly);
  report("searchByText, 1000 excluded", endToEnd);
  loaded->dispose();
  embedder->dispose();
  // The controller lets go of its session before the shared worker is disposed of.
  controller->releaseSession();
  wait(disposeSharedEmbedWorker());
  return 0;
}
