#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar::engine {

// Talks to the desktop's screen saver. KeepAwake uses one; tests give it a
// scripted one.
class ScreenSaverInhibitor {
 public:
  // Called once with the inhibition's cookie, or nothing when it failed.
  // Answers false when the cookie is no longer wanted; the inhibitor then
  // lifts that inhibition itself.
  using InhibitDone = std::function<bool(std::optional<quint32> cookie)>;

  virtual ~ScreenSaverInhibitor() = default;
  virtual void inhibit(const QString& application, const QString& reason, InhibitDone done) = 0;
  virtual void uninhibit(quint32 cookie) = 0;
};

// org.freedesktop.ScreenSaver on the session bus. Calls never wait: replies
// arrive on the event loop of the calling thread. Without a bus or a screen
// saver service it logs a warning and reports the failure.
class DBusScreenSaverInhibitor final : public ScreenSaverInhibitor {
 public:
  explicit DBusScreenSaverInhibitor(QDBusConnection bus = QDBusConnection::sessionBus());
  void inhibit(const QString& application, const QString& reason, InhibitDone done) override;
  void uninhibit(quint32 cookie) override;

 private:
  QDBusConnection bus_;
};

// Keeps the display awake while anyone holds a token. The screen saver is
// inhibited once when the first token is taken and released when the last
// one goes. Use from the UI thread.
class KeepAwake {
  struct State;

 public:
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

    bool isHeld() const { return !state_.expired(); }
    void release();

   private:
    friend class KeepAwake;
    explicit Token(std::weak_ptr<State> state) : state_(std::move(state)) {}
    std::weak_ptr<State> state_;
  };

  explicit KeepAwake(std::unique_ptr<ScreenSaverInhibitor> inhibitor = std::make_unique<DBusScreenSaverInhibitor>());
  ~KeepAwake();  // lifts an inhibition still in place; tokens become empty
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  [[nodiscard]] Token acquire();
  int holderCount() const;
  // True while the screen saver has confirmed an inhibition of ours.
  bool isInhibited() const;

  // The process-wide wake lock on the session bus.
  static KeepAwake& instance();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orlimar::engine
