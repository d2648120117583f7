// Pictures of every tab and footer state, kept for a human to look at. Each is written as a PNG file
// under the artefacts folder and its path printed.

#include "SettingsTestRig.h"
#include "support/WaitUntil.h"

#include "ui/settings/SettingsWidgets.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QTest>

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

struct Shot {
    const char* file;
    bool dark;
    bool microphone, accessibility, inputMonitoring;
    const char* tab;
    bool useGemini;
    const char* message;
    bool validating;
};

void PrintTo(const Shot& s, std::ostream* out) {
    *out << s.file;
}

class SettingsScreenshots : public ::testing::TestWithParam<Shot> {
protected:
    void TearDown() override { QApplication::setPalette(QPalette()); }
};

TEST_P(SettingsScreenshots, Capture) {
    const Shot& s = GetParam();
    if (s.dark) {
        QApplication::setPalette(darkPalette());
    }
    WindowRig w;
    w.rig.store->setValue(QString::fromLatin1(settingskeys::useGemini), s.useGemini);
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
    testsupport::settle(300); // fades and the spinner run
    const QString path =
        artefactsFolder() + QLatin1Char('/') + QString::fromLatin1(s.file) + QStringLiteral(".png");
    ASSERT_TRUE(view.grab().save(path)) << path.toStdString();
    std::cout << "screenshot: " << path.toStdString() << std::endl;
    w.validator->open();
    testsupport::waitUntil([&] { return !w.model->isValidatingKey(); });
}

INSTANTIATE_TEST_SUITE_P(
    Tabs, SettingsScreenshots,
    ::testing::Values(
        Shot{"general-gate-1-of-3", false, true, false, false, "tab_general", false, nullptr, false},
        Shot{"general-granted", false, true, true, true, "tab_general", false, nullptr, false},
        Shot{"general-error", false, true, true, true, "tab_general", false,
             "Invalid Groq API key. Please check and try again.", false},
        Shot{"general-validating", false, true, true, true, "tab_general", false, nullptr, true},
        Shot{"transcription", false, true, true, true, "tab_transcription", false, nullptr, false},
        Shot{"post-processing-groq", false, true, true, true, "tab_postProcessing", false, nullptr, false},
        Shot{"post-processing-gemini", false, true, true, true, "tab_postProcessing", true, nullptr, false},
        Shot{"dark-general-gate-2-of-3", true, true, true, false, "tab_general", false, nullptr, false},
        Shot{"dark-post-processing-gemini-error", true, true, true, true, "tab_postProcessing", true,
             "Invalid Gemini API key. Please check and try again.", false}),
    [](const ::testing::TestParamInfo<Shot>& info) {
        std::string name = info.param.file;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
