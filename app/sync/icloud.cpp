/*
 * Talks to the platform's iCloud support over a method channel and turns its replies into plain
 * values or an ICloudSyncException. Each public ICloud call starts a coroutine and hands it out as
 * an engine Future. The coroutines differ mainly in what a failed call means: some fall back to a
 * default, others throw, and several let strict decide. Error payloads go through fromPayload,
 * which reduces them to one code. prepareUnlockTask builds on isDownloaded and download, asking
 * for the file and then polling until it is local.
 */
#include "sync/icloud.h"

#include "engine/async/clock.h"
#include "engine/async/combinators.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "sync/icloud_channel.h"
#include "sync/sync_network.h"

#include <QCoro/QCoroTask>

#include <map>
#include <utility>

namespace orlimar {
namespace {

const QString kCocoa = icloud_channel::domain::cocoa.toString();
const QString kPosix = icloud_channel::domain::posix.toString();
const QString kUnavailableCode = icloud_channel::code::unavailable.toString();

// With no timeout given the call may wait without limit, as downloadAllTask does; otherwise a late
// answer ends in engine::TimeoutException. The channel is created on the first call and shared by
// all later ones.
engine::Future<engine::Value> callICloud(const QString& method, engine::Value arguments,
                                         std::optional<std::chrono::milliseconds> timeout) {
  static engine::MethodChannel channel(icloud_channel::name.toString());
  auto call = channel.invokeMethod(method, std::move(arguments));
  return timeout ? engine::withTimeout(std::move(call), *timeout) : call;
}

engine::Value pathArgument(const QString& path) { return engine::Value::map({{icloud_channel::key::path, path}}); }

ICloudSyncException unavailableICloud() { return ICloudSyncException(kUnavailableCode); }

// The code of a system error, by its domain and number.
std::optional<QString> icloudCodeOf(const QString& domain, qint64 systemCode) {
  // Domain and number must match together, since numbers repeat across domains: 4 is
  // fileUnavailable in Cocoa but serverUnavailable in CKErrorDomain. A pair not listed gives
  // nullopt, and fromPayload then turns to the code named in the entry.
  static const std::map<std::pair<QString, qint64>, QString> codes = {
      {{kCocoa, 4354}, QStringLiteral("quotaExceeded")},
      {{QStringLiteral("NSFileProviderErrorDomain"), -1003}, QStringLiteral("quotaExceeded")},
      {{QStringLiteral("CKErrorDomain"), 25}, QStringLiteral("quotaExceeded")},
      {{kCocoa, 640}, QStringLiteral("deviceStorageFull")},
      {{kPosix, 28}, QStringLiteral("deviceStorageFull")},
      {{QStringLiteral("NSFileProviderErrorDomain"), -1000}, QStringLiteral("accountUnavailable")},
      {{QStringLiteral("CKErrorDomain"), 9}, QStringLiteral("accountUnavailable")},
      {{kCocoa, 4355}, QStringLiteral("serverUnavailable")},
      {{QStringLiteral("NSFileProviderErrorDomain"), -1004}, QStringLiteral("serverUnavailable")},
      {{QStringLiteral("CKErrorDomain"), 3}, QStringLiteral("serverUnavailable")},
      {{QStringLiteral("CKErrorDomain"), 4}, QStringLiteral("serverUnavailable")},
      {{kCocoa, 4353}, QStringLiteral("fileUnavailable")},
      {{kCocoa, 260}, QStringLiteral("fileUnavailable")},
      {{kCocoa, 4}, QStringLiteral("fileUnavailable")},
      {{kCocoa, 257}, QStringLiteral("permissionDenied")},
      {{kCocoa, 513}, QStringLiteral("permissionDenied")},
  };
  const auto it = codes.find({domain, systemCode});
  if (it == codes.end()) return std::nullopt;
  return it->second;
}

// Decides which of several errors is reported. Full storage outranks the rest, because waiting
// does not cure it; any other specific code gets 1 and so still beats unknown and unavailable at
// 0.
int icloudCodeRank(const QString& code) {
  if (code == QLatin1String("quotaExceeded")) return 4;
  if (code == QLatin1String("deviceStorageFull")) return 3;
  if (code == QLatin1String("unknown") || code == kUnavailableCode) return 0;
  return 1;
}

qint64 intOr(const engine::Value& map, QAnyStringView key, qint64 fallback) {
  // A missing key and a value of another type are treated alike.
  const engine::Value* value = map.find(key);
  return value && value->isInt() ? value->toInt() : fallback;
}

// The channel failed outright (no handler, an error reply, no answer in
// time) as opposed to an answer that says something.
template<typename T>
T rethrowOr(std::exception_ptr error, T fallback, bool strict) {
  // Rethrowing is how the type inside an exception_ptr can be told apart. A missing handler gives
  // the fallback even when strict; other failures do so only when not strict.
  try {
    std::rethrow_exception(error);
  } catch (const engine::MissingHandlerException&) {
    return fallback;
  } catch (...) {
    if (strict) throw;
    return fallback;
  }
}

// ---- The operations as coroutines ------------------------------------------------

QCoro::Task<std::optional<QString>> containerDirTask() {
  try {
    const auto answered = callICloud(icloud_channel::method::containerDir.toString(), {}, ICloud::kContainerTimeout);
    const engine::Value reply = co_await answered;
    // An empty string counts as no container, like a reply of another type.
    if (reply.isString() && !reply.toString().isEmpty()) co_return reply.toString();
  } catch (...) {}  // no channel answer means no container
  co_return std::nullopt;
}

// The path is taken by value, here and in the tasks below, because the coroutine may resume after
// the caller's string is gone.
QCoro::Task<bool> isDownloadedTask(QString path, bool strict) {
  std::exception_ptr error;
  try {
    const auto answered =
        callICloud(icloud_channel::method::isDownloaded.toString(), pathArgument(path), ICloud::kIsDownloadedTimeout);
    const engine::Value reply = co_await answered;
    // A reply that is no bool counts as downloaded, whatever strict says; strict governs failed
    // calls.
    co_return reply.isBool() ? reply.toBool() : true;
  } catch (...) {
    error = std::current_exception();
  }
  co_return rethrowOr(error, true, strict);
}

QCoro::Task<bool> isUploadedTask(QString path) {
  try {
    const auto answered =
        callICloud(icloud_channel::method::isUploaded.toString(), pathArgument(path), ICloud::kIsUploadedTimeout);
    const engine::Value reply = co_await answered;
    // The default is the opposite of isDownloadedTask: without a clear yes the file counts as not
    // uploaded.
    co_return reply.isBool() && reply.toBool();
  } catch (...) {}  // no channel answer means not uploaded
  co_return false;
}

QCoro::Task<> downloadTask(QString path, bool allowMetered, bool strict) {
  // Stands outside the try, so a refusal by the network rules reaches the caller even when not
  // strict. prepareUnlockTask relies on this to catch SyncNetworkPaused.
  const auto allowed = SyncNetwork::instance().requireAllowed(allowMetered);
  co_await allowed;
  try {
    const auto answered =
        callICloud(icloud_channel::method::download.toString(), pathArgument(path), ICloud::kDownloadTimeout);
    co_await answered;
  } catch (const engine::PlatformException& e) {
    // When not strict, a failed request ends quietly. When strict, a map in the details is reduced
    // by fromPayload, and without one the exception's own code is used.
    if (!strict) co_return;
    if (e.details().isMap()) throw ICloud::fromPayload(e.details());
    throw ICloudSyncException(e.code());
  } catch (...) {
    if (strict) throw unavailableICloud();
  }
}

QCoro::Task<> downloadAllTask(bool allowOnce, std::function<bool()> canContinue, std::optional<QString> vaultDir) {
  // An empty canContinue means no objection. It is asked again after the network check, because
  // the caller's situation may have changed while the coroutine was suspended.
  const auto mayGoOn = [&] { return !canContinue || canContinue(); };
  try {
    if (!mayGoOn()) co_return;
    // Inside the try, unlike in downloadTask, so a network refusal is swallowed here too.
    const auto allowed = SyncNetwork::instance().requireAllowed(allowOnce);
    co_await allowed;
    if (!mayGoOn()) co_return;
    const auto answered =
        vaultDir ? callICloud(icloud_channel::method::downloadFolderChanges.toString(), pathArgument(*vaultDir), {})
                 : callICloud(icloud_channel::method::downloadAll.toString(), {}, {});
    co_await answered;
  } catch (...) {
    // A prefetch: whatever stops it, the next round asks again.
  }
}

QCoro::Task<std::optional<ICloudDownloadState>> downloadStateTask(QString path) {
  engine::Value reply;
  try {
    const auto answered =
        callICloud(icloud_channel::method::downloadState.toString(), pathArgument(path), ICloud::kDownloadStateTimeout);
    reply = co_await answered;
  } catch (const engine::MissingHandlerException&) {
    co_return std::nullopt;
  }
  if (!reply.isMap()) co_return std::nullopt;
  ICloudDownloadState state{intOr(reply, icloud_channel::key::bytes, 0), intOr(reply, icloud_channel::key::pending, 0),
                            intOr(reply, icloud_channel::key::ready, 0)};
  // A missing pending counts as 0 and is accepted; a negative one is reported as unavailable
  // rather than as a state.
  if (state.pending < 0) throw unavailableICloud();
  co_return state;
}

QCoro::Task<bool> downloadStatusTask(QString path) {
  engine::Value reply;
  // Carried out of the handler as a flag, because C++ does not allow co_await inside a catch
  // block.
  bool noHandler = false;
  try {
    const auto answered = callICloud(icloud_channel::method::downloadStatus.toString(), pathArgument(path),
                                     ICloud::kDownloadStatusTimeout);
    reply = co_await answered;
  } catch (const engine::MissingHandlerException&) {
    noHandler = true;
  } catch (const engine::PlatformException&) {
    throw unavailableICloud();
  } catch (const engine::TimeoutException&) {
    throw unavailableICloud();
  }
  if (noHandler) {
    // No iCloud support: ask the plain way, strictly.
    const auto downloaded = ICloud::isDownloaded(path, true);
    co_return co_await downloaded;
  }
  // A bool under ready is the answer, false included. Any other reply is read as an error and
  // thrown.
  if (const engine::Value* ready = reply.isMap() ? reply.find(icloud_channel::key::ready) : nullptr;
      ready && ready->isBool())
    co_return ready->toBool();
  // fromPayload would turn a null into unknown, so a null is first replaced by a map that says
  // unavailable.
  throw ICloud::fromPayload(reply.isNull() ? engine::Value::map({{icloud_channel::key::code, kUnavailableCode}})
                                           : reply);
}

QCoro::Task<> throwIfSyncFailedTask(QString path, bool required) {
  engine::Value reply;
  try {
    const auto answered =
        callICloud(icloud_channel::method::syncError.toString(),
                   engine::Value::map({{icloud_channel::key::path, path}, {icloud_channel::key::required, required}}),
                   ICloud::kSyncErrorTimeout);
    reply = co_await answered;
  } catch (const engine::MissingHandlerException&) {
    // Without a handler there is no sync to fail, so this passes even when required is set; that
    // flag is merely sent along to the channel.
    co_return;
  } catch (const engine::TimeoutException&) {
    throw unavailableICloud();
  } catch (const engine::PlatformException& e) {
    throw ICloudSyncException(e.code(), std::nullopt, e.message());
  }
  // Null is the reply for no error; any other value throws, even one fromPayload can reduce only
  // to unknown.
  if (reply.isNull()) co_return;
  throw ICloud::fromPayload(reply);
}

QCoro::Task<bool> prepareUnlockTask(QString path, std::function<bool()> isCurrent, std::function<void()> onWaiting) {
  // True means the file is local and the request still current, so each success below asks this
  // once more after its await.
  const auto current = [&] { return !isCurrent || isCurrent(); };
  {
    // Asked strictly, so a failed check throws instead of passing for a local file. A missing
    // handler still answers true, and the unlock then goes ahead at once.
    const auto local = ICloud::isDownloaded(path, true);
    if (co_await local) co_return current();
  }
  // Called at most once, and just when the file is not local yet.
  if (onWaiting) onWaiting();
  try {
    const auto requested = engine::withTimeout(ICloud::download(path), ICloud::kPrepareRequestTimeout);
    co_await requested;
  } catch (const SyncNetworkPaused&) {
    co_return false;
  }
  engine::Clock& clock = engine::Clock::instance();
  // Taken after the request, so the time spent asking does not count against the polling.
  const auto started = clock.now();
  while (current()) {
    // Checked before each wait, so the last poll can fall past the limit. With a limit of 10, a
    // step of 3 and instant checks, polls run at 3, 6, 9 and 12, and the loop then ends.
    if (clock.now() - started >= ICloud::kPreparePolling) break;
    // Waits on the same clock that measures the elapsed time; with two clocks the limit and the
    // steps could drift apart.
    const auto waited = engine::delay(ICloud::kPreparePollStep, clock);
    co_await waited;
    if (!current()) break;
    const auto local = ICloud::isDownloaded(path, true);
    if (co_await local) co_return current();
  }
  co_return false;
}

}  // namespace

ICloudSyncException ICloud::fromPayload(const engine::Value& payload) {
  // Two shapes are accepted: a map with a list under errors, or a single map that is itself the
  // error. Anything else leaves no entries and ends as unknown with no system code.
  engine::Value::List entries;
  if (payload.isMap()) {
    const engine::Value* errors = payload.find(icloud_channel::key::errors);
    if (errors && errors->isList())
      entries = errors->toList();
    else if (!errors)
      entries.push_back(payload);
  }
  std::optional<QString> keptCode;
  std::optional<qint64> keptSystemCode;
  // Below the lowest rank, so the first map entry is kept even when its code is unknown.
  int keptRank = -1;
  for (const engine::Value& entry : entries) {
    if (!entry.isMap()) continue;
    const engine::Value* domain = entry.find(icloud_channel::key::domain);
    const engine::Value* number = entry.find(icloud_channel::key::systemCode);
    std::optional<QString> code;
    // The system error wins over the code named in the entry, which is used when the pair is
    // incomplete or not in the table.
    if (domain && domain->isString() && number && number->isInt())
      code = icloudCodeOf(domain->toString(), number->toInt());
    if (!code) {
      const engine::Value* named = entry.find(icloud_channel::key::code);
      code = named && named->isString() ? named->toString() : QStringLiteral("unknown");
    }
    const int rank = icloudCodeRank(*code);
    // Equal ranks keep the earlier entry. Given CKErrorDomain 3, 25 and 9 in that order, the ranks
    // are 1, 4 and 1, so the result is quotaExceeded with system code 25.
    if (rank <= keptRank) continue;
    keptRank = rank;
    keptCode = code;
    // Replaced together with the code, so both describe the same entry. The number is kept even
    // when its domain was not recognised.
    keptSystemCode = number && number->isInt() ? std::optional<qint64>(number->toInt()) : std::nullopt;
  }
  return ICloudSyncException(keptCode.value_or(QStringLiteral("unknown")), keptSystemCode, std::nullopt);
}

engine::Future<std::optional<QString>> ICloud::containerDir() { return engine::toFuture(containerDirTask()); }

engine::Future<bool> ICloud::isDownloaded(const QString& path, bool strict) {
  return engine::toFuture(isDownloadedTask(path, strict));
}

engine::Future<bool> ICloud::isUploaded(const QString& path) { return engine::toFuture(isUploadedTask(path)); }

engine::Future<void> ICloud::download(const QString& path, bool allowMetered, bool strict) {
  return engine::toFuture(downloadTask(path, allowMetered, strict));
}

engine::Future<void> ICloud::downloadAll(bool allowOnce, std::function<bool()> canContinue,
                                         std::optional<QString> vaultDir) {
  return engine::toFuture(downloadAllTask(allowOnce, std::move(canContinue), std::move(vaultDir)));
}

engine::Future<std::optional<ICloudDownloadState>> ICloud::downloadState(const QString& path) {
  return engine::toFuture(downloadStateTask(path));
}

engine::Future<bool> ICloud::downloadStatus(const QString& path) { return engine::toFuture(downloadStatusTask(path)); }

engine::Future<void> ICloud::throwIfSyncFailed(const QString& path, bool required) {
  return engine::toFuture(throwIfSyncFailedTask(path, required));
}

engine::Future<bool> ICloud::prepareUnlock(const QString& path, std::function<bool()> isCurrent,
                                           std::function<void()> onWaiting) {
  return engine::toFuture(prepareUnlockTask(path, std::move(isCurrent), std::move(onWaiting)));
}

namespace {

// Puts four of the static ICloud calls behind the ICloudClient interface, so that callers can be
// given another implementation. It holds no state; all instances use the one channel in
// callICloud.
class ChannelICloudClient final : public ICloudClient {
 public:
  engine::Future<std::optional<QString>> containerDir() override { return ICloud::containerDir(); }
  engine::Future<bool> isDownloaded(const QString& path, bool strict) override {
    return ICloud::isDownloaded(path, strict);
  }
  engine::Future<bool> downloadStatus(const QString& path) override { return ICloud::downloadStatus(path); }
  engine::Future<void> download(const QString& path, bool allowMetered, bool strict) override {
    return ICloud::download(path, allowMetered, strict);
  }
};

}  // namespace

std::shared_ptr<ICloudClient> makeChannelICloudClient() { return std::make_shared<ChannelICloudClient>(); }

}  // namespace orlimar
