// Threads kept for the catalog's large batches. Opening a large vault
// spreads some dozens of batches over up to eight threads each; starting a
// thread for every run of every batch cost about as much as many a run.
#pragma once

#include <cstddef>
#include <functional>

namespace nla::catalog {

// Calls fn(k) for every k below runs: k = 0 on this thread, the others on
// threads kept for the purpose (one fewer than concurrentRuns(), started on
// first use and kept for the life of the process). While it waits, this
// thread runs calls that no kept thread has taken yet, so a batch started
// from inside another one's run (or on a machine whose threads are all
// busy) still ends. Returns once every call returned, then rethrows the
// exception of the lowest k that threw.
void runOnKeptThreads(size_t runs, const std::function<void(size_t)>& fn);

}  // namespace nla::catalog
