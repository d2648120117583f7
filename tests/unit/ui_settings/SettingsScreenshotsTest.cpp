// Pictures of every tab and footer state, kept for a human to look at (each is written as a PNG file
// under the artefacts folder and its path printed), and checked where a fault would show: the selected
// tab's tint, the window and card backgrounds of the palette in use, a typed key drawn masked, a message
// in red, the grant button in the accent colour.

#include "SettingsTestRig.h"
#include "support/WaitUntil.h"

#include "ui/settings/SettingsWidgets.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QScrollArea>
#include <QTest>

#include <cmath>
#include <iostream>

using namespace talvex;
using namespace talvex::settingstest;

namespace {

QString artefactsFolder() {
    const QString base =
        qEnvironmentVariable("TALVEX_ARTEFACTS_DIR", QStringLiteral(TALVEX_DEFAULT_ARTEFACTS_DIR));
    const QString folder = base + QStringLiteral("/ui_settings");
    QDir().mkpath(folder);
    return folder;
}

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    p.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Base, QColor(0x38, 0x38, 0x3c));
    p.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x36));
    p.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Button, QColor(0x45, 0x45, 0x4a));
    p.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    p.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x5a));
    p.setColor(QPalette::Link, QColor(0x4d, 0xa3, 0xff));
    return p;
}

// What a shot must show besides the selected tab and the palette's backgrounds.
enum Look : unsigned {
    plain = 0,
    maskedKey = 1,   // the key typed into the Groq key field is drawn as bullets, not as its characters
    redMessage = 2,  // the footer's message is written in red
    accentGrant = 4, // the grant button is filled with the accent colour
};

struct Shot {
    const char* file;
    bool dark;
    bool microphone, accessibility, inputMonitoring;
    const char* tab;
    bool useGemini;
    const char* message;
    bool validating;
    unsigned looks;
    // A setting as the settings file holds it before the window opens, and the card the panel is
    // scrolled to (its object name), for a card below the first screenful.
    const char* storedKey = nullptr;
    const char* storedValue = nullptr;
    const char* scrollTo = nullptr;
};

void PrintTo(const Shot& s, std::ostream* out) {
    *out << s.file;
}

class SettingsScreenshots : public ::testing::TestWithParam<Shot> {
protected:
    void TearDown() override { QApplication::setPalette(QPalette()); }
};

// Where a part of the window lies in a picture of the whole window, in the picture's pixels.
QRect placeIn(const QImage& shot, const QWidget& window, const QWidget& part) {
    const qreal ratio = shot.devicePixelRatio();
    const QRect logical(part.mapTo(&window, QPoint(0, 0)), part.size());
    return {(QPointF(logical.topLeft()) * ratio).toPoint(), (QSizeF(logical.size()) * ratio).toSize()};
}

// The pixel at a point given in the part's own device-independent coordinates.
QColor pixelOf(const QImage& shot, const QWidget& window, const QWidget& part, QPoint at) {
    const qreal ratio = shot.devicePixelRatio();
    return shot.pixelColor(placeIn(shot, window, part).topLeft() + (QPointF(at) * ratio).toPoint());
}

// `top` at `alpha` over the opaque `bottom`.
QColor blend(const QColor& top, double alpha, const QColor& bottom) {
    auto channel = [&](int t, int b) { return static_cast<int>(std::lround(t * alpha + b * (1 - alpha))); };
    return QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()),
                  channel(top.blue(), bottom.blue()));
}

::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 3) {
    const bool close = std::abs(actual.red() - expected.red()) <= tolerance &&
                       std::abs(actual.green() - expected.green()) <= tolerance &&
                       std::abs(actual.blue() - expected.blue()) <= tolerance;
    if (close) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

// Whether some pixel of the region passes the test.
template <typename Test> bool anyPixel(const QImage& shot, const QRect& region, Test test) {
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            if (test(shot.pixelColor(x, y))) {
                return true;
            }
        }
    }
    return false;
}

QImage picture(QWidget& window) {
    const QPixmap pixmap = window.grab();
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    image.setDevicePixelRatio(pixmap.devicePixelRatio());
    return image;
}

// The checks every shot gets: the chosen tab and no other is tinted with the accent colour, and the
// window and its first card are painted in the palette's window and base colours.
void expectTabsAndBackgrounds(const QImage& shot, const SettingsView& view, const Shot& s) {
    const QPalette palette = QApplication::palette();
    const QColor window = palette.color(QPalette::Window);
    for (const char* tab : {"tab_general", "tab_transcription", "tab_postProcessing"}) {
        const auto* button = part<QAbstractButton>(view, tab);
        ASSERT_NE(button, nullptr) << tab;
        // Right of the title, where only the button's background shows.
        const QColor background = pixelOf(shot, view, *button, {button->width() - 6, button->height() / 2});
        const QColor expected =
            QByteArray(tab) == s.tab ? blend(palette.color(QPalette::Highlight), 0.15, window) : window;
        EXPECT_TRUE(near(background, expected)) << tab;
    }
    const auto* scrollArea = part<QWidget>(view, "contentScrollArea");
    ASSERT_NE(scrollArea, nullptr);
    // The content's margin, above and left of the first card.
    EXPECT_TRUE(near(pixelOf(shot, view, *scrollArea, {8, 8}), window)) << "content background";
    const QString panelName = QString::fromLatin1(s.tab).mid(4) + QStringLiteral("Panel");
    const auto* panel = view.findChild<QWidget*>(panelName);
    ASSERT_NE(panel, nullptr) << panelName.toStdString();
    const auto* card = s.scrollTo ? part<settingsui::SettingsCard>(view, s.scrollTo)
                                  : panel->findChild<settingsui::SettingsCard*>();
    ASSERT_NE(card, nullptr);
    // Inside the card's padding at its top right corner, clear of its rounding and its text.
    EXPECT_TRUE(near(pixelOf(shot, view, *card, {card->width() - 10, 6}), palette.color(QPalette::Base)))
        << "card background";
}

TEST_P(SettingsScreenshots, Capture) {
    const Shot& s = GetParam();
    if (s.dark) {
        QApplication::setPalette(darkPalette());
    }
    WindowRig w;
    w.rig.store->setValue(QString::fromLatin1(settingskeys::useGemini), s.useGemini);
    if (s.storedKey) {
        w.rig.store->setValue(QString::fromLatin1(s.storedKey), QString::fromLatin1(s.storedValue));
    }
    w.build();
    w.grant(s.microphone, s.accessibility, s.inputMonitoring);
    SettingsView view(*w.model);
    view.show();
    part<QAbstractButton>(view, s.tab)->click();
    if (s.message) {
        w.model->showError(QString::fromUtf8(s.message), false);
    }
    if (s.validating) {
        QTest::keyClicks(part<QWidget>(view, "apiKeyField"), QStringLiteral("gsk_good"));
        w.validator->close();
        part<QAbstractButton>(view, "saveButton")->click();
    }
    if (s.scrollTo) {
        auto* area = part<QScrollArea>(view, "contentScrollArea");
        auto* card = part<QWidget>(view, s.scrollTo);
        ASSERT_NE(card, nullptr) << s.scrollTo;
        area->widget()->layout()->activate();
        area->ensureWidgetVisible(card, 0, 24);
    }
    testsupport::settle(300); // fades and the spinner run
    const QImage shot = picture(view);
    const QString path =
        artefactsFolder() + QLatin1Char('/') + QString::fromLatin1(s.file) + QStringLiteral(".png");
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
    std::cout << "screenshot: " << path.toStdString() << std::endl;

    expectTabsAndBackgrounds(shot, view, s);
    if (s.scrollTo) {
        const auto* area = part<QScrollArea>(view, "contentScrollArea");
        const auto* card = part<QWidget>(view, s.scrollTo);
        const QRect inView(card->mapTo(area->viewport(), QPoint(0, 0)), card->size());
        EXPECT_TRUE(area->viewport()->rect().contains(inView))
            << s.scrollTo << " is not wholly in the picture";
    }
    if (s.looks & maskedKey) {
        auto* field = part<QLineEdit>(view, "apiKeyField");
        const QRect place = placeIn(shot, view, *field);
        const QColor base = field->palette().color(QPalette::Base);
        EXPECT_TRUE(anyPixel(shot, place.adjusted(4, 4, -4, -4), [&](const QColor& c) {
            return std::abs(c.lightness() - base.lightness()) > 100;
        })) << "the key field shows nothing";
        // The same field showing its characters: the picture must differ from that.
        field->setEchoMode(QLineEdit::Normal);
        const QImage revealed = picture(view);
        field->setEchoMode(QLineEdit::Password);
        EXPECT_TRUE(shot.copy(place) != revealed.copy(place)) << "the key is drawn as it was typed";
    }
    if (s.looks & redMessage) {
        const QRect place = placeIn(shot, view, *part<QWidget>(view, "errorText"));
        EXPECT_TRUE(anyPixel(shot, place, [](const QColor& c) {
            return c.red() > 200 && c.green() < 110 && c.blue() < 110;
        })) << "no red in the message";
    }
    if (s.looks & accentGrant) {
        const auto* grant = part<QWidget>(view, "grantButton");
        EXPECT_TRUE(near(pixelOf(shot, view, *grant, {5, grant->height() / 2}),
                         QApplication::palette().color(QPalette::Highlight)))
            << "grant button";
    }
    w.validator->open();
    testsupport::waitUntil([&] { return !w.model->isValidatingKey(); });
}

INSTANTIATE_TEST_SUITE_P(
    Tabs, SettingsScreenshots,
    ::testing::Values(
        Shot{"general-gate-1-of-3", false, true, false, false, "tab_general", false, nullptr, false,
             accentGrant},
        Shot{"general-granted", false, true, true, true, "tab_general", false, nullptr, false, plain},
        Shot{"general-error", false, true, true, true, "tab_general", false,
             "Invalid Groq API key. Please check and try again.", false, redMessage},
        Shot{"general-validating", false, true, true, true, "tab_general", false, nullptr, true, maskedKey},
        Shot{"transcription", false, true, true, true, "tab_transcription", false, nullptr, false, plain},
        Shot{"post-processing-groq", false, true, true, true, "tab_postProcessing", false, nullptr, false,
             plain},
        Shot{"post-processing-gemini", false, true, true, true, "tab_postProcessing", true, nullptr, false,
             plain},
        Shot{"dark-general-gate-2-of-3", true, true, true, false, "tab_general", false, nullptr, false,
             accentGrant},
        Shot{"dark-post-processing-gemini-error", true, true, true, true, "tab_postProcessing", true,
             "Invalid Gemini API key. Please check and try again.", false, redMessage},
        Shot{"general-press-to-toggle", false, true, true, true, "tab_general", false, nullptr, false, plain,
             settingskeys::pressToToggle, "true", "recordingModeCard"},
        Shot{"dark-general-hold-to-talk", true, true, true, true, "tab_general", false, nullptr, false, plain,
             nullptr, nullptr, "recordingModeCard"},
        Shot{"transcription-vocabulary", false, true, true, true, "tab_transcription", false, nullptr, false,
             plain, settingskeys::vocabulary, "TalvexVoice, Kubernetes, PostgreSQL, Grafana Loki",
             "vocabularyCard"},
        Shot{"transcription-own-server-refused", false, true, true, true, "tab_transcription", false, nullptr,
             false, plain, settingskeys::apiBaseUrl, "http://192.168.1.20:8080/v1", "endpointCard"},
        Shot{"dark-transcription-own-server", true, true, true, true, "tab_transcription", false, nullptr,
             false, plain, settingskeys::apiBaseUrl, "http://localhost:8000/v1", "endpointCard"},
        Shot{"transcription-microphone-not-connected", false, true, true, true, "tab_transcription", false,
             nullptr, false, plain, settingskeys::microphone, "bluez_input.00_1B_66_AA_BB_CC",
             "microphoneCard"},
        Shot{"general-history-off", false, true, true, true, "tab_general", false, nullptr, false, plain,
             settingskeys::historyEnabled, "false", "historyCard"}),
    [](const ::testing::TestParamInfo<Shot>& info) {
        std::string name = info.param.file;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
