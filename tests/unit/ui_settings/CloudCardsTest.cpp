// The Transcription panel's vocabulary and own-server cards: what the user types reaches the form within
// the bounds the services accept, an address that cannot be used is said at once and by the save, which
// then stores nothing, and a good one is stored as the requests will use it.

#include "SettingsTestRig.h"
#include "support/WaitUntil.h"

#include "models/CloudOptions.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

using namespace talvex;
using namespace talvex::settingstest;
using testsupport::settle;
using testsupport::waitUntil;

namespace {

// Every test starts with its own rig and an open settings window that already shows the
// Transcription panel, so the helpers below can look parts up by object name in the live view.
class CloudCardsTest : public ::testing::Test {
protected:
    WindowRig w;
    // Declared after the rig so that it is destroyed first: the view is built on a reference to
    // the model that the rig holds.
    std::unique_ptr<SettingsView> view;

    // The key goes into the store before the model is built, and the view comes last because it
    // needs the finished model.
    void SetUp() override {
        w.rig.seedApiKey(QStringLiteral("gsk_good"));
        w.build();
        w.grant(true, true, true);
        view = std::make_unique<SettingsView>(*w.model);
        view->show();
        part<QAbstractButton>(*view, "tab_transcription")->click();
    }
    QPlainTextEdit* vocabularyEditor() { return part<QPlainTextEdit>(*view, "vocabularyEditor"); }
    QLineEdit* urlField() { return part<QLineEdit>(*view, "apiBaseUrlField"); }
    QLabel* urlMessage() { return part<QLabel>(*view, "apiBaseUrlMessage"); }
    // True means that no key check is running any more, not that the save was accepted. A save
    // refused before any check gives true as well, so the tests look at the stored values
    // afterwards.
    bool saveAndWait() {
        part<QAbstractButton>(*view, "saveButton")->click();
        return waitUntil([&] { return !w.model->isValidatingKey(); });
    }
};

TEST_F(CloudCardsTest, BothCardsAreOnTheTranscriptionPanelAndStartEmpty) {
    ASSERT_NE(vocabularyEditor(), nullptr);
    ASSERT_NE(urlField(), nullptr);
    EXPECT_TRUE(vocabularyEditor()->isVisible());
    EXPECT_TRUE(vocabularyEditor()->toPlainText().isEmpty());
    EXPECT_TRUE(urlField()->text().isEmpty());
    EXPECT_FALSE(urlMessage()->isVisible()) << "empty is the built-in host, nothing to say";
}

// The filler leaves one UTF-16 unit free and the emoji needs two, a surrogate pair. Taking half of
// it would leave a broken character, so the paste ends before it, and "more" is dropped too
// although its first letter would fit.
TEST_F(CloudCardsTest, APastedVocabularyKeepsWhatFitsInWholeCharacters) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString fits(vocabulary::maximumLength - 1, QLatin1Char('a'));
    QApplication::clipboard()->setText(fits + emoji + QStringLiteral("more"));
    vocabularyEditor()->setFocus();
    vocabularyEditor()->paste();
    EXPECT_EQ(vocabularyEditor()->toPlainText(), fits);
    EXPECT_EQ(view->form().vocabulary, fits);

    // Typing at the bound adds nothing.
    QTest::keyClicks(vocabularyEditor(), QStringLiteral("xyz"));
    // One unit was still free after the paste: the x fills it, the y and the z are refused.
    EXPECT_EQ(vocabularyEditor()->toPlainText().size(), vocabulary::maximumLength);
}

// Only the spaces at the two ends go; the comma and the space between the words stay.
TEST_F(CloudCardsTest, TheVocabularyIsStoredTrimmed) {
    QTest::keyClicks(vocabularyEditor(), QStringLiteral("  Talvex, Kubernetes  "));
    ASSERT_TRUE(saveAndWait());
    EXPECT_EQ(w.stored().vocabulary, QStringLiteral("Talvex, Kubernetes"));
}

TEST_F(CloudCardsTest, AnAddressThatCannotBeUsedIsSaidAtOnceAndNotSaved) {
    const QString address = QStringLiteral("http://192.168.1.20:8080/v1");
    QTest::keyClicks(urlField(), address);
    // The expected wording comes from the check itself, so rewording the message does not break
    // the test.
    const QString reason = ownserver::checkedBaseUrl(address).error().message();
    EXPECT_TRUE(urlMessage()->isVisible());
    EXPECT_EQ(urlMessage()->text(), reason);

    ASSERT_TRUE(saveAndWait());
    EXPECT_EQ(part<QLabel>(*view, "errorText")->text(), reason);
    EXPECT_EQ(w.stored().apiBaseUrl, QString());
    // The refusal comes before the key check: the validator was not asked about any key.
    EXPECT_EQ(w.rig.validator->groqChecked.size(), 0);

    // Made https, it is fine: the message goes and the save stores it.
    urlField()->setText(QStringLiteral("https://192.168.1.20:8080/v1/"));
    EXPECT_FALSE(urlMessage()->isVisible());
    ASSERT_TRUE(saveAndWait());
    EXPECT_EQ(w.stored().apiBaseUrl, QStringLiteral("https://192.168.1.20:8080/v1"));
    // Comparing the whole list also shows that there was one check in total, made at the address
    // without its trailing slash, just as it is stored.
    EXPECT_EQ(w.rig.validator->groqCheckedAt, QStringList{QStringLiteral("https://192.168.1.20:8080/v1")});
}

// Does without the fixture, whose SetUp builds the model before a test body could put values into
// the store.
TEST(CloudCards, StoredValuesAreShownWhenTheWindowOpens) {
    WindowRig w;
    w.rig.seedApiKey(QStringLiteral("gsk_good"));
    w.rig.store->setValue(QString::fromLatin1(settingskeys::apiBaseUrl),
                          QStringLiteral("http://localhost:8000/v1"));
    w.rig.store->setValue(QString::fromLatin1(settingskeys::vocabulary), QStringLiteral("Talvex, Zoë"));
    w.build();
    SettingsView view(*w.model);
    view.show();
    EXPECT_EQ(part<QLineEdit>(view, "apiBaseUrlField")->text(), QStringLiteral("http://localhost:8000/v1"));
    EXPECT_EQ(part<QPlainTextEdit>(view, "vocabularyEditor")->toPlainText(), QStringLiteral("Talvex, Zoë"));
    EXPECT_FALSE(part<QLabel>(view, "apiBaseUrlMessage")->isVisible());
}

} // namespace
