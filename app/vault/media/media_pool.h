#pragma once

// The bounded worker pool for decoding, scaling and pixel work, so the UI
// thread never does it. runOnMediaPool(fn) runs fn on the pool and answers
// its result (or its exception) as a Future; awaiting it resumes on the UI
// thread.

#include <QThreadPool>

#include <utility>

#include "engine/async/run_on.h"

namespace orlimar {

// One thread per processor; never more.
QThreadPool& mediaPool();

template<class F>
auto runOnMediaPool(F fn) {
  return engine::runOn(mediaPool(), std::move(fn));
}

}  // namespace orlimar
