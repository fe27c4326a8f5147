#pragma once

// The hooks through which a lower room reaches a room above it are filled at
// start-up by the rooms above (installSubsystems in main/app_main.cpp). A
// hook left empty would quietly switch a feature off, so start-up checks
// them once everything is installed, and a test checks the same.

#include <QStringList>

namespace orlimar {

// The names of the hooks start-up should have filled and did not, such as
// "securityHooks().unlock.prepareUnlock"; empty when all are filled.
QStringList hooksLeftEmpty();

// The names of the typed services nothing provides, such as
// "meteredNetworkPolicy"; empty when all are provided.
struct AppServices;
QStringList servicesLeftEmpty(const AppServices& services);

}  // namespace orlimar
