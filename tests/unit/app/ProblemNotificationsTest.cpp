#include "app/ProblemNotifications.h"

#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeNotifier.h"

#include <gtest/gtest.h>

using namespace talvex;
using namespace talvex::fakes;
using testsupport::settle;

namespace {

struct Notified {
    Rig rig;
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    bool popover = false;
    bool settingsWindow = false;
    QStringList copied;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<ProblemNotifications> notifications;

    void build() {
        model = std::make_unique<AppModel>(rig.dependencies());
        ProblemNotifications::Views views;
        views.popoverShowing = [this] { return popover; };
        views.settingsShowing = [this] { return settingsWindow; };
        views.copyText = [this](const QString& text) { copied.append(text); };
        notifications = std::make_unique<ProblemNotifications>(*model, notifier, std::move(views));
        settle();
    }

    int sentOf(ProblemNotifications::Problem problem) const {
        return int(notifier->sent.count(ProblemNotifications::key(problem)));
    }
};

const QString shortcutKey = ProblemNotifications::key(ProblemNotifications::Problem::shortcut);
const QString dictationKey = ProblemNotifications::key(ProblemNotifications::Problem::dictation);

Result<QString> serviceDown(const TranscriptionCall&) {
    return Error::platform(QStringLiteral("The service is unavailable."));
}

} // namespace

// A shortcut the desktop refused is told once, in the source's words and with the way out; the same refusal
// again is not news, another reason is, and a working shortcut takes the notification away.
TEST(ProblemNotifications, AShortcutProblemIsToldOnceUntilItChanges) {
    Notified n;
    n.rig.seedApiKey(QStringLiteral("gsk_good"));
    n.rig.hotKeys->registrationWorks = false;
    n.rig.hotKeys->failureMessage = QStringLiteral("The desktop portal refused the shortcut.");
    n.build();
    ASSERT_TRUE(n.notifier->showing.contains(shortcutKey));
    EXPECT_TRUE(
        n.notifier->showing[shortcutKey].body.startsWith(QLatin1String("The desktop portal refused")));
    EXPECT_TRUE(n.notifier->showing[shortcutKey].body.contains(QLatin1String("settings")));

    n.rig.hotKeys->failed(QStringLiteral("The desktop portal refused the shortcut."));
    settle();
    EXPECT_EQ(n.sentOf(ProblemNotifications::Problem::shortcut), 1);

    n.rig.hotKeys->failed(QStringLiteral("You removed the dictation shortcut in the desktop's settings."));
    settle();
    EXPECT_EQ(n.sentOf(ProblemNotifications::Problem::shortcut), 2);
    EXPECT_TRUE(n.notifier->showing[shortcutKey].body.startsWith(QLatin1String("You removed")));

    n.rig.hotKeys->registrationWorks = true;
    n.model->saveSettings();
    settle();
    EXPECT_FALSE(n.notifier->showing.contains(shortcutKey));

    // Broken again later: a new problem, told again.
    n.rig.hotKeys->failed(QStringLiteral("The desktop portal refused the shortcut."));
    settle();
    EXPECT_EQ(n.sentOf(ProblemNotifications::Problem::shortcut), 3);
}

// What a window on screen shows needs no notification, and counts as told: closing the window does not
// bring it as a notification afterwards. A failed dictation is not on the settings window, so it still goes.
TEST(ProblemNotifications, NothingWhileAWindowShowsTheProblem) {
    Notified n;
    n.rig.seedApiKey(QStringLiteral("gsk_good"));
    n.rig.microphone->available = false;
    n.settingsWindow = true;
    n.build();
    EXPECT_TRUE(n.notifier->sent.isEmpty()) << n.notifier->sent.join(QLatin1Char(',')).toStdString();
    n.settingsWindow = false;
    n.model->refreshPermissions();
    settle();
    EXPECT_TRUE(n.notifier->sent.isEmpty()) << n.notifier->sent.join(QLatin1Char(',')).toStdString();

    n.rig.microphone->available = true;
    n.model->refreshPermissions();
    n.rig.transcriber->answer = serviceDown;
    n.settingsWindow = true;
    ASSERT_TRUE(n.rig.dictate(*n.model));
    settle();
    EXPECT_TRUE(n.notifier->showing.contains(dictationKey));

    // The popover, opened from the tray, shows everything.
    n.notifier->showing.clear();
    n.popover = true;
    n.rig.transcriber->answer = serviceDown;
    ASSERT_TRUE(n.rig.dictate(*n.model));
    settle();
    EXPECT_FALSE(n.notifier->showing.contains(dictationKey));
}

// A failed dictation whose recording is kept offers "Retry", and the button sends it again; text that
// reached no application offers "Copy Text", which puts it on the clipboard. Each failure is told once,
// and a successful dictation says nothing at all.
TEST(ProblemNotifications, AFailedDictationOffersWhatThePopoverOffers) {
    Notified n;
    n.rig.seedApiKey(QStringLiteral("gsk_good"));
    n.build();
    ASSERT_TRUE(n.rig.dictate(*n.model, QStringLiteral("fine")));
    settle();
    EXPECT_TRUE(n.notifier->sent.isEmpty()) << "nothing for routine success";

    n.rig.transcriber->answer = serviceDown;
    ASSERT_TRUE(n.rig.dictate(*n.model));
    settle();
    ASSERT_TRUE(n.notifier->showing.contains(dictationKey));
    const auto retry = n.notifier->showing[dictationKey];
    EXPECT_EQ(retry.body, QStringLiteral("The service is unavailable."));
    ASSERT_EQ(retry.actions.size(), 1);
    EXPECT_EQ(retry.actions.first().label, QStringLiteral("Retry"));

    n.rig.transcriber->answer = [](const TranscriptionCall&) {
        return Result<QString>(QStringLiteral("again"));
    };
    n.notifier->click(dictationKey, retry.actions.first().id);
    ASSERT_TRUE(testsupport::waitUntil([&] { return n.rig.inserter->inserted.size() == 2; }))
        << n.rig.inserter->inserted.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(n.rig.inserter->inserted.last().contains(QLatin1String("again")));
    settle();
    EXPECT_FALSE(n.notifier->showing.contains(dictationKey));
    EXPECT_EQ(n.notifier->sent.count(dictationKey), 1);

    n.rig.inserter->accept = false;
    ASSERT_TRUE(n.rig.dictate(*n.model, QStringLiteral("nowhere to go")));
    settle();
    ASSERT_TRUE(n.notifier->showing.contains(dictationKey));
    const auto copy = n.notifier->showing[dictationKey];
    ASSERT_EQ(copy.actions.size(), 1);
    EXPECT_EQ(copy.actions.first().label, QStringLiteral("Copy Text"));
    n.notifier->click(dictationKey, copy.actions.first().id);
    settle();
    EXPECT_EQ(n.copied, QStringList{QStringLiteral("[nowhere to go]")}); // as post-processing gave it
    EXPECT_TRUE(n.model->undeliveredText().isEmpty());
    EXPECT_FALSE(n.notifier->showing.contains(dictationKey));
}

// A server that shows no buttons gets the message alone: the popover still has the buttons.
TEST(ProblemNotifications, NoButtonsWhereTheServerShowsNone) {
    Notified n;
    n.notifier->actions = false;
    n.rig.seedApiKey(QStringLiteral("gsk_good"));
    n.build();
    n.rig.transcriber->answer = serviceDown;
    ASSERT_TRUE(n.rig.dictate(*n.model));
    settle();
    ASSERT_TRUE(n.notifier->showing.contains(dictationKey));
    EXPECT_TRUE(n.notifier->showing[dictationKey].actions.isEmpty());
    EXPECT_TRUE(n.model->canRetry());
}

// The keyring that would not give the keys, and a missing microphone, each in a notification of its own.
TEST(ProblemNotifications, KeyringAndMicrophoneProblemsAreToldAndTakenBack) {
    Notified n;
    n.rig.seedApiKey(QStringLiteral("gsk_good"));
    n.rig.credentials->failing = true;
    n.rig.microphone->available = false;
    n.build();
    EXPECT_TRUE(
        n.notifier->showing.contains(ProblemNotifications::key(ProblemNotifications::Problem::keyring)));
    EXPECT_TRUE(
        n.notifier->showing.contains(ProblemNotifications::key(ProblemNotifications::Problem::microphone)));

    n.rig.microphone->available = true;
    n.model->refreshPermissions();
    settle();
    EXPECT_FALSE(
        n.notifier->showing.contains(ProblemNotifications::key(ProblemNotifications::Problem::microphone)));
}
