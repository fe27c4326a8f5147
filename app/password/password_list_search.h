#pragma once

// The pieces of the password list's search mode that outlive one keystroke:
// the search generation that turns the controls and delayed focus requests
// of an earlier search session inert, the request that moves focus to a
// result only while the results it was made for are still the ones shown,
// and the warm-up that fills the pinyin keys of Chinese titles before the
// first query needs them.
//
//   ResultFocusRequest request = search.focusRequest(snapshot());
//   QTimer::singleShot(0, this, [this, request] { if (request.valid(snapshot())) focus(); });
//
// UI thread only.

#include "password/password_list_projection.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace orlimar {

// What a focus request among the results depends on.
struct SearchSnapshot {
  quint64 searchGeneration = 0;
  quint64 filterGeneration = 0;
  bool searching = false;
  QString fieldText;
  bool composing = false;
  bool busy = false;
  VaultItemRows shown;  // the same object while query, tag and switch are unchanged
  QPointer<QWidget> focused;
};

// Valid while the snapshot taken now would equal the one it was made with:
// still searching in the same session, no filter change, the same field
// text, no composition, not busy, the same rows shown, the same focus.
class ResultFocusRequest {
 public:
  explicit ResultFocusRequest(SearchSnapshot made) : made_(std::move(made)) {}
  bool valid(const SearchSnapshot& now) const;

 private:
  SearchSnapshot made_;
};

// Fills the pinyin keys of the titles that hold Chinese characters: the
// converters are built once off the UI thread, then the keys are read in
// short slices on it. A new warm-up replaces the one running. Until the
// converters are ready a query matches Chinese titles by their characters
// only (it never waits for them); onReady then lets the list ask again.
class PinyinWarmup final : public QObject {
 public:
  PinyinWarmup(QObject* parent, std::function<void()> onReady) : QObject(parent), onReady_(std::move(onReady)) {}
  void warm(const QStringList& titles);
  bool idle() const { return pending_.isEmpty() && !preparing_; }
  // The converters are built (by any warm-up of the process).
  static bool ready();

 private:
  void slice(quint64 generation);

  std::function<void()> onReady_;
  quint64 generation_ = 0;
  QStringList pending_;
  bool preparing_ = false;
};

}  // namespace orlimar
