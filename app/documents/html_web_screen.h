#pragma once

// The full-window web-engine reader of an HTML item, and the one-time
// confirmation before the web engine is first used. UI thread only.

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <memory>

class QStackedWidget;

namespace orlimar {

class AppVault;
class HtmlWebView;
class SettingsController;
class VaultContentGuard;
class VaultFeedbackCard;

// True when the web engine may be used: at once once the user has
// confirmed before, else after the user confirms (remembered as a hint).
engine::Future<bool> confirmHtmlWebOpen(QWidget* context, SettingsController& settings);

class HtmlWebScreen : public QWidget {
  Q_OBJECT

 public:
  HtmlWebScreen(std::shared_ptr<AppVault> vault, QString itemId, QString title, QWidget* parent = nullptr);
  ~HtmlWebScreen() override;

  HtmlWebView* webView() const { return view_; }
  bool hasFailed() const { return failed_; }

 private:
  QCoro::Task<> read();
  void closeReader();

  std::shared_ptr<AppVault> vault_;
  QString id_;
  QString title_;
  quint64 generation_ = 0;
  bool failed_ = false;
  QStackedWidget* body_ = nullptr;
  QWidget* spinner_ = nullptr;
  VaultFeedbackCard* failure_ = nullptr;
  HtmlWebView* view_ = nullptr;
  VaultContentGuard* guard_ = nullptr;
};

// Asks confirmHtmlWebOpen, then, while stillCurrent (when given) holds,
// pushes the reader for item on context's navigator; completes when it
// closes (at once when not confirmed).
engine::Future<void> openHtmlWebReader(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item,
                                       std::function<bool()> stillCurrent = {});

}  // namespace orlimar
