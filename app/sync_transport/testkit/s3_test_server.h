#pragma once

// The S3 test server (testkit/s3_server.py) for a C++ test: started on a
// free loopback port with one bucket, "vault", and stopped when this ends,
// or by itself when the test process dies (it watches its standard input).

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace orlimar::sync_testing {

class S3TestServer {
 public:
  S3TestServer(const QString& python, const QString& script, const QString& accessKey, const QString& secretKey,
               const QString& region, const QStringList& extraArguments = {}) {
    process_.setProgram(python);
    process_.setArguments(QStringList{script, QStringLiteral("--access-key"), accessKey, QStringLiteral("--secret-key"),
                                      secretKey, QStringLiteral("--region"), region, QStringLiteral("--bucket"),
                                      QStringLiteral("vault"), QStringLiteral("--exit-with-stdin")} +
                          extraArguments);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    process_.waitForStarted();
    while (!process_.canReadLine() && process_.waitForReadyRead(30000)) {}
    const QByteArray line = process_.readLine().trimmed();
    if (line.startsWith("PORT ")) port_ = line.mid(5).toInt();
  }
  ~S3TestServer() {
    process_.closeWriteChannel();
    process_.kill();
    process_.waitForFinished(10000);
  }
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  // 0 when the server did not start.
  int port() const { return port_; }
  // http://127.0.0.1:<port> and path.
  QUrl url(const QString& path) const {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port_);
    url.setPath(path);
    return url;
  }

 private:
  QProcess process_;
  int port_ = 0;
};

}  // namespace orlimar::sync_testing
