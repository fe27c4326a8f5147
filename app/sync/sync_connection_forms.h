#pragma once

// Editing the settings of the current sync channel: moving a vault in a
// picked folder to another folder, the WebDAV and S3 connection forms
// (fields, a connection test and Save), and signing in to a cloud account
// again (what the channel's SyncChannel::connect opens). After
// a successful change the remote mirror restarts with the new settings.
//
// The connection form keeps a shown test or save result only while the
// fields still hold the values it was computed for; a result that arrives
// after an edit is dropped. Escape cancels (not while saving) and abandons a
// running test by closing its backend. UI thread only.

#include "engine/async/future.h"
#include "sync_transport/connection_config.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace orlimar {

class FeedbackTextButton;
class SettingsActionLease;
class SyncPreferences;
class VaultInputCard;
class VaultTextField;

struct SyncFormField {
  QString label;  // with its hint in parentheses, when it has one
  QString value;
  bool obscure = false;
};

struct SyncConnectionFormActions {
  std::function<engine::Future<void>()> test;  // the connection test of the current values
  std::function<engine::Future<void>()> save;  // stores the current values
  std::function<void()> stopTest;              // abandons a running test
  std::function<bool()> allowed;               // the dialog may still act
  // Why the values cannot be used as they stand (neither tested nor saved),
  // or nothing when they can.
  std::function<std::optional<QString>(const QStringList& values)> refuse;
  // What a successful test proved; "Done" when empty.
  QString tested;
};

// The form shown in the connection dialog. It closes its dialog route with
// true after a successful save and with false on cancel, and emits finished
// either way.
class SyncConnectionForm : public QWidget {
  Q_OBJECT

 public:
  SyncConnectionForm(const QString& title, const std::vector<SyncFormField>& fields, SyncConnectionFormActions actions,
                     QWidget* parent = nullptr);
  ~SyncConnectionForm() override;

  // The texts of all fields, in order.
  QStringList values() const;
  VaultTextField* field(int index) const { return fields_.at(index); }

  void testConnection() { run(false); }
  void save() { run(true); }
  // Ignored while saving; else stops a running test and closes with false.
  void cancel();

  bool isTesting() const { return testing_; }
  bool isSaving() const { return saving_; }
  // "Done" is shown for the current values.
  bool isTested() const { return tested_; }
  // The failure shown under the fields.
  const std::optional<QString>& message() const { return message_; }

 signals:
  void finished(bool saved);

 private:
  bool current() const;
  void run(bool saving);
  void ended(bool saving, const QStringList& startValues, std::exception_ptr error);
  void edited();
  void stopTest();
  void close(bool saved);
  void refresh();

  SyncConnectionFormActions actions_;
  std::vector<VaultTextField*> fields_;
  VaultInputCard* card_ = nullptr;
  FeedbackTextButton* testButton_ = nullptr;
  QLabel* result_ = nullptr;
  QPointer<QWidget> focusBefore_;
  bool saving_ = false;
  bool testing_ = false;
  bool tested_ = false;
  bool closing_ = false;
  std::optional<QString> message_;
  std::optional<QStringList> resultValues_;
};

// The settings the forms save, from the field texts in form order. S3:
// endpoint, bucket, access key, secret key, region, prefix (all trimmed; TLS
// on), keeping the port of the settings being edited, which the form does not
// show. WebDAV: URL and folder trimmed, user name and password as typed.
S3Config s3ConfigFromFields(const QStringList& values, std::optional<int> storedPort = std::nullopt);
WebDavConfig webDavConfigFromFields(const QStringList& values);
// The refusal of an S3 endpoint typed with a scheme ("http://…"): the form
// takes a host name, and the connection always uses TLS.
std::optional<QString> s3EndpointRefusal(const QString& endpoint);
// Stores the settings, then makes the sync folder on the server as the
// connection test does (best effort: a failure there is left to the rounds).
engine::Future<void> saveWebDavConfig(const WebDavConfig& config);

// The forms: true when new settings were saved.
engine::Future<bool> configS3(QWidget* context);
engine::Future<bool> configWebDav(QWidget* context);

// Signs in to an account of an OAuth provider: true when signed in, false when the user
// cancelled, none when context or isCurrent no longer hold or the sign-in
// failed (logged and shown as a snack).
engine::Future<std::optional<bool>> connectSyncAccount(QWidget* context, QString provider,
                                                       std::function<bool()> isCurrent);

// The sync rows' edit-config action for the current channel, under the
// page's lease. Ends quietly once context or lease go; a failed move of a
// vault in a picked folder reaches the caller (showSyncFailure shows it).
engine::Future<void> editSyncConfig(QWidget* context, std::shared_ptr<SyncPreferences> preferences, QString channel,
                                    SettingsActionLease* lease);

// Fills syncConnectionFlows() for the channel switch.
void installSyncConnectionFlows();

}  // namespace orlimar
