/*
 * Turns a search query into a vector: the query is expanded into prompt variants, each one is
 * tokenized and run through the model session, and several results are summed and normalised. The
 * embedder is shared state between overlapping coroutines, so the disposed flag is tested again
 * after tokenizing. The tokenizer lives in a separate process-wide cache with its own disposal,
 * independent of any embedder.
 */
#include "vsearch/text_embedder.h"

#include "l10n/app_localizations.h"
#include "engine/async/combinators.h"
#include "vault/bridge/native_handles.h"
#include "vsearch/shared_resource.h"

#include <QCoro/QCoroTask>
#include <QFile>

#include <algorithm>
#include <cmath>

namespace orlimar {

bool containsCjk(const QString& text) {
  for (const QChar ch : text) {
    const char16_t u = ch.unicode();
    if ((u >= 0x3040 && u <= 0x30FF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) ||
        (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF))
      return true;
  }
  return false;
}

QString textSearchDownloadLabel(const AppLocalizations& texts, qint64 done, qint64 total) {
  // A total below 1 stands for an unknown size and would also break the division.
  if (total < 1) return texts.textSearchDownloading();
  // 1 of 3 bytes gives 33.3, shown as 33%; the clamp holds the label at 100% when done runs past
  // total.
  const double percent = std::clamp(double(done) / double(total) * 100.0, 0.0, 100.0);
  return texts.textSearchDownloading() + QStringLiteral(" · ") + QString::number(qint64(std::round(percent))) +
         QStringLiteral("%");
}

QStringList promptVariants(const QString& query) {
  const QString q = query.trimmed();
  // A blank query falls through and yields one empty string, so the list has at least one entry;
  // embedQueryTask relies on that when it takes the front. "  cat " yields "a photo of cat", "a
  // picture of cat" and "cat".
  if (!q.isEmpty() && !containsCjk(q))
    return {QStringLiteral("a photo of ") + q, QStringLiteral("a picture of ") + q, q};
  return {q};
}

std::shared_ptr<TextEmbedder> TextEmbedder::fromModelBytes(const QByteArray& model,
                                                           std::shared_ptr<QueryTokenizer> tokenizer) {
  // The constructor is private, so std::make_shared cannot reach it and the object is made with
  // new.
  return std::shared_ptr<TextEmbedder>(new TextEmbedder(ortSessionFromBytes(model), std::move(tokenizer)));
}

namespace {

QCoro::Task<std::vector<float>> embedTask(std::shared_ptr<TextEmbedder> self, std::shared_ptr<QueryTokenizer> tokenizer,
                                          std::function<std::vector<float>(std::vector<int64_t>)> run, QString text) {
  if (self->isDisposed()) throw VisualSearchStateError(QStringLiteral("TextEmbedder 已释放"));
  const auto tokenizing = tokenizer->tokenize(text);
  const std::vector<int32_t> ids = co_await tokenizing;
  // dispose() can run while the tokenizer is awaited. It resets the session that run dereferences,
  // so the flag has to be tested again here, with no suspension between the test and the call.
  if (self->isDisposed()) throw VisualSearchStateError(QStringLiteral("TextEmbedder 已释放（分词在途时被关闭）"));
  co_return run(std::vector<int64_t>(ids.begin(), ids.end()));
}

QCoro::Task<std::vector<float>> embedQueryTask(std::shared_ptr<TextEmbedder> self, QStringList variants) {
  if (variants.size() == 1) {
    const auto one = self->embed(variants.front());
    std::vector<float> v = co_await one;
    co_return v;
  }
  // The sum is not divided by the number of variants: normalising removes the scale, so a mean
  // would give the same direction.
  std::vector<float> sum(768, 0.0f);
  for (const QString& variant : variants) {
    const auto embedding = self->embed(variant);
    const std::vector<float> v = co_await embedding;
    for (size_t i = 0; i < sum.size() && i < v.size(); ++i) sum[i] += v[i];
  }
  co_return l2normalize(sum);
}

SharedResource<std::shared_ptr<QueryTokenizer>>& tokenizerCache() {
  static SharedResource<std::shared_ptr<QueryTokenizer>> cache;
  return cache;
}

QCoro::Task<std::shared_ptr<QueryTokenizer>> readTokenizer(QString file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("tokenizer file cannot be read");
  const QByteArray bytes = in.readAll();
  const auto building = QueryTokenizer::fromBytes(bytes);
  std::shared_ptr<QueryTokenizer> tokenizer = co_await building;
  co_return tokenizer;
}

QCoro::Task<> coordinateTask(std::function<engine::Future<void>()> download,
                             std::function<engine::Future<void>()> textPreparation,
                             std::function<engine::Future<void>()> visualPreparation) {
  // Both futures are created before either is awaited, which lets the two jobs overlap.
  // textPreparation is not even called when one of them fails, because the await throws first.
  const auto both = engine::whenAll(std::vector<engine::Future<void>>{visualPreparation(), download()});
  co_await both;
  const auto text = textPreparation();
  co_await text;
}

}  // namespace

engine::Future<std::shared_ptr<QueryTokenizer>> loadTokenizer(const QString& file) {
  return tokenizerCache().obtain([&] { return engine::toFuture(readTokenizer(file)); });
}

void disposeTokenizerCache() {
  tokenizerCache().dispose([](std::shared_ptr<QueryTokenizer> tokenizer) {
    tokenizer->dispose();
    return engine::makeReadyFuture();
  });
}

engine::Future<void> coordinateTextSearchEnable(std::function<engine::Future<void>()> download,
                                                std::function<engine::Future<void>()> textPreparation,
                                                std::function<engine::Future<void>()> visualPreparation) {
  return engine::toFuture(
      coordinateTask(std::move(download), std::move(textPreparation), std::move(visualPreparation)));
}

// shared_from_this() needs an owning shared_ptr; fromModelBytes() provides it. The self copies
// keep the embedder alive until the task ends, even if the caller drops its own pointer.
engine::Future<std::vector<float>> TextEmbedder::embed(const QString& text) {
  auto self = shared_from_this();
  return engine::toFuture(embedTask(
      self, tokenizer_,
      [self](std::vector<int64_t> ids) {
        // The length is read before ids is moved from. The tensor is a batch of one: five ids give
        // the shape {1, 5}.
        const auto n = int64_t(ids.size());
        return runOrtEmbed(*self->session_, "input_ids", OrtTensor::intTensor({1, n}, std::move(ids)));
      },
      text));
}

engine::Future<std::vector<float>> TextEmbedder::embedQuery(const QString& query) {
  return engine::toFuture(embedQueryTask(shared_from_this(), promptVariants(query)));
}

void TextEmbedder::dispose() {
  // Later calls do nothing. The flag stays set, which makes embedTask refuse new work instead of
  // touching the null session.
  if (disposed_) return;
  disposed_ = true;
  session_.reset();
}

}  // namespace orlimar
