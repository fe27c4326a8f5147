/*
 * Helpers for transfers on an HttpSession: they hold a transfer at a gate, turn running byte
 * counts into increments, send a file range and read an answer as text.
 */
#include "sync_transport/sync_transfer.h"

#include <QStringDecoder>

#include <algorithm>

namespace orlimar::sync {

QCoro::Task<> passHook(const ChunkHook& hook) {
  if (!hook) co_return;
  const engine::Future<void> gate = hook();
  co_await gate;
}

// Counts of 100, 100 and 250 reach the sink as increments of 100 and 150; repeated or lower counts
// are dropped. The count starts at zero, so each request needs its own relay.
std::function<void(qint64, qint64)> sentBytesRelay(SentSink sink) {
  auto reported = std::make_shared<qint64>(0);
  return [reported, sink = std::move(sink)](qint64 sent, qint64 total) {
    const qint64 delta = sent - *reported;
    if (delta <= 0) return;
    *reported = sent;
    if (sink) sink(delta, sent, total);
  };
}

QCoro::Task<std::shared_ptr<HttpExchange>> sendFileRequest(HttpSession& session, QByteArray method, QUrl url,
                                                           HttpHeaders headers, QString file, qint64 offset,
                                                           qint64 length, std::function<void(qint64, qint64)> onSent,
                                                           engine::Future<void> abort) {
  HttpRequestSpec spec;
  spec.method = std::move(method);
  spec.url = std::move(url);
  spec.headers = std::move(headers);
  spec.bodyFile = std::move(file);
  spec.bodyOffset = offset;
  spec.bodyLength = length;
  spec.onUploadProgress = std::move(onSent);
  spec.abort = std::move(abort);
  co_return co_await session.send(std::move(spec));
}

QCoro::Task<QString> streamedBody(std::shared_ptr<HttpExchange> reply, qint64 limit) {
  const QByteArray bytes = co_await reply->readAll(limit);
  // Decoding waits for all the bytes, so no UTF-8 character is split between pieces.
  QStringDecoder decoder(QStringDecoder::Utf8);
  co_return decoder.decode(bytes);
}

}  // namespace orlimar::sync
