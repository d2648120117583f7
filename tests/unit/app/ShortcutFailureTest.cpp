#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

using namespace talvex;
using namespace talvex::fakes;

// A shortcut source that knows why it failed is heard in its own words, at once or later (a portal's
// dialog refused), instead of the general message about input monitoring.
TEST(ShortcutFailure, TheSourcesOwnReasonIsShown) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    rig.hotKeys->registrationWorks = false;
    rig.hotKeys->failureMessage = QStringLiteral("The desktop portal refused the shortcut.");
    AppModel model(rig.dependencies());
    EXPECT_EQ(model.errorMessage(), QStringLiteral("The desktop portal refused the shortcut."));

    // Later, outside any registration.
    rig.hotKeys->failed(QStringLiteral("You removed the dictation shortcut in the desktop's settings."));
    EXPECT_EQ(model.errorMessage(),
              QStringLiteral("You removed the dictation shortcut in the desktop's settings."));

    // A source without a reason of its own still gets the general message.
    rig.hotKeys->failureMessage.clear();
    model.saveSettings();
    EXPECT_TRUE(model.errorMessage().startsWith(QStringLiteral("Failed to register global shortcut.")));
}

// A source that fails may take its access with it (a portal that went away): the model must not go on
// showing input monitoring as granted.
TEST(ShortcutFailure, AFailureThatTakesTheAccessIsShownAsNotGranted) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    AppModel model(rig.dependencies());
    ASSERT_TRUE(model.hasInputMonitoringPermission());

    rig.keySource->access = false;
    rig.hotKeys->failed(QStringLiteral("The desktop portal closed the shortcut session."));
    EXPECT_FALSE(model.hasInputMonitoringPermission());
    EXPECT_EQ(model.errorMessage(), QStringLiteral("The desktop portal closed the shortcut session."));
}
