#pragma once

// The text-search model and its tokenizer, fetched on request from one of two mirror hosts into the
// folder "vsearch" of the cache folder, resumably and checked against pinned SHA-256 digests.
//
//   co_await downloadModelFromMirrors(onProgress, kTextModelSource.sha256, file, urls);
//
// A file is written to file + ".part" and gets its name only once its digest matched. The partial
// file survives a broken connection, so the next attempt resumes it; a wrong digest, a body larger
// than the file's pinned size, or a resumed answer whose Content-Range does not continue the
// partial file deletes it, so the next attempt starts from zero. UI thread only.

#include "engine/async/future.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace orlimar {

struct ModelDownloadProgress {
  qint64 received = 0;  // bytes in the partial file, a resumed part included
  qint64 total = 0;     // bytes of the whole file, 0 when unknown
};

// An HTTP failure of a download: an unexpected status, a redirect we do not follow, a response
// that breaks the resume or size rules, or every mirror failing.
class ModelDownloadError : public std::runtime_error {
 public:
  ModelDownloadError(const QString& message, const QString& url = {})
      : std::runtime_error(message.toStdString()), url_(url) {}
  const QString& url() const { return url_; }

 private:
  QString url_;
};

// The downloaded file does not have the pinned digest.
class ModelDigestError : public std::runtime_error {
 public:
  ModelDigestError() : std::runtime_error("模型校验失败：sha256 不符") {}
};

// One downloadable file.
struct ModelSource {
  QString localName;   // under the "vsearch" folder of the cache folder
  QString remoteName;  // the file name on the mirrors
  qint64 size;         // bytes of the published file: the progress total and the size cap
  QString sha256;      // 64 lower-case hexadecimal digits
};

extern const ModelSource kTextModelSource;
extern const ModelSource kTokenizerSource;

// The two URLs of a file, mirror A then mirror B, on hosts ("https://host", as
// SettingsController::modelMirrorHosts gives them).
QStringList modelMirrorUrls(const QStringList& hosts, const QString& remoteName);

// Downloads from the fastest answering mirror first, the others after it (those that did not
// answer the probe last, in list order). Fails with std::invalid_argument for no URLs, else with
// the last mirror's error.
engine::Future<void> downloadModelFromMirrors(std::function<void(ModelDownloadProgress)> onProgress,
                                              const QString& expectedSha256, const QString& file,
                                              const QStringList& urls, qint64 sizeCap = 0);

// One attempt from one URL. sizeCap > 0 refuses a file larger than that many bytes.
engine::Future<void> downloadModel(std::function<void(ModelDownloadProgress)> onProgress, const QString& expectedSha256,
                                   const QString& file, const QString& url, qint64 sizeCap = 0);

// The time until the first byte of url arrives, or none when it does not answer in time.
engine::Future<std::optional<std::chrono::milliseconds>> probeMirror(const QString& url);

// Fetches whichever of the two files is missing, the model first, reporting (done, total) over
// both through publish while wanted() answers true.
engine::Future<void> downloadTextSearchFiles(const QString& modelFile, const QString& tokenizerFile,
                                             const QStringList& mirrorHosts, std::function<bool()> wanted,
                                             std::function<void(qint64 done, qint64 total)> publish);

// The cache folder + "/vsearch", and the two files in it.
QString vsearchCacheDir();
QString textModelFile();
QString tokenizerFile();
bool isTextModelDownloaded();
// Bytes of the regular files below the folder (0 when it does not exist).
qint64 vsearchCacheBytes();
// Bytes of the model and tokenizer files that exist.
qint64 downloadedModelBytes();
// Deletes the folder; a folder that is already gone is fine. Throws std::runtime_error when it
// cannot be removed.
void removeVsearchCacheFolder();

}  // namespace orlimar
