#pragma once

// Moves of library items between folders, and the undo history of a library level.
//
//   co_await moveAndRemember(level, ids, destination);        // moves, records, shows "Moved" + Undo
//   co_await LevelHistory::of(level).undo();                   // Ctrl+Z
//   co_await LevelHistory::of(level).redo();                   // Ctrl+Shift+Z
//
// Every level (the Photos root, the Files root, each folder) has its own history of at most
// kLimit entries; a new entry empties the redo list. A move is recorded as (id, folder it came
// from) pairs in the order of the moves; undo moves each item back only when it still sits in
// the destination (the vault checks the expected folder). Steps stop at once when the captured
// access check fails (relock, privacy lock, level gone). UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "library_level/library_level.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class AppVault;
class SnackBarHandle;
struct FileClipboard;

// Which undo bar an entry gets.
enum class UndoKind { moved, pasted, grouped };

// One history entry: both steps fail (with VaultStateError) when they cannot complete.
struct UndoOp {
  std::function<engine::Future<void>()> undo;
  std::function<engine::Future<void>()> redo;
};
using UndoOpPtr = std::shared_ptr<UndoOp>;

// (item id, the folder it was moved out of), in the order of the moves.
using RecordedMoves = std::vector<std::pair<QString, QString>>;

// True while the level is mounted, shows the same vault and the captured access holds.
std::function<bool()> captureLevelAccess(LibraryLevel& level);

class LevelHistory final : public QObject {
 public:
  static constexpr int kLimit = 50;
  static constexpr std::chrono::milliseconds kUndoBarLife{4000};

  // The history of a level (made on first use, lives as long as the level).
  static LevelHistory& of(LibraryLevel& level);

  // Records an entry; with a kind, shows the undo bar for kUndoBarLife.
  void push(UndoOp op, std::optional<UndoKind> kind = std::nullopt);
  // Ctrl+Z (no expected entry): a pending soft delete of the level comes back first; else the
  // newest entry is undone. The undo bar's action passes its entry and runs only while it is
  // still the newest.
  engine::Future<void> undo(UndoOpPtr expected = nullptr);
  engine::Future<void> redo();

  int undoCount() const { return int(undo_.size()); }
  int redoCount() const { return int(redo_.size()); }
  int revision() const { return revision_; }
  bool busy() const { return busy_; }
  // The entry the undo bar now offers, if any.
  UndoOpPtr undoBarOp() const { return barOp_; }
  // Closes the undo bar (a newer entry, an undo, the level's end).
  void retireUndoBar();

 private:
  explicit LevelHistory(LibraryLevel& level);
  QCoro::Task<> runUndo(UndoOpPtr expected);
  QCoro::Task<> runHistory(bool undo);

  QPointer<LibraryLevel> level_;
  std::vector<UndoOpPtr> undo_;
  std::vector<UndoOpPtr> redo_;
  int revision_ = 0;
  bool busy_ = false;
  std::shared_ptr<SnackBarHandle> bar_;
  UndoOpPtr barOp_;
  engine::TimerHandle barTimer_;
};

// Moves the ids into destination one by one (an id equal to the destination fails: a folder
// cannot go into itself), reporting each move to moved (id, previous folder; none when it was
// there already). Stops without a message once allowed fails; other failures are counted and
// shown once. Answers true when nothing failed.
engine::Future<bool> moveMany(LibraryLevel& level, QStringList ids, QString destination, std::function<bool()> allowed,
                              std::function<void(const QString& id, std::optional<QString> previous)> moved);

// Moves back (undo) or again (redo) what a batch recorded; tries every step, then fails when
// one did not complete or allowed failed.
engine::Future<void> replayMoves(std::shared_ptr<AppVault> vault, RecordedMoves moves, QString destination,
                                 std::function<bool()> allowed, bool undo);

// The move of a batch with its history entry. cut: the in-app clipboard whose items are moved
// (moved ids leave it; its access check joins the allowed test). Answers true when every item
// moved or was there already.
engine::Future<bool> moveAndRemember(LibraryLevel& level, QStringList ids, QString destination,
                                     std::shared_ptr<FileClipboard> cut = nullptr,
                                     std::function<bool()> sourceAllowed = {});

// The Move command: picks a folder, then moves there.
engine::Future<void> moveToPickedFolder(LibraryLevel& level, QStringList ids);

}  // namespace orlimar
