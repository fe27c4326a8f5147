// Start-up fills every hook through which a room reaches a room above it,
// and provides every typed service.

#include <gtest/gtest.h>

#include "main/app_main.h"
#include "main/installed_hooks.h"

namespace orlimar {
namespace {

TEST(InstalledHooks, StartUpLeavesNoHookEmpty) {
  // Before start-up the shell's entries are empty, and the check says so.
  ASSERT_TRUE(hooksLeftEmpty().contains(QStringLiteral("shellHooks().rootView.unlockScreen")));
  // Nothing is provided before start-up builds the services.
  ASSERT_TRUE(servicesLeftEmpty({}).contains(QStringLiteral("meteredNetworkPolicy")));
  const AppServices services = installSubsystems();
  EXPECT_EQ(hooksLeftEmpty().join(QStringLiteral(", ")).toStdString(), "");
  EXPECT_EQ(servicesLeftEmpty(services).join(QStringLiteral(", ")).toStdString(), "");
}

}  // namespace
}  // namespace orlimar
