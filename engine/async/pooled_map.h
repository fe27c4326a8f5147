#pragma once

// pooledMap: runs an asynchronous function over a list with at most `limit`
// calls in flight, and answers the results in the order of the items.
//
//   auto hashes = co_await pooledMap(files, [](const QString& path) { return hashFile(path); });
//
// fn takes an item (by const reference; the item stays alive until every
// call has finished) and answers a QCoro::Task<R> or an engine::Future<R>.
// A failing call ends the worker that made it; the others go on taking
// items. Once every worker has ended, a failure fails the result with the
// first failure; items no worker took are never processed. Runs on the UI
// thread.

#include "engine/async/awaitable.h"

#include <QThread>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orlimar {

// The default bound: the number of processors minus 2, but at least 2.
inline int pooledMapDefaultLimit(int processors = QThread::idealThreadCount()) { return std::max(2, processors - 2); }

namespace detail {

template<typename T, typename F, typename R>
struct PoolRun {
  PoolRun(std::vector<T> in, F f) : items(std::move(in)), fn(std::move(f)), results(items.size()) {}

  std::vector<T> items;
  F fn;
  std::vector<std::optional<R>> results;
  std::size_t next = 0;
  std::exception_ptr firstFailure;
};

template<typename T, typename F, typename R>
QCoro::Task<> poolWorker(std::shared_ptr<PoolRun<T, F, R>> run) {
  for (;;) {
    const std::size_t index = run->next++;
    if (index >= run->items.size()) co_return;
    try {
      run->results[index].emplace(co_await run->fn(std::as_const(run->items[index])));
    } catch (...) {
      if (!run->firstFailure) run->firstFailure = std::current_exception();
      co_return;
    }
  }
}

template<typename T, typename F, typename R>
QCoro::Task<std::vector<R>> pooledMapRun(std::shared_ptr<PoolRun<T, F, R>> run, int workers) {
  std::vector<engine::Future<void>> running;
  running.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) running.push_back(engine::toFuture(poolWorker(run)));
  for (const auto& worker : running) co_await worker;  // workers never fail
  if (run->firstFailure) std::rethrow_exception(run->firstFailure);
  std::vector<R> out;
  out.reserve(run->results.size());
  for (auto& result : run->results) out.push_back(std::move(*result));
  co_return out;
}

}  // namespace detail

// limit: at most this many calls at once (at least 1; none: the default
// bound). Throws std::invalid_argument for a limit below 1.
template<typename T, typename F, typename R = detail::ActionResult<F, const T&>>
engine::Future<std::vector<R>> pooledMap(std::vector<T> items, F fn, std::optional<int> limit = std::nullopt) {
  static_assert(!std::is_void_v<R>, "pooledMap needs a function that answers a value");
  if (limit && *limit < 1) throw std::invalid_argument("pooledMap needs a limit of at least 1");
  if (items.empty()) return engine::makeReadyFuture(std::vector<R>{});
  const int bound = limit.value_or(pooledMapDefaultLimit());
  const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(bound), items.size()));
  auto run = std::make_shared<detail::PoolRun<T, F, R>>(std::move(items), std::move(fn));
  return engine::toFuture(detail::pooledMapRun(std::move(run), workers));
}

}  // namespace orlimar
