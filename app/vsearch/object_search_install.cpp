#include "vsearch/object_search_install.h"

#include "session/session_flags.h"
#include "vsearch/object_search_page.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace orlimar {

namespace {

struct CurrentQuery {
  std::shared_ptr<ObjectQueryAnalysis> analysis;
  // The photo prepareObjectQuery started on, until the page opened on it names its bytes.
  std::optional<QImage> prepared;
};

CurrentQuery& current() {
  static CurrentQuery query;
  return query;
}

// The analysis for the page: the prepared one for a new photo, the kept one when the page opens
// again on the same photo, else a new one started on image.
std::shared_ptr<ObjectQueryAnalysis> analysisFor(const QImage& image, const ObjectQuerySession& session,
                                                 const ModelAssetReader& read) {
  CurrentQuery& query = current();
  if (query.analysis && query.prepared && *query.prepared == image) {
    query.analysis->bytes = session.photoBytes;
    query.prepared.reset();
  } else if (!query.analysis || query.analysis->bytes != session.photoBytes) {
    query.analysis = std::make_shared<ObjectQueryAnalysis>(session.photoBytes);
    query.prepared.reset();
    (void)query.analysis->start(image, read);
  }
  query.analysis->last = session.framing;
  return query.analysis;
}

QCoro::Task<std::optional<ObjectSearchSelection>> openPage(QWidget* context, QImage image, ObjectQuerySession session,
                                                           std::optional<QString> initialText,
                                                           std::function<bool()> isAuthorized, ModelAssetReader read) {
  const std::shared_ptr<ObjectQueryAnalysis> analysis = analysisFor(image, session, read);
  ObjectSearchPageParams params{std::move(image), analysis, std::move(initialText),
                                [read] { return obtainSegmenter(read); }, std::move(isAuthorized)};
  std::optional<ObjectSearchSelection> chosen = co_await pushObjectSearchPage(context, std::move(params));
  if (chosen) analysis->last = chosen;
  co_return chosen;
}

}  // namespace

std::shared_ptr<ObjectQueryAnalysis> currentObjectQuery() { return current().analysis; }

void forgetObjectQuery() { current() = CurrentQuery{}; }

void installObjectSearch(ModelAssetReader read) {
  // The photo's detections and encoding do not outlive the vault session they were made in.
  static engine::Subscription sessionEnd = appUnlocked().listen([](const bool& unlocked) {
    if (!unlocked) forgetObjectQuery();
  });
  VisualSearchHooks& hooks = visualSearchHooks();
  hooks.prewarmObjectSearch = [read] { (void)prewarmObjectSearchModels(read); };
  hooks.prepareObjectQuery = [read](QImage image) {
    CurrentQuery& query = current();
    query.analysis = std::make_shared<ObjectQueryAnalysis>(QByteArray());
    query.prepared = image;
    return query.analysis->start(image, read);
  };
  hooks.openObjectSearchPage = [read](QWidget* context, QImage image, ObjectQuerySession session,
                                      std::optional<QString> initialText, std::function<bool()> isAuthorized) {
    return engine::toFuture(
        openPage(context, std::move(image), std::move(session), std::move(initialText), std::move(isAuthorized), read));
  };
}

}  // namespace orlimar
