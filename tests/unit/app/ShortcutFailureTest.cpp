#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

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

// Whether the model may promise the shortcut, for every way registration can end. Only a shortcut that is
// registered with a source that can see it counts; each other outcome says why.
TEST(ShortcutFailure, OnlyAShortcutTheSourceCanSeeIsUsable) {
    struct Case {
        const char* name;
        HotKey hotKey;
        bool fnVisible;
        bool access;
        bool registrationWorks;
        QString sourceReason; // what a source with a reason of its own says
        bool usable;
        QString problem; // the start of the reason, when not usable
        bool registered;
    };
    const QString fnMessage = QString::fromUtf8(messages::fnKeyUnobservable);
    const Case cases[] = {
        {"DefaultControlSuper", HotKey::controlSuper(), false, true, true, {}, true, {}, true},
        {"FnWhereTheSourceCannotSeeIt", HotKey::fnKey(), false, true, true, {}, false, fnMessage, false},
        {"FnWhereTheSourceSeesIt", HotKey::fnKey(), true, true, true, {}, true, {}, true},
        {"NoAccess",
         HotKey::controlSuper(),
         false,
         false,
         true,
         {},
         false,
         QString::fromUtf8(messages::shortcutUnobservable),
         false},
        {"RegistrationFails",
         HotKey::controlSuper(),
         false,
         true,
         false,
         {},
         false,
         QStringLiteral("Failed to register global shortcut."),
         false},
        {"SourceNamesItsReason", HotKey::controlSuper(), false, true, false,
         QStringLiteral("The desktop's global shortcuts cannot use modifier keys alone."), false,
         QStringLiteral("The desktop's global shortcuts cannot use modifier keys alone."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.seedApiKey(QStringLiteral("gsk_good"));
        if (!(c.hotKey == HotKey::controlSuper())) {
            rig.store->setValue(QStringLiteral("app.hotKey"), c.hotKey.toJson());
        }
        rig.keySource->fnVisible = c.fnVisible;
        rig.keySource->access = c.access;
        rig.hotKeys->registrationWorks = c.registrationWorks;
        rig.hotKeys->failureMessage = c.sourceReason;
        AppModel model(rig.dependencies());
        EXPECT_EQ(model.settings().hotKey, c.hotKey);
        EXPECT_EQ(model.hasUsableShortcut(), c.usable);
        EXPECT_EQ(rig.hotKeys->registered.has_value(), c.registered);
        if (c.usable) {
            EXPECT_TRUE(model.shortcutProblem().isEmpty());
        } else {
            EXPECT_TRUE(model.shortcutProblem().startsWith(c.problem))
                << model.shortcutProblem().toStdString();
        }
        if (c.problem == fnMessage) {
            EXPECT_EQ(model.errorMessage(), fnMessage) << "said at once, like any failed registration";
        }
    }
}

// A usable shortcut that a source gives up later (a portal's session closed) is no longer promised; a
// save that registers one again is.
TEST(ShortcutFailure, ALaterFailureTakesTheShortcutAwayAndASuccessfulSaveGivesItBack) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    AppModel model(rig.dependencies());
    QSignalSpy changes(&model, &AppModel::hasUsableShortcutChanged);
    ASSERT_TRUE(model.hasUsableShortcut());

    rig.hotKeys->failed(QStringLiteral("The desktop portal closed the shortcut session."));
    EXPECT_FALSE(model.hasUsableShortcut());
    EXPECT_EQ(model.shortcutProblem(), QStringLiteral("The desktop portal closed the shortcut session."));
    ASSERT_FALSE(changes.isEmpty());
    EXPECT_FALSE(changes.last().at(0).toBool());

    model.saveSettings();
    EXPECT_TRUE(model.hasUsableShortcut());
    EXPECT_TRUE(changes.last().at(0).toBool());
}

// The popover's way out lands on the shortcut card, and restarts the permission poll like "Settings".
TEST(ShortcutFailure, TheWayOutOpensTheSettingsAtTheShortcut) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    AppModel model(rig.dependencies());
    model.openShortcutSettings();
    EXPECT_EQ(rig.journal.count(QStringLiteral("settings window at the shortcut")), 1);
    EXPECT_TRUE(model.isPermissionPollRunning());
}
