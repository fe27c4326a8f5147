/*
 * Carries one HTTP exchange to its end or to the first stop. boundedHttpResponse() races
 * consume(), which sends and reads, against a promise that stop() fails when the timer or the
 * cancel future fires. Both sides share one Exchange, whose recorded failure takes precedence over
 * whatever error the abort causes in the transport. boundedHttpRequest() adds only the send step
 * for a session.
 */
#include "sync_transport/http_deadline.h"

#include "sync_transport/sync_errors.h"

#include "engine/async/clock.h"
#include "engine/async/combinators.h"

#include <stdexcept>

namespace orlimar::sync {

namespace bounded {

struct Exchange {
  engine::Promise<void> abort;
  engine::Promise<CompleteResponse> result;
  std::exception_ptr failure;
  bool done = false;

  // failure is set before abort is signalled, so consume() finds the real reason if the abort
  // wakes it. Later stops change nothing.
  void stop(std::exception_ptr error) {
    if (done || result.isFinished()) return;
    failure = error;
    abort.setValue();
    result.setException(error);
  }
  void ensureActive() const {
    if (failure) std::rethrow_exception(failure);
  }
};

QCoro::Task<CompleteResponse> consume(std::shared_ptr<Exchange> state, BoundedSend send, qint64 limit,
                                      BoundedCheck check) {
  // Gives up control first, so the race is in place before anything is checked or sent.
  co_await engine::delay(std::chrono::milliseconds(0));
  state->ensureActive();
  if (check) co_await check();
  state->ensureActive();
  const std::shared_ptr<HttpExchange> reply = co_await send(state->abort.future());
  state->ensureActive();
  // A missing length counts as 0 and passes here; the loop then counts the real bytes. With a
  // limit of 10, 6 bytes held and a chunk of 5 fail before the chunk is appended.
  if (reply->contentLength().value_or(0) > limit) throw HttpResponseTooLarge(limit);
  CompleteResponse response{reply->status(), reply->headers(), {}};
  while (true) {
    const auto chunk = co_await reply->next();
    state->ensureActive();
    if (!chunk) break;
    if (check) co_await check();
    state->ensureActive();
    if (response.body.size() + chunk->size() > limit) throw HttpResponseTooLarge(limit);
    response.body += *chunk;
  }
  if (check) co_await check();
  state->ensureActive();
  co_return response;
}

}  // namespace bounded

using bounded::consume;
using bounded::Exchange;

QCoro::Task<CompleteResponse> boundedHttpResponse(BoundedSend send, engine::Future<void> cancel, qint64 limit,
                                                  std::chrono::milliseconds deadline, BoundedCheck check) {
  if (limit < 0 || deadline < std::chrono::milliseconds(1)) {
    throw std::invalid_argument("A positive deadline and nonnegative limit are required");
  }
  auto state = std::make_shared<Exchange>();
  // The callbacks hold only a weak pointer, so a late timer or cancel does not keep a finished
  // exchange alive.
  std::weak_ptr<Exchange> weak = state;
  engine::TimerHandle timer = engine::Clock::instance().singleShot(deadline, [weak] {
    if (auto s = weak.lock()) s->stop(std::make_exception_ptr(NetworkTimeout()));
  });
  if (cancel.isValid()) {
    cancel.then(nullptr, [weak] {
      if (auto s = weak.lock()) s->stop(std::make_exception_ptr(HttpRequestCancelled()));
    });
  }
  const engine::Future<CompleteResponse> consumed =
      engine::toFuture(consume(state, std::move(send), limit, std::move(check)));
  const engine::Future<CompleteResponse> first = engine::race(std::vector{consumed, state->result.future()});
  std::exception_ptr error;
  CompleteResponse response;
  try {
    response = co_await first;
  } catch (...) {
    error = std::current_exception();
  }
  // Set before the clean-up so that a late stop() does nothing. The abort is signalled after
  // success and failure alike, which ends a request that consume() left unread.
  state->done = true;
  timer.cancel();
  state->abort.setValue();
  state->result.setException(HttpRequestCancelled());
  if (error) {
    if (state->failure) std::rethrow_exception(state->failure);
    std::rethrow_exception(error);
  }
  co_return response;
}

QCoro::Task<CompleteResponse> boundedHttpRequest(std::shared_ptr<HttpSession> session, QByteArray method, QUrl url,
                                                 engine::Future<void> cancel, HttpHeaders headers, qint64 limit,
                                                 std::chrono::milliseconds deadline, QByteArray body,
                                                 BoundedCheck check) {
  // The captures live in the closure, not in the coroutine frame; consume() holds the closure as
  // its own parameter while the send runs.
  BoundedSend send = [session, method, url, headers,
                      body](engine::Future<void> abort) -> QCoro::Task<std::shared_ptr<HttpExchange>> {
    HttpRequestSpec spec;
    spec.method = method;
    spec.url = url;
    spec.headers = headers;
    spec.body = body;
    spec.abort = abort;
    co_return co_await session->send(std::move(spec));
  };
  co_return co_await boundedHttpResponse(std::move(send), std::move(cancel), limit, deadline, std::move(check));
}

}  // namespace orlimar::sync
