#pragma once

// The sync backend for a WebDAV server. Every object is one resource below
// the base collection (the configured path, "/orlimar" when blank). Uploads
// go to a ".pvtmp-<32 hex>" resource beside the target and are moved over it,
// so a target is never half-written. Listings read one level per PROPFIND and
// descend only into namespace collections and the data collections. The
// upkeep of temporary uploads that follows a listing (maintainUploads) takes
// the collections that listing read instead of reading them again.
//
// All traffic stays on the configured origin (scheme, host, port): a redirect
// elsewhere fails. Digest challenges are answered with MD5, SHA-256 and their
// -sess forms; Basic credentials are sent only over https and never once the
// server has asked for Digest.

#include "sync_transport/sync_remote.h"
#include "sync_transport/webdav_digest.h"
#include "sync_transport/webdav_xml.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace orlimar::sync {

struct WebDavEndpoint {
  QString url;
  QString user;
  QString password;
  QString path;
};

// Authentication the backend will not perform (Basic over plain http, Basic
// after Digest, credentials rejected).
class WebDavAuthRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server asks for Basic credentials over plain http, where they would
// cross the network unencrypted.
class WebDavBasicOverHttpRefused final : public WebDavAuthRefused {
 public:
  WebDavBasicOverHttpRefused() : WebDavAuthRefused("WebDAV Basic authentication refused over plain http") {}
};

class WebDavBackend : public SyncBackend {
 public:
  explicit WebDavBackend(WebDavEndpoint endpoint, SyncLimits limits = {});
  ~WebDavBackend() override;

  QCoro::Task<> test() override;
  QCoro::Task<QSet<QString>> list() override;
  QCoro::Task<QSet<QString>> listPrefix(QString prefix) override;
  QCoro::Task<> put(QString path, QByteArray bytes) override;
  QCoro::Task<> putFile(QString path, QString localPath) override;
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override;
  QCoro::Task<> remove(QString path) override;
  // Removes temporary upload resources (".pvtmp-…") older than a day that
  // failed uploads left in the base, namespace and data collections.
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override;

  // The base collection path: "" for "/", else "/name…" without a trailing "/".
  QString base() const;
  static QString baseOf(const QString& configuredPath);

 private:
  struct Request;
  QCoro::Task<std::shared_ptr<HttpExchange>> send(Request request);
  QCoro::Task<> expect(Request request, const char* what, int a, int b = 0, int c = 0);
  QCoro::Task<> makeCollection(QString path, engine::Future<void> abort);
  QCoro::Task<std::optional<QList<DavEntry>>> readCollection(QString path);
  // readCollection for a listing: the entries are kept for the next upkeep.
  QCoro::Task<std::optional<QList<DavEntry>>> listCollection(QString path);
  QCoro::Task<> listDataDir(QString path, QString prefix, QSet<QString>& result);
  QCoro::Task<> listProtocolRoot(QString path, QString prefix, QSet<QString>& result);
  QCoro::Task<> sweepTemporary(QString path, bool descend);
  QCoro::Task<> publish(QString path, QByteArray bytes, QString localPath);
  QCoro::Task<> runTest(engine::Future<void> abort);
  QUrl urlOf(const QString& path, bool collection = false) const;
  QString resourcePath(const QString& rel) const;

  WebDavEndpoint endpoint_;
  QUrl origin_;
  std::shared_ptr<HttpSession> session_;
  std::optional<WebDavDigest> digest_;
  bool digestSeen_ = false;
  bool basicChosen_ = false;
  // Collection path -> entries, as read by the last listing; the next upkeep
  // uses and drops them.
  QHash<QString, QList<DavEntry>> listed_;
};

}  // namespace orlimar::sync
