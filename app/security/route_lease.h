#pragma once

// What a dialog of access control needs of the action that opened it: whether
// the action may still go on, a notice whenever that may have changed, and an
// owner for the routes the dialog opens in turn. The settings action lease
// (settings_actions) is the one implementation. UI thread only.

#include <QObject>

namespace orlimar {

namespace engine {
class Route;
}

class RouteLease : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // False once the action may no longer go on.
  virtual bool allowed() const = 0;
  // Takes a route the action opened; the lease removes it when revoked.
  virtual void own(engine::Route* route) = 0;

 signals:
  void changed();
};

}  // namespace orlimar
