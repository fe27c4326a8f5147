#pragma once

// What every backend does around a transfer: awaiting a chunk hook, sending
// a local file (or a byte range of it) as a streamed request body while the
// bytes that went out are relayed to the backend's callbacks, and reading a
// small streamed reply as text.
//
//   const auto relay = sentBytesRelay([this](qint64 delta, qint64 sent, qint64 total) { ... });
//   auto reply = co_await sendFileRequest(*session, "PUT", url, headers, file, offset, length, relay, abort);

#include "sync_transport/sync_remote.h"
#include "sync_transport/sync_session.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace orlimar::sync {

// Awaits hook when it is set; its failure stops the caller.
QCoro::Task<> passHook(const ChunkHook& hook);

// Turns the session's running count of body bytes sent into calls of sink
// with the bytes that went out since the last call (never 0 or negative),
// the count so far and the body's total.
using SentSink = std::function<void(qint64 delta, qint64 sent, qint64 total)>;
std::function<void(qint64, qint64)> sentBytesRelay(SentSink sink);

// A request whose body streams length bytes of file from offset (all of the
// file from offset when length is negative), with Content-Length set; its
// progress goes to onSent (see sentBytesRelay). Answers the response head.
QCoro::Task<std::shared_ptr<HttpExchange>> sendFileRequest(HttpSession& session, QByteArray method, QUrl url,
                                                           HttpHeaders headers, QString file, qint64 offset,
                                                           qint64 length, std::function<void(qint64, qint64)> onSent,
                                                           engine::Future<void> abort = {});

// The reply's whole body (at most limit bytes) as text; malformed UTF-8 is
// replaced, never an error.
QCoro::Task<QString> streamedBody(std::shared_ptr<HttpExchange> reply, qint64 limit);

}  // namespace orlimar::sync
