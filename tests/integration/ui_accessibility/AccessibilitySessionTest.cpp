// The tray popover and the settings window as a screen reader finds them over AT-SPI (read by a process of
// its own, tree/AtspiTree.cpp, while this one keeps answering), and the popover driven from the keyboard
// alone, with keys typed on the X server's keyboard.

#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include "ui/popover/MenuBarContentView.h"
#include "ui/popover/MenuBarPopover.h"
#include "ui/popover/PopoverWidgets.h"
#include "ui/settings/SettingsView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>

// X11 headers come last: their macros clash with the names above.
#include "integration/keyboard/XTestKeyboards.h"
#undef Status
#undef None
#undef Bool

using namespace talvex;
using talvex::testing::PhysicalKeyboard;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

// One element of the tree, as the walker prints it.
struct Element {
    int depth = 0;
    QString role;
    QString name;
    QStringList states;
    QString labelledBy;

    bool has(const char* state) const { return states.contains(QLatin1String(state)); }
};

struct Control {
    QString role;
    QString name;
    bool operator==(const Control&) const = default;
};

// This process's accessible tree, read by the walker while this thread keeps serving the bridge.
QList<Element> readTree() {
    QProcess walker;
    walker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    walker.start(QStringLiteral(TALVEX_ATSPI_TREE), {QString::number(QCoreApplication::applicationPid())});
    if (!walker.waitForStarted(5000) ||
        !waitUntil([&] { return walker.state() == QProcess::NotRunning; }, 60000)) {
        walker.kill();
        walker.waitForFinished(2000);
        return {};
    }
    QList<Element> tree;
    const QStringList lines = QString::fromUtf8(walker.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() == 5) {
            tree.append({fields[0].toInt(), fields[1], fields[2],
                         fields[3].split(QLatin1Char(','), Qt::SkipEmptyParts), fields[4]});
        }
    }
    return tree;
}

// The subtree of the application's window named `title`, window first; empty when there is none.
QList<Element> windowNamed(const QList<Element>& tree, const QString& title) {
    for (qsizetype i = 0; i < tree.size(); ++i) {
        if (tree[i].depth == 1 && tree[i].name == title) {
            QList<Element> window{tree[i]};
            for (qsizetype j = i + 1; j < tree.size() && tree[j].depth > 1; ++j) {
                window.append(tree[j]);
            }
            return window;
        }
    }
    return {};
}

// What a screen reader presents of a window: the showing elements that have a name or take the focus,
// in reading order. Unnamed panes that only group others are left out.
QList<Control> presented(const QList<Element>& window) {
    QList<Control> controls;
    for (const Element& element : window.mid(1)) {
        if (element.has("showing") && (!element.name.isEmpty() || element.has("focusable"))) {
            controls.append({element.role, element.name});
        }
    }
    return controls;
}

// Whether `expected` appear in `controls` in this order (other elements may stand between them).
::testing::AssertionResult inOrder(const QList<Control>& controls, const QList<Control>& expected) {
    qsizetype at = 0;
    for (const Control& control : controls) {
        if (at < expected.size() && control == expected[at]) {
            ++at;
        }
    }
    if (at == expected.size()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "missing (" << expected[at].role.toStdString() << ", \"" << expected[at].name.toStdString()
            << "\"); presented:";
    for (const Control& control : controls) {
        failure << "\n  (" << control.role.toStdString() << ", \"" << control.name.toStdString() << "\")";
    }
    return failure;
}

const Element* find(const QList<Element>& window, const QString& role, const QString& name) {
    for (const Element& element : window) {
        if (element.role == role && element.name == name) {
            return &element;
        }
    }
    return nullptr;
}

// The combo box that the label `label` names (on Linux Qt names a combo box after its current text and
// ties the label to it).
const Element* comboBox(const QList<Element>& window, const QString& label) {
    for (const Element& element : window) {
        if (element.role == QLatin1String("combo box") && element.labelledBy == label) {
            return &element;
        }
    }
    return nullptr;
}

// The items of the list below the combo box labelled `label`: how many there are and how many say they
// show.
std::pair<int, int> listItems(const QList<Element>& window, const QString& label) {
    int items = 0;
    int showing = 0;
    for (qsizetype i = 0; i < window.size(); ++i) {
        if (&window[i] == comboBox(window, label)) {
            for (qsizetype j = i + 1; j < window.size() && window[j].depth > window[i].depth; ++j) {
                if (window[j].role == QLatin1String("list item")) {
                    ++items;
                    showing += window[j].has("showing") ? 1 : 0;
                }
            }
            break;
        }
    }
    return {items, showing};
}

QString language(LanguageOption option) {
    return languages::displayName(option);
}

class AccessibilitySession : public ::testing::Test {
protected:
    fakes::Rig rig;
    std::unique_ptr<AppModel> model;

    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "needs the X11 test session";
        }
        QApplication::setQuitOnLastWindowClosed(false);
        rig.seedApiKey(QStringLiteral("gsk_good"));
        rig.store->setValue(QStringLiteral("dictation.language"), QStringLiteral("de"));
        rig.store->setValue(QStringLiteral("dictation.recentLanguages"),
                            QStringList{QStringLiteral("en"), QStringLiteral("fr")});
        rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), true);
        model = std::make_unique<AppModel>(rig.dependencies());
    }

    // Opens the popover at an icon in the top right corner, as a panel's tray would hold it.
    static void open(MenuBarPopover& popover) {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        popover.popUp(QRect(screen.right() - 60, 0, 24, 24));
        ASSERT_TRUE(waitUntil([&] { return popover.isVisible(); }, 5000));
        settle(200);
    }
};

TEST_F(AccessibilitySession, ThePopoverIsAWindowWhoseControlsReadAsTheyShow) {
    MenuBarPopover popover(*model);
    open(popover);
    MenuBarContentView& content = *popover.content();
    const QList<Element> window = windowNamed(readTree(), QStringLiteral("TalvexVoice"));
    ASSERT_FALSE(window.isEmpty()) << "the popover is not among the program's windows";
    EXPECT_EQ(window[0].role, QStringLiteral("frame"));
    EXPECT_TRUE(window[0].has("showing"));

    const QList<Control> controls = presented(window);
    const QList<Control> expected{
        {QStringLiteral("label"), content.statusText(MenuBarContentView::Status::idle)->text()},
        {QStringLiteral("label"), QStringLiteral("Language")},
        {QStringLiteral("combo box"), language(model->settings().language)},
        {QStringLiteral("label"), QStringLiteral("Recent:")},
        {QStringLiteral("push button"), language(LanguageOption::english)},
        {QStringLiteral("push button"), language(LanguageOption::french)},
        {QStringLiteral("label"), QStringLiteral("Post-Processing")},
        {QStringLiteral("check box"), QStringLiteral("Post-Processing")},
        {QStringLiteral("push button"), QStringLiteral("Settings")},
        {QStringLiteral("push button"), QStringLiteral("Quit")},
    };
    EXPECT_TRUE(inOrder(controls, expected));
    for (const Control& control : controls) {
        EXPECT_FALSE(control.name.isEmpty()) << "a control without a name: " << control.role.toStdString();
    }

    // The switch reads its state; the keyboard starts on the first control; the closed list shows nothing.
    const Element* toggle = find(window, QStringLiteral("check box"), QStringLiteral("Post-Processing"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->has("checked"));
    EXPECT_TRUE(toggle->has("focusable"));
    const Element* picker = comboBox(window, QStringLiteral("Language"));
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->has("focused"));
    const auto [items, showing] = listItems(window, QStringLiteral("Language"));
    EXPECT_EQ(items, languages::count);
    EXPECT_EQ(showing, 0);

    // Switched off, it says so.
    content.postProcessingSwitch()->click();
    ASSERT_FALSE(model->settings().postProcessingEnabled);
    const Element* off = find(windowNamed(readTree(), QStringLiteral("TalvexVoice")),
                              QStringLiteral("check box"), QStringLiteral("Post-Processing"));
    ASSERT_NE(off, nullptr);
    EXPECT_FALSE(off->has("checked"));

    // Closed, it is gone from the program's windows.
    popover.close();
    ASSERT_TRUE(waitUntil([&] { return !popover.isVisible(); }));
    EXPECT_TRUE(windowNamed(readTree(), QStringLiteral("TalvexVoice")).isEmpty());
}

TEST_F(AccessibilitySession, TheSettingsWindowReadsAsItShowsAndItsClosedListShowsNothing) {
    SettingsView view(*model);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.isVisible(); }, 5000));
    settle(200);
    const QString title = SettingsView::windowTitleText();

    struct Tab {
        const char* button;
        QList<Control> controls;
    };
    const QString recorder = view.findChild<QAbstractButton*>(QStringLiteral("hotKeyRecorder"))->text();
    const Tab tabs[] = {
        {"tab_general",
         {{QStringLiteral("radio button"), QStringLiteral("General")},
          {QStringLiteral("radio button"), QStringLiteral("Transcription")},
          {QStringLiteral("radio button"), QStringLiteral("Post-Processing")},
          {QStringLiteral("label"), QStringLiteral("Groq API Key")},
          {QStringLiteral("password text"), QStringLiteral("API Key")},
          {QStringLiteral("label"), QStringLiteral("Shortcut")},
          {QStringLiteral("push button"), recorder},
          {QStringLiteral("check box"), QStringLiteral("Read keyboards directly (evdev)")},
          {QStringLiteral("label"), QStringLiteral("Permissions")},
          {QStringLiteral("label"), QStringLiteral("Microphone")},
          {QStringLiteral("push button"), QStringLiteral("Save")},
          {QStringLiteral("push button"), QStringLiteral("Save & Close")}}},
        {"tab_transcription",
         {{QStringLiteral("label"), QStringLiteral("Model")},
          {QStringLiteral("radio button"), QStringLiteral("Prefer Speed")},
          {QStringLiteral("radio button"), QStringLiteral("Prefer Accuracy")},
          {QStringLiteral("label"), QStringLiteral("Language")},
          {QStringLiteral("combo box"), language(model->settings().language)},
          {QStringLiteral("push button"), QStringLiteral("Save & Close")}}},
        {"tab_postProcessing",
         {{QStringLiteral("check box"), QStringLiteral("Enable Post-Processing")},
          {QStringLiteral("check box"), QStringLiteral("Use Gemini instead of Groq for post-processing")},
          {QStringLiteral("label"), QStringLiteral("System Prompt")},
          {QStringLiteral("push button"), QStringLiteral("Save & Close")}}},
    };
    for (const Tab& tab : tabs) {
        SCOPED_TRACE(tab.button);
        view.findChild<QAbstractButton*>(QString::fromLatin1(tab.button))->click();
        settle(300); // the cards fade in
        const QList<Element> window = windowNamed(readTree(), title);
        ASSERT_FALSE(window.isEmpty()) << "the settings window is not among the program's windows";
        EXPECT_EQ(window[0].role, QStringLiteral("frame"));
        const QList<Control> controls = presented(window);
        EXPECT_TRUE(inOrder(controls, tab.controls));
        for (const Control& control : controls) {
            EXPECT_FALSE(control.name.isEmpty())
                << "a control without a name: " << control.role.toStdString();
        }
        // Whichever tab is up, the list of the language box shows nothing while it is closed.
        EXPECT_EQ(listItems(window, QStringLiteral("Language")), std::make_pair(languages::count, 0));
    }

    // Opened, the list shows its items; closed again, none.
    auto* picker = view.findChild<QComboBox*>(QStringLiteral("languagePicker"));
    picker->showPopup();
    ASSERT_TRUE(waitUntil([&] { return picker->view()->isVisible(); }, 3000));
    settle(200);
    const auto [items, showingOpen] = listItems(windowNamed(readTree(), title), QStringLiteral("Language"));
    EXPECT_EQ(items, languages::count);
    EXPECT_GT(showingOpen, 1);
    EXPECT_LT(showingOpen, languages::count) << "more items showing than the open list has room for";
    EXPECT_GE(picker->view()->height(), picker->view()->sizeHintForRow(0) * 2) << "the open list has no room";
    picker->hidePopup();
    ASSERT_TRUE(waitUntil([&] { return !picker->view()->isVisible(); }, 3000));
    EXPECT_EQ(listItems(windowNamed(readTree(), title), QStringLiteral("Language")),
              std::make_pair(languages::count, 0));
    view.close();
}

// X11 key codes of the server's evdev keymap.
namespace keys {
constexpr unsigned tab = 23, enter = 36, escape = 9, down = 116, space = 65, shift = 50;
}

TEST_F(AccessibilitySession, ThePopoverWorksFromTheKeyboardAloneAndEscapeGivesTheKeyboardBack) {
    PhysicalKeyboard keyboard;
    ASSERT_TRUE(keyboard.isReady());
    // The user's own window, with the keyboard in its field.
    QWidget editor;
    editor.setWindowTitle(QStringLiteral("Editor"));
    auto* field = new QLineEdit(&editor);
    editor.resize(300, 80);
    editor.show();
    ASSERT_TRUE(waitUntil(
        [&] {
            editor.activateWindow();
            field->setFocus();
            return QApplication::focusWidget() == field;
        },
        5000));

    MenuBarPopover popover(*model);
    bool quitPressed = false;
    popover.content()->setQuitHandler([&] { quitPressed = true; });
    open(popover);
    MenuBarContentView& content = *popover.content();
    const auto focused = [](QWidget* widget) {
        return waitUntil([&] { return QApplication::focusWidget() == widget; }, 3000);
    };
    const auto tap = [&](unsigned key) {
        keyboard.tap(key);
        settle(50);
    };

    // It opens on the language box; Down picks the next language at once.
    ASSERT_TRUE(focused(content.languagePicker()));
    const LanguageOption before = model->settings().language;
    tap(keys::down);
    EXPECT_TRUE(waitUntil([&] { return model->settings().language != before; }));
    EXPECT_EQ(content.languagePicker()->currentText(), language(model->settings().language));

    // Tab walks the recent languages to the switch; Space and Enter both press it.
    ASSERT_FALSE(content.recentButtons().isEmpty());
    for (QPushButton* recent : content.recentButtons()) {
        tap(keys::tab);
        EXPECT_TRUE(focused(recent)) << recent->text().toStdString();
    }
    tap(keys::tab);
    ASSERT_TRUE(focused(content.postProcessingSwitch()));
    const bool wasOn = model->settings().postProcessingEnabled;
    tap(keys::space);
    EXPECT_TRUE(waitUntil([&] { return model->settings().postProcessingEnabled != wasOn; }));
    tap(keys::enter);
    EXPECT_TRUE(waitUntil([&] { return model->settings().postProcessingEnabled == wasOn; }));

    // Enter on Settings opens the settings window, on Quit quits; Shift+Tab goes back.
    tap(keys::tab);
    ASSERT_TRUE(focused(content.settingsButton()));
    tap(keys::enter);
    EXPECT_TRUE(waitUntil([&] { return rig.journal.count(QStringLiteral("settings window")) == 1; }));
    tap(keys::tab);
    ASSERT_TRUE(focused(content.quitButton()));
    keyboard.press(keys::shift);
    tap(keys::tab);
    keyboard.release(keys::shift);
    EXPECT_TRUE(focused(content.settingsButton()));
    tap(keys::tab);
    ASSERT_TRUE(focused(content.quitButton()));
    tap(keys::enter);
    EXPECT_TRUE(waitUntil([&] { return quitPressed; }));

    // Escape closes it and the keyboard is back in the user's field.
    tap(keys::escape);
    EXPECT_TRUE(waitUntil([&] { return !popover.isVisible(); }));
    EXPECT_TRUE(focused(field));
    EXPECT_EQ(QApplication::activeWindow(), &editor);
    tap(talvex::testing::xkey::a);
    EXPECT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("a"); }));
}

} // namespace
