// The settings commit of the vocabulary and the own server: stored as they will be used, the key checked
// where it will be sent, and an address that cannot be used refused before anything is checked or stored.

#include "models/CloudOptions.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

class OwnServerCommitTest : public ::testing::Test {
protected:
    Rig rig;
    std::unique_ptr<AppModel> model;
    // Stays empty until the model calls back, so has_value() tells whether it did and the value
    // tells the outcome.
    std::optional<bool> completion;

    void SetUp() override { model = std::make_unique<AppModel>(rig.dependencies()); }

    static SettingsValues form(const QString& vocabulary, const QString& apiBaseUrl) {
        SettingsValues values;
        values.apiKey = QStringLiteral("gsk_good");
        // German differs from the default language, so a form stored in part would show in the
        // refusal test below.
        values.language = LanguageOption::german;
        values.vocabulary = vocabulary;
        values.apiBaseUrl = apiBaseUrl;
        return values;
    }
    void save(const SettingsValues& values) {
        model->validateAndSaveAPIKey(values, [this](bool ok) { completion = ok; });
    }
    UserSettings reloaded() {
        // Loads from the same store and credentials into a second object, so the checks see what
        // was stored and not the model's own copy.
        UserSettings fresh(rig.store, rig.credentials);
        fresh.load();
        return fresh;
    }
};

TEST_F(OwnServerCommitTest, TheKeyIsCheckedWhereItWillBeSentAndBothAreStoredAsUsed) {
    save(form(QStringLiteral("  Talvex, Zoë\n"), QStringLiteral(" http://127.1:8080/v1/ ")));
    ASSERT_TRUE(waitUntil([&] { return completion.has_value(); }));
    EXPECT_TRUE(*completion);
    EXPECT_EQ(rig.validator->groqCheckedAt, QStringList{QStringLiteral("http://127.0.0.1:8080/v1")});
    EXPECT_EQ(model->settings().vocabulary, QStringLiteral("Talvex, Zoë"));
    EXPECT_EQ(model->settings().apiBaseUrl, QStringLiteral("http://127.0.0.1:8080/v1"));
    const UserSettings stored = reloaded();
    EXPECT_EQ(stored.vocabulary, QStringLiteral("Talvex, Zoë"));
    EXPECT_EQ(stored.apiBaseUrl, QStringLiteral("http://127.0.0.1:8080/v1"));

    // Emptied again: the built-in hosts and no prompt.
    completion.reset();
    // Without the reset above, the wait below would end at once on the first save's result.
    save(form(QStringLiteral(" \n"), QStringLiteral(" ")));
    ASSERT_TRUE(waitUntil([&] { return completion.has_value(); }));
    // The validator's list still holds the address of the first save, hence last().
    EXPECT_EQ(rig.validator->groqCheckedAt.last(), QString());
    EXPECT_EQ(reloaded().vocabulary, QString());
    EXPECT_EQ(reloaded().apiBaseUrl, QString());
}

TEST_F(OwnServerCommitTest, ARefusedAddressIsSaidAndNothingIsCheckedOrStored) {
    const QString refused = QStringLiteral("http://192.168.1.20:8080/v1");
    save(form(QStringLiteral("Talvex"), refused));
    // A refusal calls nothing back, so there is no event to wait for; the pause lets a wrongly
    // started check show itself.
    settle(100);
    // The expected text is taken from the address check itself, so this test does not fix its
    // wording.
    EXPECT_EQ(model->errorMessage(), ownserver::checkedBaseUrl(refused).error().message());
    EXPECT_FALSE(model->isValidatingKey());
    EXPECT_TRUE(rig.validator->groqChecked.isEmpty());
    EXPECT_FALSE(completion.has_value()) << "the window would close";
    const UserSettings stored = reloaded();
    EXPECT_EQ(stored.apiBaseUrl, QString());
    EXPECT_EQ(stored.vocabulary, QString());
    EXPECT_EQ(stored.language, SettingsValues().language) << "part of the form was stored";
}

} // namespace
