#pragma once

// One small control exchange under a byte limit, a deadline for the whole
// exchange, a cancellation future and an optional check awaited between
// steps. The status is not judged; redirects are not followed.
//
//   const QByteArray noBody;
//   auto response = co_await boundedHttpRequest(*session, "OPTIONS", url, backend.cancelWith(), noBody,
//                                               kControlLimit, 30s);

#include "sync_transport/sync_session.h"

#include "engine/async/future.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace orlimar::sync {

inline constexpr qint64 kControlLimit = 262'144;

struct CompleteResponse {
  int status = 0;
  HttpHeaders headers;
  QByteArray body;
};

// Sends the request with the given abort future attached and answers its head.
using BoundedSend = std::function<QCoro::Task<std::shared_ptr<HttpExchange>>(engine::Future<void> abort)>;
using BoundedCheck = std::function<QCoro::Task<>()>;

// Fails with std::invalid_argument for a negative limit or a deadline under
// 1 ms, NetworkTimeout at the deadline, HttpRequestCancelled when cancel
// finishes (with a value or an error), HttpResponseTooLarge when the declared
// or actual body passes the limit, or the error of send, the body or check.
// The first stop wins; the request never outlives the call.
QCoro::Task<CompleteResponse> boundedHttpResponse(BoundedSend send, engine::Future<void> cancel, qint64 limit,
                                                  std::chrono::milliseconds deadline, BoundedCheck check = {});

QCoro::Task<CompleteResponse> boundedHttpRequest(std::shared_ptr<HttpSession> session, QByteArray method, QUrl url,
                                                 engine::Future<void> cancel, HttpHeaders headers, qint64 limit,
                                                 std::chrono::milliseconds deadline, QByteArray body = {},
                                                 BoundedCheck check = {});

}  // namespace orlimar::sync
