/*
 * Drives the settings window with synthetic clicks and keystrokes, then checks three places: the
 * widgets, looked up by name, the model's state, and the settings that were stored. Each test gets
 * a fresh WindowRig with its own store, key source, validator and model. Order matters: stored
 * values and a replaced key source go in before the model is built, and error messages are set
 * after the window is shown, because showing it clears them. Closing the validator holds a key
 * check in flight until it is opened again, which lets tests look at the state in between. Tests
 * about closing, reopening or replacing the window go through SettingsWindowManager, which owns
 * the view, instead of the fixture's open().
 */
#include "SettingsTestRig.h"
#include "support/WaitUntil.h"

#include "ui/settings/HotKeyRecorderField.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/settings/SettingsWindowManager.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QUrl>

using namespace talvex;
using namespace talvex::settingsui;
using namespace talvex::settingstest;
using testsupport::settle;
using testsupport::waitUntil;

namespace {

// Stands in for the browser. QDesktopServices finds the receiving slot by its name at run time, so
// the class needs Q_OBJECT, and with it the moc include at the end of the file.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // The name is passed as the string "open" when the handler is set. Renaming the slot alone
    // would still compile, but no address would arrive.
    void open(const QUrl& url) { opened.append(url); }
};

// A shortcut of modifiers alone, so the key code is 0. Control and Option are what the recorder
// writes as "Ctrl+Alt".
const HotKey controlOption{0, carbon::control | carbon::option, false, true};

class SettingsViewTest : public ::testing::Test {
protected:
    WindowRig w;
    // Declared after the rig so that it is destroyed first: the view is built on a reference to
    // the rig's model.
    std::unique_ptr<SettingsView> view;

    // Builds the model only if the test has not done so. A test that must grant permissions or set
    // a message first calls w.build() itself; one that only seeds the store or the key source can
    // leave it to this call.
    SettingsView& open() {
        if (!w.model) {
            w.build();
        }
        view = std::make_unique<SettingsView>(*w.model);
        view->show();
        return *view;
    }
    // EXPECT is used because a fatal assertion needs a function returning void. A missing widget
    // is reported by its name and null is returned.
    template <typename T> T* get(const char* name) {
        T* widget = part<T>(*view, name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QWidget* widget(const char* name) { return get<QWidget>(name); }
    QAbstractButton* button(const char* name) { return get<QAbstractButton>(name); }
    SecureKeyField* apiKeyField() { return get<SecureKeyField>("apiKeyField"); }

    // Sends a press and a release for each character to the widget, so its own key handling runs.
    // Text already there is kept; the typed text goes in at the cursor or replaces the selection.
    void type(QWidget* target, const QString& text) { QTest::keyClicks(target, text); }
    void clearAndType(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        type(field, text);
    }
    // Runs until the model reports no key check in progress. That is also the case when no check
    // was started, so tests that care whether one ran look at the validator's count or the stored
    // result.
    bool waitForCheckEnd() {
        return waitUntil([&] { return !w.model->isValidatingKey(); });
    }
};

// --- Window shell -------------------------------------------------------------------------------------

TEST_F(SettingsViewTest, ShellHasTitleSizeSidebarAndStartsOnGeneral) {
    open();
    EXPECT_EQ(view->windowTitle(), QStringLiteral("TalvexVoice Settings"));
    EXPECT_EQ(view->size(), QSize(750, 550));
    EXPECT_EQ(widget("sidebar")->width(), 180);
    QStringList labels;
    // The tabs are buttons, so the heading is the one label expected here; an extra label anywhere
    // inside the sidebar would make the lists differ.
    for (QLabel* label : widget("sidebar")->findChildren<QLabel*>()) {
        labels << label->text();
    }
    EXPECT_EQ(labels, QStringList{QStringLiteral("SETTINGS")});
    EXPECT_EQ(button("tab_general")->text(), QStringLiteral("General"));
    EXPECT_EQ(button("tab_transcription")->text(), QStringLiteral("Transcription"));
    EXPECT_EQ(button("tab_postProcessing")->text(), QStringLiteral("Post-Processing"));
    EXPECT_EQ(view->selectedTab(), SettingsTab::general);
    EXPECT_TRUE(button("tab_general")->isChecked());
    EXPECT_TRUE(shown(widget("generalPanel")));
    EXPECT_FALSE(shown(widget("transcriptionPanel")));

    button("tab_postProcessing")->click();
    EXPECT_EQ(view->selectedTab(), SettingsTab::postProcessing);
    EXPECT_TRUE(shown(widget("postProcessingPanel")));
    EXPECT_FALSE(shown(widget("generalPanel")));
    // The tab buttons exclude each other: checking one has to uncheck the one before.
    EXPECT_FALSE(button("tab_general")->isChecked());
}

// --- Footer -------------------------------------------------------------------------------------------

struct FooterCase {
    // Also becomes the last part of the test's name, where GoogleTest allows only letters, digits
    // and underscores and wants no duplicates.
    const char* name;
    bool microphone, accessibility, inputMonitoring;
    const char* message;     // nullptr: none
    const char* expectedRow; // "validatingRow", "errorRow", "gateRow" or "" for none
    const char* grantTitle;  // "" when the save buttons are there
};

// GoogleTest finds this by argument type when it prints a parameter. Without it the struct would
// be dumped as raw bytes, pointers included.
void PrintTo(const FooterCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture comes from one base and GetParam() from the other, which is what TEST_P needs to use
// both.
class FooterStates : public SettingsViewTest, public ::testing::WithParamInterface<FooterCase> {};

TEST_P(FooterStates, ShowOneStatusAndTheRightActions) {
    const FooterCase& c = GetParam();
    w.build();
    w.grant(c.microphone, c.accessibility, c.inputMonitoring);
    open();
    if (c.message) {
        // Has to follow open(): a message set earlier would be cleared as the window appears, and
        // the error cases would find no row.
        w.model->showError(QString::fromUtf8(c.message), false);
    }
    // At most one row may show. An empty expectedRow equals none of the three names, so all of
    // them must then be hidden.
    for (const char* row : {"validatingRow", "errorRow", "gateRow"}) {
        EXPECT_EQ(shown(widget(row)), QByteArray(row) == c.expectedRow) << row;
    }
    // The grant title doubles as the switch: any text means that a permission is missing, so the
    // grant button must take the place of both save buttons.
    const bool gated = *c.grantTitle != '\0';
    EXPECT_EQ(shown(button("grantButton")), gated);
    EXPECT_EQ(shown(button("saveButton")), !gated);
    EXPECT_EQ(shown(button("saveAndCloseButton")), !gated);
    if (gated) {
        EXPECT_EQ(button("grantButton")->text(), QString::fromUtf8(c.grantTitle));
        EXPECT_EQ(get<QLabel>("gateText")->text(),
                  QStringLiteral("All permissions must be granted before you can use TalvexVoice."));
    }
    if (QByteArray("errorRow") == c.expectedRow) {
        EXPECT_EQ(get<QLabel>("errorText")->text(), QString::fromUtf8(c.message));
    }
    EXPECT_EQ(view->allPermissionsGranted(), !gated);
}

// The last case sets a message while the microphone is missing. The gate wins, so the error row
// stays hidden, and the title counts the other two grants: "2 of 3 given".
INSTANTIATE_TEST_SUITE_P(
    Cases, FooterStates,
    ::testing::Values(
        FooterCase{"AllGrantedNoMessage", true, true, true, nullptr, "", ""},
        FooterCase{"AllGrantedWithMessage", true, true, true, "Something failed.", "errorRow", ""},
        FooterCase{"NoneGranted", false, false, false, nullptr, "gateRow",
                   "Grant Permissions (0 of 3 given)"},
        FooterCase{"OneGranted", true, false, false, nullptr, "gateRow", "Grant Permissions (1 of 3 given)"},
        FooterCase{"TwoGranted", true, true, false, nullptr, "gateRow", "Grant Permissions (2 of 3 given)"},
        FooterCase{"GateHidesTheMessage", false, true, true, "Something failed.", "gateRow",
                   "Grant Permissions (2 of 3 given)"}),
    [](const ::testing::TestParamInfo<FooterCase>& info) { return std::string(info.param.name); });

// Error texts come from servers (a proxy's HTML page): markup in them is shown as the characters it is.
TEST_F(SettingsViewTest, FooterShowsMarkupAsCharactersNotAsALink) {
    w.build();
    // With a permission missing, the gate would take the place of the error row and there would be
    // no label to look at.
    w.grant(true, true, true);
    open();
    const QString body = QStringLiteral(R"(<a href="x">link</a> <b>from</b> the proxy)");
    w.model->showError(body, false);
    QLabel* label = get<QLabel>("errorText");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(label));
    // The accessible name is the text as shown: rich text would give only its words.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), body);
    QSignalSpy links(label, &QLabel::linkActivated);
    // The message begins with the anchor, so a point 6 pixels from the left at half height is
    // where the word "link" would be drawn if the markup were rendered.
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(6, label->height() / 2));
    EXPECT_EQ(links.count(), 0);
}

TEST_F(SettingsViewTest, WhileAKeyIsCheckedTheSpinnerShowsAndBothSavesAreDisabled) {
    w.rig.seedApiKey(QStringLiteral("gsk_good"));
    open();
    // An older message is put up first, to show that the spinner replaces it and does not appear
    // beside it.
    w.model->showError(QStringLiteral("older"), false);
    // A closed validator holds its answer back, so the check started by the click is still running
    // when the widgets are examined.
    w.validator->close();
    button("saveButton")->click();
    ASSERT_TRUE(w.model->isValidatingKey());
    EXPECT_TRUE(shown(widget("validatingRow")));
    EXPECT_EQ(get<QLabel>("validatingText")->text(), QStringLiteral("Validating key..."));
    EXPECT_FALSE(shown(widget("errorRow")));
    EXPECT_FALSE(button("saveButton")->isEnabled());
    EXPECT_FALSE(button("saveAndCloseButton")->isEnabled());
    // A second press is impossible until the check ends.
    QTest::mouseClick(button("saveAndCloseButton"), Qt::LeftButton);
    QTest::mouseClick(button("saveButton"), Qt::LeftButton);
    w.validator->open();
    ASSERT_TRUE(waitForCheckEnd());
    // Lets pending events run, so a second check started by the extra clicks would be counted
    // before the number is compared.
    settle();
    EXPECT_EQ(w.validator->groqChecks(), 1);
    EXPECT_FALSE(shown(widget("validatingRow")));
    EXPECT_TRUE(button("saveButton")->isEnabled());
    EXPECT_TRUE(button("saveAndCloseButton")->isEnabled());
}

TEST_F(SettingsViewTest, GrantButtonStartsTheRequestsAndTheGateLiftsWhenGrantsArrive) {
    w.build();
    w.grant(true, false, false);
    open();
    // Drops what was recorded while the window was being set up, so the count below covers only
    // what the button causes.
    w.rig.journal.entries.clear();
    // The microphone is already granted, so accessibility is the permission that is asked for.
    button("grantButton")->click();
    ASSERT_TRUE(waitUntil([&] { return w.rig.journal.count(QStringLiteral("prompt accessibility")) == 1; }));

    // The grants arrive while the window is open: the footer and the rows follow at the next refresh.
    w.grant(true, true, false);
    // Read straight after grant(), without a wait: the open window has to follow within that call.
    // Microphone and accessibility make 2 of 3.
    EXPECT_EQ(button("grantButton")->text(), QStringLiteral("Grant Permissions (2 of 3 given)"));
    // The pointer is kept across the next grant, so the same row widget has to change its title
    // and state in place.
    auto* inputRow = get<PermissionRow>("inputMonitoringRow");
    EXPECT_EQ(inputRow->title(), QStringLiteral("Input Monitoring (restart app to detect changes)"));
    EXPECT_FALSE(inputRow->granted());
    EXPECT_TRUE(shown(button("restartButton")));

    w.grant(true, true, true);
    EXPECT_FALSE(shown(widget("gateRow")));
    EXPECT_FALSE(shown(button("grantButton")));
    EXPECT_TRUE(shown(button("saveButton")));
    // The restart hint belongs to the missing state only; once granted, the title goes back to the
    // plain name and the restart button disappears.
    EXPECT_EQ(inputRow->title(), QStringLiteral("Input Monitoring"));
    EXPECT_TRUE(inputRow->granted());
    EXPECT_FALSE(shown(button("restartButton")));
}

// --- Permission card ----------------------------------------------------------------------------------

TEST_F(SettingsViewTest, PermissionCardNamesWhatIsMissing) {
    w.build();
    w.grant(false, true, false);
    open();
    QString subtitle;
    // The card headers are told apart by their title. If none says "Permissions", subtitle stays
    // null and the comparison below fails.
    for (const SettingsCardHeader* h : view->findChildren<SettingsCardHeader*>()) {
        if (h->title() == QStringLiteral("Permissions")) {
            subtitle = h->subtitle();
        }
    }
    EXPECT_EQ(subtitle, QStringLiteral("All permissions are required to use TalvexVoice"));
    EXPECT_FALSE(get<PermissionRow>("microphoneRow")->granted());
    EXPECT_EQ(get<PermissionRow>("microphoneRow")->title(), QStringLiteral("Microphone"));
    EXPECT_TRUE(get<PermissionRow>("accessibilityRow")->granted());
    EXPECT_EQ(get<PermissionRow>("accessibilityRow")->title(), QStringLiteral("Accessibility"));

    w.grant(true, true, true);
    for (const SettingsCardHeader* h : view->findChildren<SettingsCardHeader*>()) {
        if (h->title() == QStringLiteral("Permissions")) {
            // Null is stricter than empty: a header that was given an empty but non-null string
            // would not pass.
            EXPECT_TRUE(h->subtitle().isNull());
        }
    }
}

// --- Saving -------------------------------------------------------------------------------------------

struct SaveCase {
    const char* name;
    // Typed as it stands, blanks included. The stored key is the trimmed text, so " gsk_good "
    // must end up as "gsk_good".
    const char* typedKey;
    bool close;
    bool accepted;
    const char* message; // after the check; nullptr: none
};

void PrintTo(const SaveCase& c, std::ostream* out) {
    *out << c.name;
}

class SaveActions : public SettingsViewTest, public ::testing::WithParamInterface<SaveCase> {};

// Uses the manager because closing shows there: its window() becomes null once the view has
// closed. Of the four cases only "SaveAndCloseAccepted" may end that way.
TEST_P(SaveActions, StoreOnlyAcceptedKeysAndCloseOnlyOnSuccess) {
    const SaveCase& c = GetParam();
    w.build();
    SettingsWindowManager manager(*w.model);
    manager.show();
    ASSERT_NE(manager.window(), nullptr);
    view.reset(); // the manager owns the window
    // Used only up to the click. After an accepted save and close this window is gone, so the
    // later lookups start again from the manager.
    QWidget& window = *manager.window();
    QTest::keyClicks(part<SecureKeyField>(window, "apiKeyField"), QString::fromUtf8(c.typedKey));
    part<QAbstractButton>(window, c.close ? "saveAndCloseButton" : "saveButton")->click();
    ASSERT_TRUE(waitForCheckEnd());
    settle();

    // Nothing was stored beforehand, so after a refused key the stored one must still be empty.
    EXPECT_EQ(w.stored().apiKey, c.accepted ? QString::fromUtf8(c.typedKey).trimmed() : QString());
    const bool closed = c.close && c.accepted;
    EXPECT_EQ(manager.window() == nullptr, closed);
    if (!closed) {
        auto* errorRow = part<QWidget>(*manager.window(), "errorRow");
        // A successful plain save leaves the window open with no error row; a refused key shows
        // the row with its text, whichever button was pressed.
        EXPECT_EQ(shown(errorRow), c.message != nullptr);
        if (c.message) {
            EXPECT_EQ(part<QLabel>(*manager.window(), "errorText")->text(), QString::fromUtf8(c.message));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveActions,
                         ::testing::Values(SaveCase{"SaveAccepted", " gsk_good ", false, true, nullptr},
                                           SaveCase{"SaveRejected", "gsk_bad", false, false,
                                                    "Invalid Groq API key. Please check and try again."},
                                           SaveCase{"SaveAndCloseAccepted", "gsk_good", true, true, nullptr},
                                           SaveCase{"SaveAndCloseRejected", "gsk_bad", true, false,
                                                    "Invalid Groq API key. Please check and try again."}),
                         [](const ::testing::TestParamInfo<SaveCase>& info) {
                             return std::string(info.param.name);
                         });

// Three blanks count as an empty key. The refusal comes before the validator is asked, hence zero
// checks, and the window stays open although Save and Close was pressed.
TEST_F(SettingsViewTest, EmptyKeyIsRefusedWithoutACheck) {
    open();
    type(apiKeyField(), QStringLiteral("   "));
    button("saveAndCloseButton")->click();
    // Gives a check or a close that was wrongly queued the chance to happen before the
    // expectations look for it.
    settle();
    EXPECT_EQ(w.validator->groqChecks(), 0);
    EXPECT_EQ(get<QLabel>("errorText")->text(), QStringLiteral("API key cannot be empty."));
    EXPECT_TRUE(view->isVisible());
}

TEST_F(SettingsViewTest, EditsInEveryTabSurviveTabSwitchesAndAreSavedTogether) {
    open();
    type(apiKeyField(), QStringLiteral("gsk_good"));
    button("tab_transcription")->click();
    // 1 is the button's id in the group, not a position on screen. It has to stand for whisperV3,
    // the model read back from the store below; id 2 stands for llama33Versatile in the same way.
    get<QButtonGroup>("transcriptionModelGroup")->button(1)->click();
    // The picker lists the languages in the order of languages::all(), so the position found there
    // serves as the combo box index. Sorting just one of them would pick another language.
    get<QComboBox>("languagePicker")
        ->setCurrentIndex(
            int(std::find(languages::all().begin(), languages::all().end(), LanguageOption::german) -
                languages::all().begin()));
    button("tab_postProcessing")->click();
    get<QButtonGroup>("postProcessingModelGroup")->button(2)->click();
    auto* prompt = get<QPlainTextEdit>("systemPromptEditor");
    // The editor already holds a prompt, so it is selected first and the typed text replaces it.
    prompt->selectAll();
    type(prompt, QStringLiteral("Be brief."));
    button("tab_general")->click();
    EXPECT_EQ(apiKeyField()->text(), QStringLiteral("gsk_good"));
    button("tab_transcription")->click();
    EXPECT_TRUE(get<QButtonGroup>("transcriptionModelGroup")->button(1)->isChecked());

    // Pressed while the Transcription tab is showing: saving must gather the edits from all three
    // tabs, not just the visible one.
    button("saveButton")->click();
    ASSERT_TRUE(waitForCheckEnd());
    const UserSettings stored = w.stored();
    EXPECT_EQ(stored.apiKey, QStringLiteral("gsk_good"));
    EXPECT_EQ(stored.transcriptionModel, TranscriptionModel::whisperV3);
    EXPECT_EQ(stored.language, LanguageOption::german);
    EXPECT_EQ(stored.postProcessingModel, PostProcessingModel::llama33Versatile);
    EXPECT_EQ(stored.postProcessingSystemPrompt, QStringLiteral("Be brief."));
}

TEST_F(SettingsViewTest, AnEmptyStoredPromptShowsTheDefaultAndSavingStoresIt) {
    // Writes an empty string instead of leaving the key out, so this covers a prompt that is
    // stored but blank.
    w.rig.store->setValue(QString::fromLatin1(settingskeys::postProcessingSystemPrompt), QString());
    // Saving checks the API key first, so an accepted one is needed for the prompt to be stored at
    // all.
    w.rig.seedApiKey(QStringLiteral("gsk_good"));
    open();
    EXPECT_EQ(get<QPlainTextEdit>("systemPromptEditor")->toPlainText(), defaultSystemPrompt);
    button("saveButton")->click();
    ASSERT_TRUE(waitForCheckEnd());
    EXPECT_EQ(w.stored().postProcessingSystemPrompt, defaultSystemPrompt);
}

TEST_F(SettingsViewTest, AppearingLoadsStoredValuesClearsTheMessageAndReadsPermissions) {
    w.rig.seedApiKey(QStringLiteral("gsk_stored"));
    w.rig.store->setValue(QString::fromLatin1(settingskeys::hotKey), controlOption.toJson());
    w.rig.store->setValue(QString::fromLatin1(settingskeys::useGemini), true);
    w.build();
    // The message and the permission change both come after the model is built and before the
    // window is shown. Only the window's appearing can then account for the cleared message and
    // the permission read anew.
    w.model->showError(QStringLiteral("old message"), false);
    w.rig.poster->access = false; // changed since the model last looked
    open();
    EXPECT_EQ(apiKeyField()->text(), QStringLiteral("gsk_stored"));
    EXPECT_EQ(get<HotKeyRecorderField>("hotKeyRecorder")->text(), QStringLiteral("Ctrl+Alt"));
    EXPECT_TRUE(get<QCheckBox>("useGeminiCheck")->isChecked());
    EXPECT_FALSE(w.model->hasErrorMessage());
    EXPECT_FALSE(w.model->hasAccessibilityPermission());
    EXPECT_TRUE(shown(widget("gateRow")));
}

// --- Outlines and messages ----------------------------------------------------------------------------

struct OutlineCase {
    const char* name;
    // False takes away the microphone only; the other two permissions stay granted.
    bool allGranted;
    const char* apiKey;
    const char* geminiKey;
    bool apiKeyOutlined;
    bool geminiKeyOutlined;
};

void PrintTo(const OutlineCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyOutlines : public SettingsViewTest, public ::testing::WithParamInterface<OutlineCase> {};

TEST_P(KeyOutlines, MarkEmptyKeys) {
    const OutlineCase& c = GetParam();
    // Turns Gemini on so that its key is wanted and its field can be outlined.
    w.rig.store->setValue(QString::fromLatin1(settingskeys::useGemini), true);
    w.build();
    w.grant(c.allGranted, true, true);
    open();
    type(apiKeyField(), QString::fromUtf8(c.apiKey));
    type(get<SecureKeyField>("geminiKeyField"), QString::fromUtf8(c.geminiKey));
    EXPECT_EQ(apiKeyField()->isOutlined(), c.apiKeyOutlined);
    EXPECT_EQ(get<SecureKeyField>("geminiKeyField")->isOutlined(), c.geminiKeyOutlined);
}

// Blanks count as empty: "  " is outlined just as "" is. In the third case both keys are blank and
// a permission is missing, so the Groq field stays plain while the Gemini field is still outlined.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyOutlines,
    ::testing::Values(OutlineCase{"GrantedBlankKeys", true, "  ", "", true, true},
                      OutlineCase{"GrantedKeys", true, "gsk", "gem", false, false},
                      OutlineCase{"MissingPermissionHidesTheGroqOutlineOnly", false, "   ", " ", false, true},
                      OutlineCase{"MissingPermissionWithKeys", false, "gsk", "gem", false, false}),
    [](const ::testing::TestParamInfo<OutlineCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsViewTest, KeyFieldsHideWhatIsTyped) {
    open();
    for (const char* name : {"apiKeyField", "geminiKeyField"}) {
        auto* field = get<QLineEdit>(name);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password) << name;
        // A known text to compare with, set again for each field so that the second one starts
        // from the same state as the first.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        field->setFocus();
        type(field, QStringLiteral("secretkey"));
        // Screen readers get the field's content through this interface, so hiding the characters
        // on screen is not enough.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Value).contains(QStringLiteral("secret"))) << name;
        field->selectAll();
        // Copy and cut are both tried on the full selection; either one getting through would
        // replace "before" on the clipboard.
        QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before")) << name;
    }
}

TEST_F(SettingsViewTest, TypingTheGroqKeyClearsTheMessageButTheGeminiKeyDoesNot) {
    w.rig.store->setValue(QString::fromLatin1(settingskeys::useGemini), true);
    open();
    w.model->showError(QStringLiteral("Invalid Gemini API key. Please check and try again."), false);
    // The message is about the Gemini key, yet typing in that field leaves it standing; only a
    // change to the Groq key clears it.
    type(get<SecureKeyField>("geminiKeyField"), QStringLiteral("g"));
    EXPECT_TRUE(w.model->hasErrorMessage());
    type(apiKeyField(), QStringLiteral("x"));
    EXPECT_FALSE(w.model->hasErrorMessage());
    EXPECT_FALSE(shown(widget("errorRow")));
}

TEST_F(SettingsViewTest, KeyLinksOpenTheProvidersPages) {
    w.rig.store->setValue(QString::fromLatin1(settingskeys::useGemini), true);
    open();
    // The links hand their address to the desktop: catch it instead of starting a browser.
    UrlCatcher catcher;
    // Takes over https addresses for the whole process, not just for this window.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QStringList captions;
    for (QLabel* label : view->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("Get your key from"))) {
            // The label holds rich text. Passing it through a document removes the tags, so the
            // caption is compared as a reader sees it.
            QTextDocument document;
            document.setHtml(label->text());
            captions << document.toPlainText();
            // Captures what stands between the quotes of the href attribute, which is the address
            // a click would deliver.
            const QRegularExpressionMatch href =
                QRegularExpression(QStringLiteral("href=\"([^\"]+)\"")).match(label->text());
            // Emitting the signal directly does what a click on the link would, without having to
            // know where the link is drawn.
            emit label->linkActivated(href.captured(1));
        }
    }
    // Without this, https links opened by later tests would still be directed to this handler.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // The order counts as well: the Groq link is found before the Gemini link, and each must be
    // opened exactly once.
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Get your key from console.groq.com"),
                                     QStringLiteral("Get your key from aistudio.google.com")}));
    EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl(QStringLiteral("https://console.groq.com/keys")),
                                           QUrl(QStringLiteral("https://aistudio.google.com/apikey"))}));
}

// --- Shortcut card ------------------------------------------------------------------------------------

TEST_F(SettingsViewTest, FnShortcutThatTheKeySourceCannotSeeIsWarnedUntilAnotherIsRecorded) {
    // A shortcut stored before the default changed; the fake source, like X11, cannot see fn.
    w.rig.store->setValue(QString::fromLatin1(settingskeys::hotKey), HotKey::fnKey().toJson());
    open();
    auto* row = widget("fnWarningRow");
    ASSERT_TRUE(shown(row));
    // The label repeats the view's own conflict text. With no conflict, value() would throw and
    // fail the test.
    EXPECT_EQ(get<QLabel>("fnWarningText")->text(), view->fnKeyConflict().value());
    EXPECT_TRUE(get<QLabel>("fnWarningText")->text().contains(QStringLiteral("fn key does not reach")));

    auto* recorder = get<HotKeyRecorderField>("hotKeyRecorder");
    // The click starts the recording; key events sent to the field before it would not be taken as
    // a shortcut.
    recorder->click();
    // The events are built by hand because they carry native scan codes. Each one names the
    // modifiers held: none as Control goes down, Control as Alt goes down, both as Alt comes up.
    // Control is not released, so the shortcut has to be complete by the first release. The
    // explicit Qt::KeyboardModifiers gives the tuples one common type, which the braced list
    // needs.
    for (auto [type, key, mods, code] :
         {std::tuple{QEvent::KeyPress, Qt::Key_Control, Qt::KeyboardModifiers(), 37u},
          std::tuple{QEvent::KeyPress, Qt::Key_Alt, Qt::KeyboardModifiers(Qt::ControlModifier), 64u},
          std::tuple{QEvent::KeyRelease, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, 64u}}) {
        QKeyEvent event(type, key, mods, code, 0, 0);
        QApplication::sendEvent(recorder, &event);
    }
    EXPECT_EQ(view->form().hotKey, controlOption);
    EXPECT_FALSE(shown(row)); // at once, before any save
    EXPECT_FALSE(view->fnKeyConflict().has_value());
    // Recording changes the form alone; the store keeps fn until a save.
    EXPECT_EQ(w.stored().hotKey, HotKey::fnKey());
}

TEST_F(SettingsViewTest, NoFnWarningWhenTheKeySourceSeesFnOrTheShortcutIsAnother) {
    // Replaced before open(), since that call builds the model with whatever key source the rig
    // holds then.
    w.keySource = std::make_shared<FnSeeingKeySource>(w.rig.journal);
    w.rig.store->setValue(QString::fromLatin1(settingskeys::hotKey), HotKey::fnKey().toJson());
    open();
    EXPECT_FALSE(shown(widget("fnWarningRow")));
    view.reset();

    // A second, separate rig covers the other reason for no warning: its key source is the
    // ordinary one, and the stored shortcut does not use fn.
    WindowRig other;
    other.rig.store->setValue(QString::fromLatin1(settingskeys::hotKey), controlOption.toJson());
    other.build();
    SettingsView second(*other.model);
    second.show();
    EXPECT_FALSE(shown(part<QWidget>(second, "fnWarningRow")));
    EXPECT_FALSE(second.fnKeyConflict().has_value());
}

TEST_F(SettingsViewTest, SuggestedShortcutsAreOnesTheKeySourceSeesWrittenAsTheRecorderShowsThem) {
    // With fn seen, the text must begin "Suggested hotkeys: fn, Ctrl+Super"; without it, the
    // placeholder becomes empty and the list starts at Ctrl+Super.
    for (const bool fnSeen : {false, true}) {
        WindowRig rig;
        if (fnSeen) {
            rig.keySource = std::make_shared<FnSeeingKeySource>(rig.rig.journal);
        }
        rig.build();
        SettingsView window(*rig.model);
        window.show();
        auto* suggestions = part<QLabel>(window, "shortcutSuggestions");
        ASSERT_NE(suggestions, nullptr);
        // fn only where it can be seen (never on X11); the PC keys named.
        EXPECT_EQ(suggestions->text(), QStringLiteral("Suggested hotkeys: %1Ctrl+Super, Ctrl+Alt")
                                           .arg(fnSeen ? QStringLiteral("fn, ") : QString()))
            << "fn seen: " << fnSeen;

        // Each pair, pressed in the recorder, shows there as the suggestion writes it.
        auto* recorder = part<HotKeyRecorderField>(window, "hotKeyRecorder");
        ASSERT_NE(recorder, nullptr);
        for (const auto& [second, secondModifier, code] :
             {std::tuple{Qt::Key_Super_L, Qt::MetaModifier, 133u},
              std::tuple{Qt::Key_Alt, Qt::AltModifier, 64u}}) {
            // Starts a new recording for each pair, so the second replaces the first in the same
            // field.
            recorder->click();
            for (auto [type, key, mods, scanCode] :
                 {std::tuple{QEvent::KeyPress, Qt::Key_Control, Qt::KeyboardModifiers(), 37u},
                  std::tuple{QEvent::KeyPress, second, Qt::KeyboardModifiers(Qt::ControlModifier), code},
                  std::tuple{QEvent::KeyRelease, second, Qt::ControlModifier | secondModifier, code}}) {
                QKeyEvent event(type, key, mods, scanCode, 0, 0);
                QApplication::sendEvent(recorder, &event);
            }
            const HotKey recorded = window.form().hotKey;
            EXPECT_TRUE(recorded.isModifierOnly);
            // Ties the two spellings together: if the recorder wrote "Super+Ctrl" where the
            // suggestion says "Ctrl+Super", the text would not be found.
            EXPECT_TRUE(suggestions->text().contains(recorder->text())) << recorder->text().toStdString();
        }
    }
}

// A desktop's portal binds no modifiers alone: the suggestions carry the key of the shortcut it does bind.
TEST_F(SettingsViewTest, UnderAPortalShortcutTheSuggestionsHaveAKey) {
    WindowRig rig;
    // Set before the model is built: nothing is stored in this rig, so the settings take their
    // shortcut from here.
    rig.rig.hotKeys->defaultKeys = HotKey{keycodes::space, carbon::control | carbon::command, false, false};
    rig.build();
    EXPECT_EQ(rig.model->settings().hotKey, rig.rig.hotKeys->defaultKeys) << "a new installation's shortcut";
    SettingsView window(*rig.model);
    window.show();
    auto* suggestions = part<QLabel>(window, "shortcutSuggestions");
    ASSERT_NE(suggestions, nullptr);
    // Control and Command with Space read as "Ctrl+Super+Space". The other suggestion takes the
    // same key, although the default shortcut does not contain Alt.
    EXPECT_TRUE(suggestions->text().contains(QLatin1String("Ctrl+Super+Space")))
        << suggestions->text().toStdString();
    EXPECT_TRUE(suggestions->text().contains(QLatin1String("Ctrl+Alt+Space")))
        << suggestions->text().toStdString();
}

// --- Post-processing panel ----------------------------------------------------------------------------

TEST_F(SettingsViewTest, PostProcessingSwitchFadesCardsAndKeepsTheGeminiChoice) {
    w.rig.store->setValue(QString::fromLatin1(settingskeys::useGemini), true);
    open();
    button("tab_postProcessing")->click();
    auto* geminiCard = widget("geminiCard");
    auto* modelCard = widget("postProcessingModelCard");
    auto* promptCard = widget("systemPromptCard");
    auto* useGemini = get<QCheckBox>("useGeminiCheck");
    EXPECT_TRUE(shown(geminiCard));
    // The Gemini card and the model card exclude each other, and the checkbox decides which one
    // shows while post-processing is on.
    EXPECT_FALSE(shown(modelCard));
    EXPECT_TRUE(shown(promptCard));
    EXPECT_EQ(promptCard->findChild<QPlainTextEdit*>()->parentWidget()->height(), 120);
    EXPECT_TRUE(QFontInfo(get<QPlainTextEdit>("systemPromptEditor")->font()).fixedPitch());

    button("postProcessingCheck")->click();
    // The checkbox goes at once, while the cards fade and are still there for a while. A graphics
    // effect on a card marks a fade in progress.
    EXPECT_FALSE(shown(useGemini));
    EXPECT_TRUE(geminiCard->graphicsEffect() != nullptr); // fading out
    ASSERT_TRUE(waitUntil([&] { return !shown(geminiCard) && !shown(promptCard); }));
    EXPECT_FALSE(shown(modelCard));
    // Hiding the checkbox must not clear it, or switching post-processing back on would bring up
    // the other card.
    EXPECT_TRUE(useGemini->isChecked());

    button("postProcessingCheck")->click();
    EXPECT_TRUE(shown(useGemini));
    // Waits for the effect to be gone too, not just for the cards to show, so the next change
    // starts after the fade has ended.
    ASSERT_TRUE(
        waitUntil([&] { return shown(geminiCard) && shown(promptCard) && !geminiCard->graphicsEffect(); }));
    EXPECT_FALSE(shown(modelCard));

    // Turning Gemini off swaps the cards: its own fades out and the model card takes over.
    useGemini->click();
    ASSERT_TRUE(waitUntil([&] { return !shown(geminiCard) && shown(modelCard); }));
    EXPECT_FALSE(view->form().useGemini);
}

// --- The window's owner -------------------------------------------------------------------------------

TEST_F(SettingsViewTest, ReopeningShowsStoredValuesNotAbandonedEdits) {
    w.rig.seedApiKey(QStringLiteral("gsk_stored"));
    w.build();
    SettingsWindowManager manager(*w.model);
    manager.show();
    QTest::keyClicks(part<SecureKeyField>(*manager.window(), "apiKeyField"), QStringLiteral("_edited"));
    part<QAbstractButton>(*manager.window(), "tab_transcription")->click();
    // The manager lets go of the window within the close call, so null is expected without waiting
    // for events.
    manager.window()->close();
    EXPECT_EQ(manager.window(), nullptr);

    manager.show();
    EXPECT_EQ(part<SecureKeyField>(*manager.window(), "apiKeyField")->text(), QStringLiteral("gsk_stored"));
    // The tab is not remembered either: a reopened window starts on General.
    EXPECT_EQ(manager.window()->selectedTab(), SettingsTab::general);
}

// --- First start --------------------------------------------------------------------------------------

// With no key stored the first card greets and says what to do; the default shortcut is one a PC keyboard
// has, so nothing warns about it. Once a key is stored there is no welcome.
TEST_F(SettingsViewTest, AFirstStartGreetsOnTheFirstCardUntilAKeyIsStored) {
    open();
    EXPECT_EQ(view->selectedTab(), SettingsTab::general);
    auto* welcome = get<QLabel>("welcomeText");
    ASSERT_TRUE(shown(welcome));
    for (const char* step : {"API key", "shortcut", "Save & Close"}) {
        EXPECT_TRUE(welcome->text().contains(QString::fromLatin1(step))) << step;
    }
    // Sharing a parent with the key field is what puts the greeting on the same card.
    EXPECT_EQ(welcome->parentWidget(), get<QWidget>("apiKeyField")->parentWidget()) << "on the first card";
    EXPECT_EQ(view->form().hotKey, HotKey::controlSuper());
    EXPECT_FALSE(shown(widget("fnWarningRow")));

    clearAndType(apiKeyField(), QStringLiteral("gsk_good"));
    button("saveButton")->click();
    ASSERT_TRUE(waitForCheckEnd());
    // The greeting has to go in the open window as soon as the key is stored, without reopening
    // it.
    EXPECT_FALSE(shown(welcome));
}

// Without a tray host (stock GNOME) the first start says the program needs no icon and how to get one;
// with a host it says nothing about trays.
TEST_F(SettingsViewTest, AFirstStartWithoutATrayHostSaysThatNoIconIsNeeded) {
    w.build();
    for (const bool present : {true, false}) {
        // The second argument is asked whether a tray host is present; each round gives a fixed
        // answer and a manager of its own.
        SettingsWindowManager manager(*w.model, [present] { return present; });
        manager.show();
        auto* note = part<QLabel>(*manager.window(), "noTrayText");
        ASSERT_TRUE(manager.window()->isVisible());
        EXPECT_EQ(note->isVisible(), !present) << present;
        // Checked in both rounds: the note has its text even while it is hidden.
        EXPECT_TRUE(note->text().contains(QLatin1String("AppIndicator")));
    }
}

// The popover's way out of an unusable shortcut: the settings window on the shortcut card, whatever tab
// it showed, with the recorder ready for the keyboard.
TEST_F(SettingsViewTest, ShowShortcutOpensOnTheShortcutCardWithTheRecorderFocused) {
    w.build();
    SettingsWindowManager manager(*w.model);
    manager.show();
    // Moves away from the General tab first, so that showShortcut() has a tab to change.
    manager.window()->selectTab(SettingsTab::postProcessing);
    manager.showShortcut();
    // Fetched after showShortcut(), because showing can replace the window and leave an earlier
    // pointer stale.
    SettingsView* window = manager.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->selectedTab(), SettingsTab::general);
    auto* card = part<QWidget>(*window, "shortcutCard");
    auto* recorder = part<QWidget>(*window, "hotKeyRecorder");
    ASSERT_TRUE(card && recorder);
    auto* area = part<QScrollArea>(*window, "contentScrollArea");
    // Translates the card's place into viewport coordinates, so that scrolling is taken into
    // account. An overlap is enough; the card need not be wholly visible.
    const QRect cardInViewport(card->mapTo(area->viewport(), QPoint(0, 0)), card->size());
    EXPECT_TRUE(area->viewport()->rect().intersects(cardInViewport));
    // The window's focus widget: it has the keyboard as soon as the window is active.
    EXPECT_EQ(window->focusWidget(), recorder);
}

TEST_F(SettingsViewTest, ShowReplacesAnOpenWindow) {
    w.build();
    SettingsWindowManager manager(*w.model);
    manager.show();
    // A QPointer becomes null when its object is deleted, so the end of the old window can be
    // observed without touching freed memory.
    QPointer<SettingsView> first = manager.window();
    QTest::keyClicks(part<SecureKeyField>(*first, "apiKeyField"), QStringLiteral("abandoned"));
    manager.show();
    ASSERT_NE(manager.window(), nullptr);
    EXPECT_NE(manager.window(), first.data());
    EXPECT_TRUE(manager.window()->isVisible());
    EXPECT_EQ(part<SecureKeyField>(*manager.window(), "apiKeyField")->text(), QString());
    // The old window may be deleted only after control returns to the event loop, so this waits
    // for it.
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); })); // the old one is gone
}

TEST_F(SettingsViewTest, ClosingTheWindowStopsThePermissionPoll) {
    w.build();
    // One permission is left out, so there is still something for the poll to wait for when the
    // window closes.
    w.grant(true, true, false);
    SettingsWindowManager manager(*w.model);
    w.model->startPermissionPolling();
    manager.show();
    ASSERT_TRUE(w.model->isPermissionPollRunning());
    manager.window()->close();
    EXPECT_FALSE(w.model->isPermissionPollRunning());
}

TEST_F(SettingsViewTest, SaveAndCloseClosesOnlyTheWindowThatAsked) {
    w.build();
    SettingsWindowManager manager(*w.model);
    manager.show();
    QTest::keyClicks(part<SecureKeyField>(*manager.window(), "apiKeyField"), QStringLiteral("gsk_good"));
    // Holds the check open so that the window which asked can be replaced before the answer
    // arrives.
    w.validator->close();
    part<QAbstractButton>(*manager.window(), "saveAndCloseButton")->click();
    manager.show(); // a new window replaces the asking one while its check runs
    QPointer<SettingsView> second = manager.window();
    w.validator->open();
    ASSERT_TRUE(waitForCheckEnd());
    // A close meant for the first window could arrive after the check has ended. Running the
    // pending events lets it happen before the second window is examined.
    settle();
    EXPECT_EQ(manager.window(), second.data());
    EXPECT_TRUE(second && second->isVisible());
}

} // namespace

#include "SettingsViewTest.moc"
