/*
 * Keeps the display awake while tokens are held, by counting holders and asking the screen saver
 * service over D-Bus for one inhibition on behalf of them all. The first acquire sends an
 * asynchronous request; the cookie in its answer is kept in the shared state and handed back when
 * the last token is released. Tokens and the pending answer refer to that state weakly, so either
 * may outlive the KeepAwake object.
 */
#include "engine/platform/keep_awake.h"

#include "engine/platform/package_info.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

namespace orlimar::engine {

namespace {

Q_LOGGING_CATEGORY(lcKeepAwake, "orlimar.platform.keepawake")

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");

}  // namespace

DBusScreenSaverInhibitor::DBusScreenSaverInhibitor(QDBusConnection bus) : bus_(std::move(bus)) {}

void DBusScreenSaverInhibitor::inhibit(const QString& application, const QString& reason, InhibitDone done) {
  if (!bus_.isConnected()) {
    qCWarning(lcKeepAwake) << "no session bus; the display may sleep during long work";
    done(std::nullopt);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
  call << application << reason;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
  QObject::connect(
      watcher, &QDBusPendingCallWatcher::finished, watcher,
      [bus = bus_, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
        // Deletion waits for the event loop, so the reply can still be read from w below.
        w->deleteLater();
        QDBusPendingReply<quint32> reply = *w;
        if (reply.isError()) {
          qCWarning(lcKeepAwake).noquote() << "screen saver inhibition unavailable:" << reply.error().message();
          done(std::nullopt);
          return;
        }
        const quint32 cookie = reply.value();
        // False means nobody keeps the cookie, so the inhibition just granted is lifted at once.
        // The captured copy of the connection is used because the inhibitor may be gone by now.
        if (!done(cookie)) {
          QDBusMessage lift = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
          lift << cookie;
          bus.asyncCall(lift);
        }
      });
}

void DBusScreenSaverInhibitor::uninhibit(quint32 cookie) {
  if (!bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
  call << cookie;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) qCWarning(lcKeepAwake).noquote() << "screen saver release failed:" << w->error().message();
  });
}

// At most one request or cookie exists at a time: pending covers the span from the call to its
// answer, cookie the span from a granted answer to the last release.
struct KeepAwake::State : std::enable_shared_from_this<KeepAwake::State> {
  std::unique_ptr<ScreenSaverInhibitor> inhibitor;
  int holders = 0;
  bool pending = false;  // an Inhibit call has not answered yet
  std::optional<quint32> cookie;

  void acquire() {
    ++holders;
    // If the last holder leaves and another arrives while a call is pending, no second call goes
    // out: the answer finds holders at 1 and its cookie is kept.
    if (holders != 1 || pending || cookie) return;
    // Set before the call, because inhibit may answer before it returns, as it does without a bus;
    // set afterwards, pending would stay true and block later requests.
    pending = true;
    std::weak_ptr<State> weak = weak_from_this();
    inhibitor->inhibit(PackageInfo::current().appName, QStringLiteral("A long task is running"),
                       [weak](std::optional<quint32> answer) {
                         auto self = weak.lock();
                         if (!self) return false;
                         self->pending = false;
                         // After a refusal the holders stay counted, so the next request is made
                         // only when the count has dropped to 0 and rises to 1 again.
                         if (!answer) return true;
                         if (self->holders == 0) return false;  // everyone left meanwhile
                         self->cookie = answer;
                         return true;
                       });
  }

  void release() {
    if (holders == 0) return;
    --holders;
    if (holders == 0 && cookie) {
      const quint32 c = *cookie;
      cookie.reset();
      inhibitor->uninhibit(c);
    }
  }
};

KeepAwake::Token::Token(Token&& other) noexcept : state_(std::exchange(other.state_, {})) {}

KeepAwake::Token& KeepAwake::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, {});
  }
  return *this;
}

KeepAwake::Token::~Token() { release(); }

void KeepAwake::Token::release() {
  // Emptying state_ first makes a second release do nothing, so a token gives up its hold only
  // once.
  if (auto state = std::exchange(state_, {}).lock()) state->release();
}

KeepAwake::KeepAwake(std::unique_ptr<ScreenSaverInhibitor> inhibitor) : state_(std::make_shared<State>()) {
  state_->inhibitor = std::move(inhibitor);
}

KeepAwake::~KeepAwake() {
  // Tokens still alive will find the state expired and release nothing, so the cookie has to be
  // handed back here.
  if (state_->cookie) state_->inhibitor->uninhibit(*state_->cookie);
}

KeepAwake::Token KeepAwake::acquire() {
  state_->acquire();
  return Token(state_);
}

int KeepAwake::holderCount() const { return state_->holders; }

bool KeepAwake::isInhibited() const { return state_->cookie.has_value(); }

KeepAwake& KeepAwake::instance() {
  // Never destroyed: at exit the bus drops our inhibition with the connection.
  static KeepAwake* keepAwake = new KeepAwake();
  return *keepAwake;
}

}  // namespace orlimar::engine
