/*
 * Turns sleep, session and screen saver signals from D-Bus into a cover over the window content
 * and a lock message to the app. The signal handlers emit lockRequested, and lockNow() answers by
 * raising a generation number, putting up the cover and sending that number over the method
 * channel. The cover stays until the app calls back with the same number, which handle() compares
 * with pending_. A screen saver that stops or a machine that wakes does not remove it.
 */
#include "window/desktop_lock_bridge.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#include <QEvent>
#include <QMainWindow>
#include <QPalette>

#include <limits>
#include <optional>

#include <unistd.h>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "security/desktop_lock_channel.h"

namespace orlimar {

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");
const QString kLogin1Manager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLogin1Session = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");

}  // namespace

// ---- LogindLockSignals ---------------------------------------------------------------------------

LogindLockSignals::LogindLockSignals(QObject* parent) : DesktopLockSignals(parent) {}

// Mirrors the subscriptions made in start() and watchSession(), with the same service, path,
// interface and slot. The session ones exist just when sessionPath_ was set.
LogindLockSignals::~LogindLockSignals() {
  QDBusConnection system = QDBusConnection::systemBus();
  system.disconnect(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("PrepareForSleep"), this,
                    SLOT(prepareForSleep(bool)));
  if (!sessionPath_.isEmpty()) {
    system.disconnect(kLogin1, sessionPath_, kLogin1Session, QStringLiteral("Lock"), this, SLOT(sessionLock()));
    system.disconnect(kLogin1, sessionPath_, kProperties, QStringLiteral("PropertiesChanged"), this,
                      SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
  }
  QDBusConnection session = QDBusConnection::sessionBus();
  for (const QString& path : {QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("/ScreenSaver")})
    session.disconnect(kScreenSaver, path, kScreenSaver, QStringLiteral("ActiveChanged"), this,
                       SLOT(screenSaverActiveChanged(bool)));
}

// The result covers the subscriptions made so far. The session lookup answers later and may still
// set listening_, so false here is not final.
bool LogindLockSignals::start() {
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    if (system.connect(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("PrepareForSleep"), this,
                       SLOT(prepareForSleep(bool))))
      listening_ = true;
    // The session of this process; its Lock signal comes once the path is known.
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("GetSessionByPID"));
    // The method takes an unsigned 32-bit number. Without the cast a signed one would be sent, and
    // the call would not match its signature.
    call << static_cast<uint>(::getpid());
    // The call is asynchronous, so a slow service does not hold up the start. With this object as
    // parent, the watcher goes away with it and cannot call back into a destroyed one.
    auto* watcher = new QDBusPendingCallWatcher(system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
      // The watcher is still emitting its signal, so it must not be deleted directly.
      w->deleteLater();
      const QDBusPendingReply<QDBusObjectPath> reply = *w;
      // The lookup by process fails, for instance, when the process belongs to no login session;
      // the session id from the environment is tried then.
      if (reply.isValid())
        watchSession(reply.value().path());
      else
        findSessionById();
    });
  }
  QDBusConnection session = QDBusConnection::sessionBus();
  if (session.isConnected()) {
    // The screen saver service is subscribed at both object paths, so whichever one emits the
    // signal is heard.
    for (const QString& path : {QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("/ScreenSaver")}) {
      if (session.connect(kScreenSaver, path, kScreenSaver, QStringLiteral("ActiveChanged"), this,
                          SLOT(screenSaverActiveChanged(bool))))
        listening_ = true;
    }
  }
  return listening_;
}

void LogindLockSignals::findSessionById() {
  const QString id = qEnvironmentVariable("XDG_SESSION_ID");
  // Without an id the search ends, and the sleep and screen saver subscriptions remain as they
  // are.
  if (id.isEmpty()) return;
  QDBusConnection system = QDBusConnection::systemBus();
  QDBusMessage call =
      QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("GetSession"));
  call << id;
  auto* watcher = new QDBusPendingCallWatcher(system.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isValid()) watchSession(reply.value().path());
  });
}

void LogindLockSignals::watchSession(const QString& objectPath) {
  // The first session that could be watched is kept. A second one would overwrite the path that
  // the destructor needs for disconnecting.
  if (objectPath.isEmpty() || !sessionPath_.isEmpty()) return;
  QDBusConnection system = QDBusConnection::systemBus();
  const bool lock =
      system.connect(kLogin1, objectPath, kLogin1Session, QStringLiteral("Lock"), this, SLOT(sessionLock()));
  const bool active = system.connect(kLogin1, objectPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                                     SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
  // One working subscription is enough to keep the path. If both fail it stays empty, and a later
  // call may try again.
  if (lock || active) {
    sessionPath_ = objectPath;
    listening_ = true;
  }
}

void LogindLockSignals::prepareForSleep(bool starting) {
  // logind sends true before sleeping and false after waking; just the first asks for a lock.
  if (starting) emit lockRequested();
}

void LogindLockSignals::sessionLock() { emit lockRequested(); }

void LogindLockSignals::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                 const QStringList&) {
  // The session was switched away from (another user or a greeter took the seat).
  if (interface != kLogin1Session) return;
  // The map holds just the properties that changed, so a missing "Active" says nothing about the
  // session. A change to true, when the user returns, does not lock.
  const auto it = changed.constFind(QStringLiteral("Active"));
  if (it != changed.cend() && !it->toBool()) emit lockRequested();
}

void LogindLockSignals::screenSaverActiveChanged(bool active) {
  // The end of the screen saver is ignored, since the cover is lifted by the app's answer alone.
  if (active) emit lockRequested();
}

std::unique_ptr<DesktopLockSignals> makeSystemLockSignals() { return std::make_unique<LogindLockSignals>(); }

// ---- DesktopLockBridge -----------------------------------------------------------------------------

DesktopLockBridge::DesktopLockBridge(QWidget* window, engine::BinaryMessenger& messenger,
                                     std::unique_ptr<DesktopLockSignals> source, QObject* parent)
    : QObject(parent), window_(window), source_(std::move(source)) {
  channel_ = std::make_unique<engine::MethodChannel>(desktop_lock_channel::name.toString(), messenger);
  // The handler may be run after the bridge is gone. The guarded pointer is then null and the call
  // is answered with an empty value.
  QPointer<DesktopLockBridge> self(this);
  channel_->setMethodCallHandler([self](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    if (!self) co_return engine::Value();
    co_return self->handle(call);
  });
  if (source_) {
    // Connected before start(), so that a signal arriving right after the subscription is not
    // missed.
    connect(source_.get(), &DesktopLockSignals::lockRequested, this, &DesktopLockBridge::lockNow);
    source_->start();
  }
}

DesktopLockBridge::~DesktopLockBridge() {
  // Comes first because lockNow() uses channel_ without a check, so no lock request may arrive
  // once the channel is reset.
  if (source_) source_->disconnect(this);
  channel_.reset();
  removeCover();
}

// A main window gives its central widget, which may be null; another kind of widget is covered
// itself. Without a content widget lockNow() makes no cover but still sends the message.
QWidget* DesktopLockBridge::contentView() const {
  QWidget* window = window_.data();
  if (!window) return nullptr;
  if (auto* main = qobject_cast<QMainWindow*>(window)) return main->centralWidget();
  return window;
}

void DesktopLockBridge::lockNow() {
  // The counter stops at its largest value rather than wrap: App then sees
  // no newer lock and the cover simply stays up.
  if (generation_ < std::numeric_limits<std::int64_t>::max()) ++generation_;
  // A further lock while the cover is up just moves the number on. If 1 is pending and a second
  // lock makes it 2, a late answer for 1 no longer matches and the cover stays.
  pending_ = generation_;
  if (!cover_) {
    if (QWidget* content = contentView()) {
      // As a child of the content, the cover is deleted along with it.
      auto* cover = new QWidget(content);
      cover->setObjectName(QStringLiteral("desktopLockCover"));
      cover->setAutoFillBackground(true);
      QPalette palette = cover->palette();
      // The content's own background colour is used, and automatic filling paints it over the
      // whole cover, so nothing shows through.
      palette.setColor(QPalette::Window, content->palette().color(QPalette::Window));
      cover->setPalette(palette);
      cover->setAttribute(Qt::WA_OpaquePaintEvent);
      cover->setGeometry(content->rect());
      cover->show();
      cover->raise();
      // Installed after the cover was created, so the ChildAdded event of the cover itself does
      // not reach the filter.
      content->installEventFilter(this);
      cover_ = cover;
      // Drawn now, before the machine sleeps.
      cover->repaint();
    }
  }
  (void)channel_->invokeMethod(desktop_lock_channel::method::lock.toString(), engine::Value(generation_));
}

engine::Value DesktopLockBridge::handle(const engine::MethodCall& call) {
  if (call.method == desktop_lock_channel::method::pending) {
    // Lock support is reported only while the system events are really listened to.
    if (!source_ || !source_->isListening()) return engine::Value();
    // 0 means that no lock waits for an answer. The app can ask for this value when it may have
    // missed the message, for example because it was not listening yet.
    return engine::Value(pending_);
  }
  if (call.method == desktop_lock_channel::method::covered) {
    const engine::Value& arg = call.arguments;
    // Stays empty for an argument that is not a whole number; the call then changes nothing and
    // still returns an empty value.
    std::optional<std::int64_t> generation;
    if (arg.isInt()) {
      generation = arg.toInt();
    } else if (arg.isDouble()) {
      const double d = arg.toDouble();
      // A number may arrive as a double: 2.0 survives the round trip and counts as 2, while 2.5
      // becomes 2, differs and is ignored.
      if (d == static_cast<double>(static_cast<std::int64_t>(d))) generation = static_cast<std::int64_t>(d);
    }
    // Testing pending_ for 0 keeps an answer of 0 from counting as a match when no lock is
    // waiting.
    if (generation && pending_ != 0 && *generation == pending_) {
      removeCover();
      pending_ = 0;
    }
    return engine::Value();
  }
  throw engine::NotImplementedException();
}

void DesktopLockBridge::removeCover() {
  if (QWidget* cover = cover_.data()) {
    // The filter goes before the cover, because the content is found through the cover's parent.
    // Left installed, it would be added again with the next cover.
    if (QWidget* content = cover->parentWidget()) content->removeEventFilter(this);
    delete cover;
  }
  cover_.clear();
}

// Watches the content widget while a cover exists. Events are passed on to the base class, so the
// content still handles its own resizing and new children.
bool DesktopLockBridge::eventFilter(QObject* watched, QEvent* event) {
  // The cover follows the content's size, and stays above whatever was added later.
  if (cover_ && watched == cover_->parentWidget()) {
    if (event->type() == QEvent::Resize) cover_->setGeometry(static_cast<QWidget*>(watched)->rect());
    // A widget added later is stacked on top of its siblings and would otherwise show above the
    // cover.
    if (event->type() == QEvent::ChildAdded) cover_->raise();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace orlimar
