#pragma once

// Login credentials handed to the system's password AutoFill store over the
// method channel "orlimar/autofill". The runner registers no handler for that
// channel on Linux: the first call reports the missing handler, AutoFill is
// then marked unsupported for the rest of the run and later refreshes return
// at once.

#include "engine/async/future.h"
#include "password/secret_record.h"

#include <QString>

#include <stdexcept>

#include <functional>
#include <memory>
#include <vector>

namespace orlimar {

class AppVault;

struct AutofillCredential {
  // The entry's item id, "#" and the account's index in the entry.
  QString recordId;
  QString domain;
  QString username;
  QString password;
  // The account's key as stored (otpauth address or base32), or empty.
  QString totp;
  // The entry's title.
  QString label;

  bool operator==(const AutofillCredential&) const = default;
};

// One credential per account of a login entry that has a username or a
// secret; other kinds give none. Skipped accounts keep their index.
std::vector<AutofillCredential> credsForEntry(const QString& itemId, const QString& title, const SecretData& entry);

// The lower-case host of a url ("https://" assumed when it has no scheme)
// without a leading "www.", or empty when there is none.
QString autofillDomain(const QString& url);

// The application-wide AutoFill export. Every refresh and every clear raises
// one generation; only the newest refresh may send, and channel writes go
// out one at a time in the order they were queued, so a clear queued after a
// sync is delivered after it and a sync overtaken by a clear is not sent.
class AutofillSync {
 public:
  AutofillSync() = delete;

  // The channel's name; its "sync" takes {"creds": [credential maps]} and
  // answers a bool, its "clear" takes nothing.
  static constexpr char kChannel[] = "orlimar/autofill";

  // Sends the vault's credentials; never fails (does nothing once AutoFill
  // is known to be unsupported).
  static engine::Future<void> refresh(std::shared_ptr<AppVault> vault);
  // The number of credentials sent, or fails with "AutoFill unsupported",
  // "AutoFill source retired", "AutoFill refresh superseded" or "AutoFill
  // cache/index sync failed". canContinue answers whether the caller still
  // wants the refresh.
  static engine::Future<int> refreshChecked(std::shared_ptr<AppVault> vault, std::function<bool()> canContinue = {});
  // Withdraws the exported credentials; never fails.
  static engine::Future<void> clear();
  // Stops every refresh in progress, then sends "clear" when AutoFill is
  // supported; a missing handler is not a failure.
  static engine::Future<void> clearChecked();
  // Set once a channel call found no handler; never cleared in a run.
  static bool unsupported();
};

// Installs the refresh on unlock and the two clears of the hidden-items and
// privacy paths.
void installAutofillSync();

}  // namespace orlimar
