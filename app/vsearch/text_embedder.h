#pragma once

// The text half of the embedding model: a query becomes one unit-length 768-component vector in
// the space of the image vectors.
//
//   auto embedder = TextEmbedder::fromModelBytes(modelBytes, tokenizer);
//   std::vector<float> v = co_await embedder->embedQuery(QStringLiteral("cat"));
//
// The session runs on the calling (UI) thread; tokenizing runs in the native core.

#include "engine/async/future.h"
#include "vsearch/ort_runtime.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace orlimar {

class AppLocalizations;
class QueryTokenizer;

// The label of the text-model download: "Downloading text-search model", with " · 42%" once the
// total is known (done of total bytes, clamped to 0–100 and rounded).
QString textSearchDownloadLabel(const AppLocalizations& texts, qint64 done, qint64 total);

// Whether any UTF-16 unit of text is kana, a CJK ideograph, a Hangul syllable or a half- or
// full-width form.
bool containsCjk(const QString& text);

// The texts a query is embedded as: "a photo of q", "a picture of q", "q" for a non-empty latin
// query q (trimmed), else the trimmed query alone.
QStringList promptVariants(const QString& query);

// The process-wide tokenizer, read from file and built by the native core on first use; concurrent
// callers share one load and a failed load is tried again by the next call.
engine::Future<std::shared_ptr<QueryTokenizer>> loadTokenizer(const QString& file);
// Forgets the tokenizer and releases its native handle once it exists (not waited for).
void disposeTokenizerCache();

// Runs the visual preparation and the download together, failing as soon as either fails, then the
// text preparation: the index is prepared while the model downloads, and the text model is loaded
// only after both.
engine::Future<void> coordinateTextSearchEnable(std::function<engine::Future<void>()> download,
                                                std::function<engine::Future<void>()> textPreparation,
                                                std::function<engine::Future<void>()> visualPreparation);

class TextEmbedder : public std::enable_shared_from_this<TextEmbedder> {
 public:
  // The session from model bytes (with the runtime's fallback); the tokenizer is shared, not owned.
  static std::shared_ptr<TextEmbedder> fromModelBytes(const QByteArray& model,
                                                      std::shared_ptr<QueryTokenizer> tokenizer);

  // The vector of one text. Fails with VisualSearchStateError once disposed.
  engine::Future<std::vector<float>> embed(const QString& text);
  // The normalised sum of the vectors of promptVariants(query).
  engine::Future<std::vector<float>> embedQuery(const QString& query);
  // Releases the session, once; the tokenizer is left alone.
  void dispose();
  bool isDisposed() const { return disposed_; }

 private:
  TextEmbedder(std::unique_ptr<OrtModelSession> session, std::shared_ptr<QueryTokenizer> tokenizer)
      : session_(std::move(session)), tokenizer_(std::move(tokenizer)) {}
  std::unique_ptr<OrtModelSession> session_;
  std::shared_ptr<QueryTokenizer> tokenizer_;
  bool disposed_ = false;
};

}  // namespace orlimar
