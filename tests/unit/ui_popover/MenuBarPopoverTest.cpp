/*
 * Checks the menu bar popover in two layers: its content view on its own, and the popup window
 * around it. The fixture builds an application model on a rig of fakes and a view on that model;
 * tests then press fake hot keys, deliver audio or change settings, and read the resulting rows,
 * captions and buttons. Changes travel from the model to the view by its change announcement, and
 * clicks travel back into the model, the fake store and the rig's journal. Several tests hold the
 * transcriber behind a locked mutex, to look at the transcribing state before it passes. The popup
 * tests cover placement, toggling, clicks outside and growth.
 */
#include "ui/popover/MenuBarPopover.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "ui/common/BusySpinner.h"
#include "ui/popover/MenuBarContentView.h"
#include "ui/popover/PopoverWidgets.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;
using Status = MenuBarContentView::Status;

namespace {

// Delivered where a recording has to contain something; a recording that ends without any audio
// gives "No audio recorded." instead of a transcription.
const QByteArray someAudio(3200, '\x01');

// Tests the content view without the popup window around it. Nothing is built in advance, so a
// test can first prepare the store and the fakes and then call build().
class PopoverTest : public ::testing::Test {
protected:
    Rig rig;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MenuBarContentView> view;

    // Settings the model should start with have to be in the store before this call. To build a
    // second time, reset the view first and then the model, as the loops below do: the view refers
    // to the model, and assigning a new model would destroy the old one under it.
    void build() {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
        model = std::make_unique<AppModel>(rig.dependencies());
        view = std::make_unique<MenuBarContentView>(*model);
    }

    // The status rows that are not hidden; exactly one is expected.
    QList<Status> shownStatusRows() const {
        // A list instead of a single value, so that no row and two rows at once both fail the
        // comparison. isHidden() asks for the row's own state; isVisible() would be false for any
        // row while the view itself is not on screen.
        QList<Status> shown;
        for (const Status s : {Status::idle, Status::recording, Status::transcribing}) {
            if (!view->statusRow(s)->isHidden()) {
                shown.append(s);
            }
        }
        return shown;
    }

    QStringList recentButtonTexts() const {
        QStringList texts;
        for (const QPushButton* button : view->recentButtons()) {
            texts.append(button->text());
        }
        return texts;
    }

    // Writes the model's settings in place. The announcement at the end is what makes the view
    // read them again; without it the view would go on showing the old values.
    void setLanguages(LanguageOption current, QList<LanguageOption> recent) {
        model->settings().language = current;
        model->settings().recentLanguages = std::move(recent);
        model->notifyChanged();
    }
};

QString name(LanguageOption language) {
    return languages::displayName(language);
}

} // namespace

TEST_F(PopoverTest, StatusRowFollowsIdleRecordingTranscribingIdle) {
    struct Case {
        HotKey hotKey;
        bool pressToToggle;
        const char* idle;
        const char* stop;
    };
    // The caption depends on both the keys and the mode: the same Ctrl+Super is announced with
    // "Hold" and "Release" in one case and with "Press" and "Press again" in the other.
    const Case cases[] = {
        {HotKey::fnKey(), false, "Hold fn to dictate", "Release fn to stop"},
        {HotKey{49, carbon::control, false, false}, false, "Hold Ctrl+Space to dictate",
         "Release Ctrl+Space to stop"},
        {HotKey::controlSuper(), false, "Hold Ctrl+Super to dictate", "Release Ctrl+Super to stop"},
        // Pressed once to start and again to stop, it says so.
        {HotKey::controlSuper(), true, "Press Ctrl+Super to start and stop dictating",
         "Press Ctrl+Super again to stop"},
    };
    rig.keySource->fnVisible = true; // as evdev on a keyboard that reports fn
    for (const Case& c : cases) {
        // Written before build(), so that the new model starts with this case's shortcut and mode.
        rig.store->setValue(QStringLiteral("app.hotKey"), c.hotKey.toJson());
        rig.store->setValue(QString::fromLatin1(settingskeys::pressToToggle), c.pressToToggle);
        build();
        SCOPED_TRACE(c.idle);
        // Locked here and waited for by the transcriber's answer, so the transcription cannot
        // finish until the test has looked at the transcribing row. The answer holds a reference
        // to this local, so the worker has to be done before the loop body ends.
        QMutex gate;
        gate.lock();
        rig.transcriber->answer = [&](const fakes::TranscriptionCall&) {
            QMutexLocker wait(&gate);
            return Result<QString>(QStringLiteral("text"));
        };

        EXPECT_EQ(shownStatusRows(), QList<Status>{Status::idle});
        EXPECT_EQ(view->statusText(Status::idle)->text(), QString::fromUtf8(c.idle));

        rig.hotKeys->keyDown();
        ASSERT_TRUE(waitUntil([&] { return model->isDictating(); }));
        // Comparing with a list of one also proves that the idle row went away when the recording
        // row came.
        EXPECT_EQ(shownStatusRows(), QList<Status>{Status::recording});
        EXPECT_EQ(view->statusText(Status::recording)->text(), QStringLiteral("Recording..."));
        EXPECT_EQ(view->releaseCaption()->text(), QString::fromUtf8(c.stop));

        rig.capture->deliver(someAudio);
        // Lets the delivered audio be taken in before the key ends the recording.
        settle();
        // In toggle mode a second press ends the recording; in hold mode the release does.
        if (c.pressToToggle) {
            rig.hotKeys->keyDown();
        } else {
            rig.hotKeys->keyUp();
        }
        ASSERT_TRUE(waitUntil([&] { return model->isTranscribing(); }));
        EXPECT_EQ(shownStatusRows(), QList<Status>{Status::transcribing});
        EXPECT_EQ(view->statusText(Status::transcribing)->text(), QStringLiteral("Transcribing..."));
        EXPECT_FALSE(view->spinner()->isHidden());

        gate.unlock();
        // The transcription may now answer. Waiting runs until the island has gone as well, and
        // only then is the idle row expected and the worker waited for.
        ASSERT_TRUE(waitUntil([&] { return !model->isTranscribing() && !rig.island->visible; }));
        EXPECT_EQ(shownStatusRows(), QList<Status>{Status::idle});
        model->dictationCoordinator().waitForIdle();
        // The view goes before the model it refers to; the next round builds both again on the
        // same rig.
        view.reset();
        model.reset();
    }
}

// fn on X11, a shortcut the registration refused, keys that cannot be observed: the popover never says
// "Hold … to dictate" then, but why not, with the way to the shortcut card.
TEST_F(PopoverTest, AShortcutThatCannotFireIsNeverPromised) {
    struct Case {
        const char* name;
        HotKey hotKey;
        bool access;
        bool registrationWorks;
    };
    // Each case spoils one condition: a key source that was not told to see fn, a registration
    // that is refused, or keys that may not be observed. The remaining flags are good, so the
    // message can be put down to that one cause.
    const Case cases[] = {
        {"FnOnX11", HotKey::fnKey(), true, true},
        {"Refused", HotKey::controlSuper(), true, false},
        {"NoInputMonitoring", HotKey::controlSuper(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.store->setValue(QStringLiteral("app.hotKey"), c.hotKey.toJson());
        // The fakes are set before build(), since the model has already judged the shortcut when
        // build() returns.
        rig.keySource->access = c.access;
        rig.hotKeys->registrationWorks = c.registrationWorks;
        build();
        QLabel* idle = view->statusText(Status::idle);
        EXPECT_EQ(idle->text(), QStringLiteral("No usable shortcut is set"));
        EXPECT_FALSE(idle->text().contains(QStringLiteral("Hold")));
        ASSERT_NE(view->chooseShortcutButton(), nullptr);
        EXPECT_FALSE(view->chooseShortcutButton()->isHidden());
        // The reason is in the error row while that shows it, and under the status once it went.
        const QString problem = model->shortcutProblem();
        EXPECT_FALSE(problem.isEmpty());
        const bool inErrorRow = !view->errorLabel()->isHidden() && view->errorLabel()->text() == problem;
        // Being unequal means that exactly one of the two places shows the reason: the error row
        // or the label under the status, not both and not neither.
        EXPECT_NE(inErrorRow, !view->shortcutProblemLabel()->isHidden());
        // Takes the message out of the error row, after which the label under the status has to
        // carry the same reason.
        model->clearErrorMessage();
        EXPECT_FALSE(view->shortcutProblemLabel()->isHidden());
        EXPECT_EQ(view->shortcutProblemLabel()->text(), problem);

        // Choosing a shortcut has two effects: the view asks to be closed, and the settings window
        // opens at the shortcut card, which the journal records.
        QSignalSpy closing(view.get(), &MenuBarContentView::closeRequested);
        view->chooseShortcutButton()->click();
        EXPECT_EQ(closing.size(), 1);
        EXPECT_EQ(rig.journal.count(QStringLiteral("settings window at the shortcut")), 1);
        // The journal belongs to the rig and outlives the round, so it is emptied for the next
        // case to count from zero.
        rig.journal.entries.clear();
        view.reset();
        model.reset();
    }

    // With a shortcut that works again (the next save registers it), the promise and nothing else.
    rig.keySource->access = true;
    rig.hotKeys->registrationWorks = true;
    // The store still holds Ctrl+Super from the last case, and build() does not touch that key,
    // which is why the caption below names it.
    build();
    EXPECT_EQ(view->statusText(Status::idle)->text(), QStringLiteral("Hold Ctrl+Super to dictate"));
    EXPECT_TRUE(view->chooseShortcutButton()->isHidden());
    EXPECT_TRUE(view->shortcutProblemLabel()->isHidden());
}

TEST_F(PopoverTest, SpinnerTurnsOnlyWhileOnScreen) {
    build();
    // The spinner turns only on screen, so this test has to show the view, unlike those that
    // merely read its rows.
    view->show();
    EXPECT_FALSE(view->spinner()->isSpinning()) << "idle: the transcribing row is hidden";
    // Keeps the transcription running through both spinner checks, so the stop further down can
    // only come from hiding the view.
    QMutex gate;
    gate.lock();
    rig.transcriber->answer = [&](const fakes::TranscriptionCall&) {
        QMutexLocker wait(&gate);
        return Result<QString>(QStringLiteral("text"));
    };
    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return model->isDictating(); })) << model->errorMessage().toStdString();
    rig.capture->deliver(someAudio);
    rig.hotKeys->keyUp();
    ASSERT_TRUE(waitUntil([&] { return model->isTranscribing(); }));
    EXPECT_TRUE(view->spinner()->isSpinning());
    // The model is still transcribing here; the spinner stops because nobody can see it.
    view->hide();
    EXPECT_FALSE(view->spinner()->isSpinning());
    gate.unlock();
    // The worker waits for the insertion on the main thread: only then may the main thread wait for it.
    ASSERT_TRUE(waitUntil([&] { return !model->isTranscribing() && !rig.inserter->threads.isEmpty(); }));
    model->dictationCoordinator().waitForIdle();
}

TEST_F(PopoverTest, RecentRowShowsTheOtherRecentLanguagesInOrder) {
    build();
    struct Case {
        LanguageOption current;
        QList<LanguageOption> recent;
        bool rowShown;
        QStringList buttons;
    };
    using L = LanguageOption;
    // The current language is left out and the others keep their order: French with German, French
    // and Spanish as recent ones gives German and Spanish. The row depends on the recent list
    // before that filtering, so English alone still gives a row, with a label and no buttons. One
    // view goes through all the cases, so the last one also checks that an existing row disappears
    // again.
    const Case cases[] = {
        {L::english, {}, false, {}},
        {L::english, {L::english, L::german}, true, {name(L::german)}},
        {L::english, {L::english}, true, {}}, // only "Recent:"
        {L::english,
         {L::german, L::french, L::spanish},
         true,
         {name(L::german), name(L::french), name(L::spanish)}},
        {L::french, {L::german, L::french, L::spanish}, true, {name(L::german), name(L::spanish)}},
        {L::german, {}, false, {}},
    };
    for (const Case& c : cases) {
        setLanguages(c.current, c.recent);
        SCOPED_TRACE(name(c.current).toStdString() + " / " + std::to_string(c.recent.size()));
        // Without recent languages the row does not exist at all, so the test asks for a null
        // pointer and not for a hidden widget.
        EXPECT_EQ(view->recentRow() != nullptr, c.rowShown);
        if (c.rowShown) {
            EXPECT_EQ(view->recentLabel()->text(), QStringLiteral("Recent:"));
        }
        EXPECT_EQ(recentButtonTexts(), c.buttons);
    }
}

TEST_F(PopoverTest, PickerListsEveryLanguageAndReadsTheSetting) {
    build();
    QComboBox* picker = view->languagePicker();
    ASSERT_EQ(picker->count(), 100);
    const auto& all = languages::all();
    for (int i = 0; i < 100; ++i) {
        // The picker's index is also the index in languages::all(); the next test relies on this
        // to choose German by its position.
        EXPECT_EQ(picker->itemText(i), languages::displayName(all[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(picker->currentText(), name(LanguageOption::english));
    setLanguages(LanguageOption::hawaiian, {});
    EXPECT_EQ(picker->currentText(), name(LanguageOption::hawaiian));
}

TEST_F(PopoverTest, PickerAndRecentButtonsBothSwitchTheLanguage) {
    build();
    QComboBox* picker = view->languagePicker();
    const auto& all = languages::all();
    const int german =
        static_cast<int>(std::find(all.begin(), all.end(), LanguageOption::german) - all.begin());

    // Emitting the signal stands in for the user's choice but does not move the picker itself.
    // That it shows German afterwards comes from the view following the model.
    emit picker->activated(german);
    EXPECT_EQ(model->settings().language, LanguageOption::german);
    // The language just left becomes a recent one. Switching from English to German gives a list
    // of English; switching back below removes English from it and leaves German.
    EXPECT_EQ(model->settings().recentLanguages, QList<LanguageOption>{LanguageOption::english});
    EXPECT_EQ(rig.store->value(QStringLiteral("dictation.language")).toString(), QStringLiteral("de"));
    EXPECT_EQ(picker->currentText(), name(LanguageOption::german));
    ASSERT_EQ(recentButtonTexts(), QStringList{name(LanguageOption::english)});

    // The recent button takes the same path; it is replaced while its own click runs, which must be safe.
    view->recentButtons().first()->click();
    EXPECT_EQ(model->settings().language, LanguageOption::english);
    EXPECT_EQ(model->settings().recentLanguages, QList<LanguageOption>{LanguageOption::german});
    EXPECT_EQ(rig.store->value(QStringLiteral("dictation.language")).toString(), QStringLiteral("en"));
    EXPECT_EQ(picker->currentText(), name(LanguageOption::english));
    // Gives the view time to finish replacing the buttons before they are read; the click that
    // caused this came from one of them.
    settle();
    EXPECT_EQ(recentButtonTexts(), QStringList{name(LanguageOption::german)});

    // Keyboard choice on the closed picker is a choice too.
    picker->setFocus();
    // The Down key moves a closed combo box to a neighbouring entry. The test does not assume
    // which language that is, but takes it from the picker's index and requires the model to
    // agree.
    QTest::keyClick(picker, Qt::Key_Down);
    EXPECT_EQ(model->settings().language, all[static_cast<std::size_t>(picker->currentIndex())]);
    EXPECT_NE(model->settings().language, LanguageOption::english);
}

TEST_F(PopoverTest, SwitchInvertsTheStoredFlagAndSavesEachTime) {
    build();
    ToggleSwitch* toggle = view->postProcessingSwitch();
    EXPECT_FALSE(toggle->isChecked());
    // Counts the announcements; the check below accepts more than one, since the number of them
    // per save is not the point.
    QSignalSpy changed(model.get(), &AppModel::changed);

    toggle->click();
    EXPECT_TRUE(model->settings().postProcessingEnabled);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(rig.store->value(QStringLiteral("llm.postProcessingEnabled")).toBool());
    EXPECT_GE(changed.size(), 1);

    toggle->click();
    EXPECT_FALSE(model->settings().postProcessingEnabled);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(rig.store->value(QStringLiteral("llm.postProcessingEnabled")).toBool());

    // The stored flag is inverted, not the value the switch hands in: a switch that is out of step with
    // the settings (changed without announcement) flips the stored value all the same.
    model->settings().postProcessingEnabled = true;
    // Makes sure the two really disagree: true in the settings, off in the switch. The click turns
    // the switch on, the view inverts the setting from true to false and saves it, and the refresh
    // puts the switch back to off.
    ASSERT_FALSE(toggle->isChecked());
    toggle->click(); // the switch itself goes to "on"
    EXPECT_FALSE(model->settings().postProcessingEnabled);
    EXPECT_FALSE(toggle->isChecked()) << "the view shows the model, not its own state";
    EXPECT_FALSE(rig.store->value(QStringLiteral("llm.postProcessingEnabled")).toBool());
}

TEST_F(PopoverTest, ErrorRowAppearsInRedAndVanishesWithTheMessage) {
    build();
    view->show();
    EXPECT_TRUE(view->errorLabel()->isHidden());
    // Taken while the error row is hidden; the view has to return to exactly this height once the
    // last message is gone.
    const int heightWithout = view->sizeHint().height();

    const QString message = QStringLiteral("Failed to register global shortcut. Check Input Monitoring "
                                           "under Permissions in Settings.");
    // With true the message goes away by itself after the model's dismissal time, which is waited
    // for below; with false, as further down, it stays until it is cleared.
    model->showError(message, true);
    EXPECT_FALSE(view->errorLabel()->isHidden());
    EXPECT_EQ(view->errorLabel()->text(), message);
    EXPECT_TRUE(view->errorLabel()->wordWrap());
    EXPECT_EQ(view->errorLabel()->palette().color(QPalette::WindowText), QColor(255, 59, 48));
    // The size hint has to take in the wrapped height of the label: with room for one line only, a
    // long message would be cut off.
    EXPECT_GT(view->sizeHint().height(), heightWithout + 20) << "a long message wraps over several lines";
    // The message may add height but not width.
    EXPECT_EQ(view->width(), 280);

    // Cleared by the model's dismissal.
    ASSERT_TRUE(waitUntil([&] { return !model->hasErrorMessage(); }, 3000));
    EXPECT_TRUE(view->errorLabel()->isHidden());

    // Cleared by another view.
    model->showError(QStringLiteral("Microphone permission is required."), false);
    EXPECT_FALSE(view->errorLabel()->isHidden());
    model->clearErrorMessage();
    EXPECT_TRUE(view->errorLabel()->isHidden());
    EXPECT_EQ(view->sizeHint().height(), heightWithout);
}

// Error texts come from servers (a proxy's HTML page): markup in them is shown as the characters it is.
TEST_F(PopoverTest, ErrorRowShowsMarkupAsCharactersNotAsALink) {
    build();
    view->show();
    const QString body = QStringLiteral(R"(<a href="x">link</a> <b>from</b> the proxy)");
    model->showError(body, false);
    QLabel* label = view->errorLabel();
    // The label has to be on screen before a mouse click on it means anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(label));
    // The accessible name is the text as shown: rich text would give only its words.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name).toStdString(),
              body.toStdString());
    QSignalSpy links(label, &QLabel::linkActivated);
    // Near the left edge and at half height, where the word "link" would be if the markup were
    // rendered. As plain text there is no link to activate.
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(6, label->height() / 2));
    EXPECT_EQ(links.count(), 0);
}

TEST_F(PopoverTest, RetryIsOfferedOnlyBesideTheMessageOfAFailureThatKeptItsRecording) {
    build();
    view->show();
    // The transcriber fails whenever it is asked. In the first case it is not the source of the
    // message: without audio the recording ends in "No audio recorded.", and there is nothing to
    // keep for a retry.
    rig.transcriber->answer = [](const fakes::TranscriptionCall&) {
        return Result<QString>(Error::platform(QStringLiteral("The request timed out.")));
    };
    struct Case {
        const char* name;
        bool audio;
        QString message;
        bool retry;
    };
    const Case cases[] = {
        {"nothing recorded: nothing to send again", false, QStringLiteral("No audio recorded."), false},
        {"upload timed out", true, QStringLiteral("The request timed out."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.hotKeys->keyDown();
        ASSERT_TRUE(waitUntil([&] { return model->isDictating(); }));
        // In the second round the message of the first one may still have been there; starting to
        // record must leave no retry button in either round.
        EXPECT_TRUE(view->retryButton()->isHidden()) << "a new recording replaces the kept one";
        if (c.audio) {
            rig.capture->deliver(someAudio);
        }
        rig.hotKeys->keyUp();
        // Waits for the message and for the end of the transcription together, because the button
        // is judged right after.
        ASSERT_TRUE(
            waitUntil([&] { return model->errorMessage() == c.message && !model->isTranscribing(); }));
        EXPECT_EQ(view->errorLabel()->text(), c.message);
        EXPECT_EQ(!view->retryButton()->isHidden(), c.retry);
        EXPECT_EQ(view->retryButton()->text(), QStringLiteral("Retry"));
    }
    // The offer belongs to the kept recording: a new recording ends it, with its message.
    model->dictationCoordinator().waitForIdle();
    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return model->isDictating(); }));
    EXPECT_TRUE(view->retryButton()->isHidden());
    EXPECT_TRUE(view->errorLabel()->isHidden());
    // An unrelated message shown during the new recording must not bring the button back: the
    // offer hangs on the kept recording, not on there being an error.
    model->showError(QStringLiteral("Microphone permission is required."), false);
    EXPECT_TRUE(view->retryButton()->isHidden());
}

// Where cancelling is not Escape (a portal's own chord), the recording caption says how.
TEST(MenuBarPopover, ACancelChordOtherThanEscapeIsNamedWhileRecording) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    // Set before the model is built, so the hint is in place when the recording starts. The
    // popover is not opened in this test; its content follows the model all the same.
    rig.escape->hint = QStringLiteral("Ctrl+Alt+Escape");
    AppModel model(rig.dependencies());
    MenuBarPopover popover(model);
    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return model.isDictating(); }));
    EXPECT_TRUE(
        popover.content()->releaseCaption()->text().endsWith(QStringLiteral(" · Ctrl+Alt+Escape cancels")))
        << popover.content()->releaseCaption()->text().toStdString();
}

// A text that no way of insertion could deliver is not lost: its message stays with "Copy Text", which
// puts the text on the clipboard for the user to paste.
TEST(MenuBarPopover, TextThatCouldNotBeInsertedCanBeCopied) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    AppModel model(rig.dependencies());
    MenuBarPopover popover(model);
    rig.transcriber->answer = [](const fakes::TranscriptionCall&) {
        return Result<QString>(QStringLiteral("nowhere to go"));
    };
    // The transcription succeeds and only the insertion is refused, so there is a finished text
    // with nowhere to go.
    rig.inserter->accept = false;
    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return model.isDictating(); }));
    rig.capture->deliver(someAudio);
    rig.hotKeys->keyUp();
    ASSERT_TRUE(waitUntil([&] { return !model.undeliveredText().isEmpty(); }));
    EXPECT_EQ(model.undeliveredText(), QStringLiteral("nowhere to go"));
    // Twice the time after which a passing message is dismissed. This one must outlast it, because
    // "Copy Text" would disappear with it.
    settle(int(rig.timings.errorDismissal.count()) * 2);
    EXPECT_EQ(model.errorMessage(), QStringLiteral("Unable to insert text in current app."))
        << "stays with its text";

    popover.toggle(QRect(1000, 2, 24, 24));
    QPushButton* copy = popover.content()->copyTextButton();
    ASSERT_FALSE(copy->isHidden());
    // The recording was transcribed successfully, so there is nothing to send again; the remedy is
    // copying, not retrying.
    EXPECT_TRUE(popover.content()->retryButton()->isHidden());
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("nowhere to go"));
    // Once copied, the text counts as delivered: message, kept text and button go together.
    EXPECT_FALSE(model.hasErrorMessage());
    EXPECT_TRUE(model.undeliveredText().isEmpty());
    EXPECT_TRUE(copy->isHidden());
}

TEST(MenuBarPopover, RetryClosesThePopoverAndSendsTheFailedRecordingAgain) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    AppModel model(rig.dependencies());
    MenuBarPopover popover(model);
    // Read by the transcriber's answer at each call, so changing it between the two attempts makes
    // the first fail and the second succeed.
    bool networkDown = true;
    rig.transcriber->answer = [&](const fakes::TranscriptionCall&) {
        return networkDown ? Result<QString>(DictationError::serverError(QStringLiteral("Bad gateway")))
                           : Result<QString>(QStringLiteral("at last"));
    };
    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return model.isDictating(); }));
    rig.capture->deliver(someAudio);
    rig.hotKeys->keyUp();
    // The offer is ready only when the failure has reached the model, so the popover is opened
    // after that.
    ASSERT_TRUE(waitUntil([&] { return model.canRetry(); }));

    popover.toggle(QRect(1000, 2, 24, 24));
    ASSERT_TRUE(popover.isVisible());
    QPushButton* retry = popover.content()->retryButton();
    ASSERT_FALSE(retry->isHidden());
    EXPECT_EQ(popover.content()->errorLabel()->text(), QStringLiteral("Bad gateway"));
    // Changed before the click, because the click already starts the second attempt.
    networkDown = false;
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_FALSE(popover.isVisible()) << "the text goes to the user's application, not to the popup";
    EXPECT_TRUE(model.isTranscribing());
    // The worker waits for the insertion on the main thread: only then may the main thread wait for it.
    ASSERT_TRUE(waitUntil([&] { return !model.isTranscribing() && !rig.inserter->inserted.isEmpty(); }));
    model.dictationCoordinator().waitForIdle();
    settle();
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("at last")});
    ASSERT_EQ(rig.transcriber->calls.size(), 2);
    // The same audio in both calls shows that the kept recording was sent again; no key was
    // pressed and no new audio was delivered in between.
    EXPECT_EQ(rig.transcriber->calls[1].audioData, rig.transcriber->calls[0].audioData);
    EXPECT_TRUE(retry->isHidden());
    EXPECT_TRUE(popover.content()->errorLabel()->isHidden());
}

TEST_F(PopoverTest, SettingsOpensTheWindowAndRestartsThePollAndQuitQuits) {
    build();
    int quits = 0;
    // The test's own handler counts the clicks, so "Quit" can be pressed without ending the test
    // program.
    view->setQuitHandler([&] { ++quits; });
    // Building the model may have left entries, so the count for this click starts from an empty
    // journal.
    rig.journal.entries.clear();
    ASSERT_FALSE(model->isPermissionPollRunning());
    view->settingsButton()->click();
    EXPECT_EQ(rig.journal.count(QStringLiteral("settings window")), 1);
    EXPECT_TRUE(model->isPermissionPollRunning());
    // Ends the polling that the settings button started, so it does not run on through the rest of
    // the test.
    model->cancelPermissionPolling();

    EXPECT_EQ(view->settingsButton()->text(), QStringLiteral("Settings"));
    EXPECT_EQ(view->quitButton()->text(), QStringLiteral("Quit"));
    view->quitButton()->click();
    EXPECT_EQ(quits, 1);
}

TEST_F(PopoverTest, RowsAreStackedInOrderInsideAFixedWidth) {
    build();
    // Set without an announcement of its own; the error shown next makes the view refresh, and the
    // recent row appears together with the error row.
    model->settings().recentLanguages = {LanguageOption::german};
    model->showError(QStringLiteral("No audio recorded."), false);
    view->show();
    // The positions below are valid only after the layout has run.
    settle();
    EXPECT_EQ(view->width(), 280);
    const QWidget* rows[] = {view->statusRow(Status::idle),
                             view->languagePicker(),
                             view->recentRow(),
                             view->postProcessingSwitch(),
                             view->errorLabel(),
                             view->settingsButton(),
                             view->quitButton()};
    // Below the smallest possible top, so the first row passes wherever it stands. After that each
    // row must start strictly lower than the one before, which also puts "Quit" under "Settings"
    // and not beside it.
    int previousTop = -1;
    for (const QWidget* row : rows) {
        ASSERT_NE(row, nullptr);
        const int top = row->mapTo(view.get(), QPoint(0, 0)).y();
        EXPECT_GT(top, previousTop) << row->metaObject()->className();
        previousTop = top;
        // Measured in the view's coordinates, since the rows may sit in nested containers. A
        // margin of 12 pixels on both sides leaves the range from 12 to 280 - 12 = 268.
        const QRect inView(row->mapTo(view.get(), QPoint(0, 0)), row->size());
        EXPECT_GE(inView.left(), 12);
        EXPECT_LE(inView.right(), 280 - 12);
    }
}

// --- The popup -------------------------------------------------------------------------------------------

TEST(MenuBarPopoverPlacement, AtTheIconOrThePointerAndAlwaysOnScreen) {
    // The free area is the screen without its panel. The top panel covers y 0 to 27, so the free
    // area starts at 28; the bottom panel takes the last 28 rows, so the free area ends at 772.
    const QRect screen(0, 0, 1280, 800);
    const QRect belowTopPanel(0, 28, 1280, 772);
    const QRect aboveBottomPanel(0, 0, 1280, 772);
    const QSize size(280, 300);
    struct Case {
        const char* what;
        QRect anchor;
        QPoint pointer;
        QRect available;
        QRect expected;
    };
    // An icon's popover is centred on it and kept 4 pixels away: for the top panel x is 1000 + 12
    // - 140 = 872 and y is 2 + 24 + 4 = 30, for the bottom panel y is 774 - 4 - 300 = 470. At the
    // right edge 1250 + 12 - 140 = 1122 would run off the screen, so x is held at 1280 - 280 =
    // 1000; at the left edge -128 becomes 0.
    const Case cases[] = {
        {"icon in a top panel", {1000, 2, 24, 24}, {}, belowTopPanel, {872, 30, 280, 300}},
        {"icon in a bottom panel", {600, 774, 24, 24}, {}, aboveBottomPanel, {472, 470, 280, 300}},
        {"icon at the right edge", {1250, 2, 24, 24}, {}, belowTopPanel, {1000, 30, 280, 300}},
        {"icon at the left edge", {0, 2, 24, 24}, {}, belowTopPanel, {0, 30, 280, 300}},
        {"pointer near the top", {}, {700, 10}, belowTopPanel, {560, 28, 280, 300}},
        {"pointer near the bottom right", {}, {1279, 790}, aboveBottomPanel, {1000, 472, 280, 300}},
        {"pointer in the middle", {}, {640, 420}, screen, {500, 116, 280, 300}},
    };
    for (const Case& c : cases) {
        // Without an icon the pointer takes its place. At (640, 420) x is 640 - 140 = 500 and y is
        // 420 - 4 - 300 = 116, above the pointer. At (700, 10) the result is held at the top of
        // the free area, 28, and at (1279, 790) at 772 - 300 = 472, so the popover does not cover
        // a panel.
        EXPECT_EQ(MenuBarPopover::placement(size, c.anchor, c.pointer, screen, c.available), c.expected)
            << c.what;
    }
}

TEST(MenuBarPopover, TogglesAndAClickOutsideOnTheIconDoesNotReopenIt) {
    Rig rig;
    AppModel model(rig.dependencies());
    MenuBarPopover popover(model);
    // A window of this type receives mouse presses outside itself while it is open, which the
    // presses below imitate.
    EXPECT_EQ(popover.windowType(), Qt::Popup);
    const QRect icon(1000, 2, 24, 24);

    popover.toggle(icon);
    ASSERT_TRUE(popover.isVisible());
    EXPECT_EQ(popover.width(), 280);
    popover.toggle(icon);
    EXPECT_FALSE(popover.isVisible());

    // Open, then the user clicks the icon: the press outside closes the popover and the icon reports the
    // same click right after.
    popover.toggle(icon);
    ASSERT_TRUE(popover.isVisible());
    // The event takes its position in the popover's own coordinates, so a point on the screen has
    // to be converted, here to one outside the popover's rectangle.
    const QPoint onIcon = popover.mapFromGlobal(icon.center());
    QTest::mousePress(&popover, Qt::LeftButton, {}, onIcon);
    EXPECT_FALSE(popover.isVisible());
    // This is the icon reporting the press that has just closed the popover. It has to be
    // swallowed, but once only: the toggle after it is a new click and opens the popover.
    popover.toggle(icon);
    EXPECT_FALSE(popover.isVisible()) << "the icon's click reopened the popover it had just closed";
    popover.toggle(icon);
    EXPECT_TRUE(popover.isVisible()) << "the next click opens it";

    // A click elsewhere closes it, and a click on the icon right after opens it again.
    QTest::mousePress(&popover, Qt::LeftButton, {}, popover.mapFromGlobal(QPoint(200, 500)));
    EXPECT_FALSE(popover.isVisible());
    // The press was away from the icon, so this toggle is a click of its own and must not be
    // swallowed.
    popover.toggle(icon);
    EXPECT_TRUE(popover.isVisible());

    // Without the icon's position: a click on a panel (off the free area) may have been on the icon, a
    // click on a window was not.
    popover.close();
    // An empty rectangle means that the icon's position is unknown, so a press cannot be compared
    // with it and the place of the press has to decide.
    popover.toggle(QRect());
    ASSERT_TRUE(popover.isVisible());
    QTest::mousePress(&popover, Qt::LeftButton, {}, popover.mapFromGlobal(QPoint(-20, -20)));
    EXPECT_FALSE(popover.isVisible());
    // The press at (-20, -20) was off the free area and may have been on the icon, so one toggle
    // is swallowed. The one after it opens the popover again.
    popover.toggle(QRect());
    EXPECT_FALSE(popover.isVisible());
    popover.toggle(QRect());
    ASSERT_TRUE(popover.isVisible());
    QTest::mousePress(&popover, Qt::LeftButton, {}, popover.mapFromGlobal(QPoint(30, 500)));
    EXPECT_FALSE(popover.isVisible());
    // The press at (30, 500) was inside the free area, where no icon can be, so this toggle opens
    // the popover at once.
    popover.toggle(QRect());
    EXPECT_TRUE(popover.isVisible());

    QTest::keyClick(&popover, Qt::Key_Escape);
    EXPECT_FALSE(popover.isVisible());
}

TEST(MenuBarPopover, FollowsTheContentHeightAndStaysAttachedAboveABottomIcon) {
    Rig rig;
    AppModel model(rig.dependencies());
    MenuBarPopover popover(model);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Built from the real screen of the test platform, so that the icon sits at the bottom
    // whatever the size and the popover has to open above it.
    const QRect icon(screen.center().x(), screen.bottom() - 24, 24, 24);
    popover.toggle(icon);
    const int bottom = popover.geometry().bottom();
    const int height = popover.height();
    // QRect::bottom() is the last row inside the rectangle, hence the 1. With the icon's top at
    // 774, a gap of 4 and a height of 300, the popover starts at 470 and its last row is 769 = 774
    // - 1 - 4.
    EXPECT_EQ(bottom, icon.top() - 1 - MenuBarPopover::gap);

    model.showError(
        QStringLiteral("A message long enough to need more than one line in the popover, surely."), false);
    // The window follows its content only after the new layout has run. The lower edge then has to
    // stay where it was, so the added height moves the top edge up.
    settle();
    EXPECT_GT(popover.height(), height);
    EXPECT_EQ(popover.geometry().bottom(), bottom) << "the popover grew away from its icon";
}
