// The RemoteDesktop portal's key poster against a stand-in portal (mock_remote_desktop.py) on the session's
// private bus: the keys it receives, the dialog's answers, the kept permission, sessions that end under the
// poster, and portals that are missing or silent.

#include "platform/linux/portal/PortalKeystrokePoster.h"
#include "integration/portal/MockPortal.h"
#include "models/HotKey.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>
#include <utility>
#include <vector>

namespace talvex {
namespace {

using testsupport::waitUntil;
using Status = PortalKeystrokePoster::Status;
using Key = std::pair<int, int>; // keysym, 1 pressed / 0 released

// Key codes as postKey() takes them. The portal receives keysyms instead, so 9 is expected to go
// out as 0x76.
constexpr std::uint32_t vKey = 9;
constexpr std::uint32_t insertKey = 114;
// X11 keysyms of the left modifiers, Insert and v. The letter is the lower-case one even when
// Shift is held, as the Ctrl+Shift+V case shows.
constexpr int controlL = 0xffe3;
constexpr int shiftL = 0xffe1;
constexpr int keyV = 0x76;
constexpr int insert = 0xff63;

class PortalKeystrokePosterTest : public MockPortalTest {
protected:
    // The poster goes first, since it still has modifiers to release and a session to close at the
    // portal.
    void TearDown() override {
        dropPoster();
        portal_.reset();
    }

    void startPortal(const QStringList& options = {}) {
        portal_ = std::make_unique<MockPortal>(options);
        ASSERT_TRUE(portal_->ready()) << "the stand-in portal did not start";
    }

    // A connection of the poster's own: the portal tells callers apart by connection.
    PortalKeystrokePoster& makePoster(PortalBounds bounds = {1000, 5000}, const QString& token = {}) {
        // Qt returns the existing connection for a name in use, so each poster needs a new name,
        // also within one test that makes several.
        static int connections = 0;
        busName_ = QStringLiteral("portal-keys-test-%1").arg(++connections);
        poster_ = std::make_unique<PortalKeystrokePoster>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, busName_), bounds);
        // Set before start(), which sends it along when choosing devices. An empty token means
        // that none is sent.
        poster_->setRestoreToken(token);
        // Hears of each change: a new token after a grant, and an empty string when the old one is
        // spent without a successor.
        poster_->setRestoreTokenHandler([this](const QString& kept) { tokens_.append(kept); });
        return *poster_;
    }

    // Ends a poster as leaving the program would. Clearing the name makes a second call harmless,
    // which matters because TearDown() calls this again after tests that dropped the poster
    // themselves.
    void dropPoster() {
        poster_.reset();
        if (!busName_.isEmpty()) {
            QDBusConnection::disconnectFromBus(busName_);
            busName_.clear();
        }
    }

    // Polls until the status matches and gives false after limitMs; a status that already holds
    // passes at once.
    bool waitForStatus(Status status, int limitMs = 5000) {
        return waitUntil([&] { return poster_->status() == status; }, limitMs);
    }

    // A poster the portal granted the keyboard.
    PortalKeystrokePoster& grantedPoster(const QStringList& portalOptions = {}) {
        // GoogleTest's ASSERT macros need a void function, and this one returns a reference. A
        // failure is therefore only recorded here and the caller runs on.
        startPortal(portalOptions);
        auto& poster = makePoster();
        poster.start();
        EXPECT_TRUE(waitForStatus(Status::Granted)) << poster.lastError().toStdString();
        return poster;
    }

    std::vector<Key> keysyms() {
        std::vector<Key> keys;
        const auto json = portal_->control(QStringLiteral("Keysyms")).toString().toUtf8();
        for (const auto& entry : QJsonDocument::fromJson(json).array()) {
            keys.emplace_back(entry.toArray().at(0).toInt(), entry.toArray().at(1).toInt());
        }
        return keys;
    }

    std::unique_ptr<MockPortal> portal_;
    std::unique_ptr<PortalKeystrokePoster> poster_;
    QString busName_;
    QStringList tokens_;
};

TEST_F(PortalKeystrokePosterTest, PostsEachPasteChordAsKeysymsModifiersAroundTheKey) {
    auto& poster = grantedPoster();
    ASSERT_TRUE(poster.hasPostAccess());
    const auto select = portal_->calls(QStringLiteral("SelectDevices"));
    ASSERT_EQ(select.size(), 1);
    // The types option is a bit mask in which 1 is the keyboard, so exactly 1 means that neither
    // pointer nor touch screen is requested.
    EXPECT_EQ(select[0].value(QLatin1String("options")).toObject().value(QLatin1String("types")).toInt(), 1)
        << "only the keyboard is asked for";
    EXPECT_EQ(portal_->calls(QStringLiteral("Registry.Register")).size(), 1);

    struct Case {
        const char* chord;
        std::uint32_t keyCode;
        std::uint64_t flags;
        std::vector<Key> expected;
    };
    // Modifiers go down as Control, Shift and come up in the reverse order, so that the key lies
    // inside both of them.
    const Case cases[] = {
        {"Ctrl+V", vKey, eventflags::control, {{controlL, 1}, {keyV, 1}, {keyV, 0}, {controlL, 0}}},
        {"Ctrl+Shift+V",
         vKey,
         eventflags::control | eventflags::shift,
         {{controlL, 1}, {shiftL, 1}, {keyV, 1}, {keyV, 0}, {shiftL, 0}, {controlL, 0}}},
        {"Shift+Insert", insertKey, eventflags::shift, {{shiftL, 1}, {insert, 1}, {insert, 0}, {shiftL, 0}}},
    };
    // Where the current case starts in the growing list: 0, then 4 after Ctrl+V, 10 after
    // Ctrl+Shift+V and 14 after Shift+Insert.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chord);
        // The key-down call sends the modifiers and then the key; the key-up call sends the key
        // and then the modifiers. A caller makes two calls per chord and never posts a modifier
        // itself.
        ASSERT_TRUE(poster.postKey(c.keyCode, c.flags, true));
        ASSERT_TRUE(poster.postKey(c.keyCode, c.flags, false));
        const std::vector<Key> all = keysyms();
        ASSERT_EQ(all.size(), seen + c.expected.size());
        EXPECT_EQ(std::vector<Key>(all.begin() + std::ptrdiff_t(seen), all.end()), c.expected);
        seen = all.size();
    }
    // fn has no key symbol: refused with nothing sent.
    EXPECT_FALSE(poster.postKey(keycodes::fn, 0, true));
    EXPECT_EQ(keysyms().size(), seen);
}

TEST_F(PortalKeystrokePosterTest, TypesTextAsKeySymbolsAndRefusesUntypableTextWhole) {
    auto& poster = grantedPoster();
    // The carriage return and line feed make one line break, typed as Shift with Return (0xff0d).
    // The last character is a surrogate pair in the QString but must go out as a single key
    // symbol.
    ASSERT_TRUE(poster.typeText(QStringLiteral("Hé€\r\n\U0001F600")));
    // Latin-1 characters are their own keysyms (0x48, 0xe9) and the euro sign has 0x20ac. Others
    // are 0x1000000 plus the code point, so U+1F600 becomes 0x101f600.
    const std::vector<Key> expected{{0x48, 1},   {0x48, 0},   {0xe9, 1},      {0xe9, 0},
                                    {0x20ac, 1}, {0x20ac, 0}, {shiftL, 1},    {0xff0d, 1},
                                    {0xff0d, 0}, {shiftL, 0}, {0x101f600, 1}, {0x101f600, 0}};
    EXPECT_EQ(keysyms(), expected);

    // The escape is the bell character, U+0007, followed by the letters c and d. The a and b
    // before it could be typed, so sending none of them means that the whole text is checked
    // first.
    const auto refused = poster.typeText(QStringLiteral("ab\acd"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().contains(QStringLiteral("U+0007")))
        << refused.error().message().toStdString();
    EXPECT_EQ(keysyms().size(), expected.size()) << "nothing of a refused text is typed";
}

// Each way the dialog can end without the keyboard: not granted, said in words, and asking again shows the
// dialog again.
TEST_F(PortalKeystrokePosterTest, DialogEndingWithoutTheKeyboardIsNotGrantedUntilAskedAgain) {
    struct Case {
        const char* answer;
        const char* message;
    };
    // In the last case the user does allow a session, but without the keyboard. The poster cannot
    // post through it, so this has to count as a failure too.
    const Case cases[] = {
        {"cancel", "the desktop's remote control dialog was cancelled"},
        {"other", "ended its remote control dialog without allowing them"},
        {"pointer-only", "allowed remote control without the keyboard"},
    };
    startPortal();
    auto& poster = makePoster();
    int starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        portal_->control(QStringLiteral("SetStartAnswer"), {QString::fromLatin1(c.answer)});
        poster.requestPostAccess();
        ASSERT_TRUE(waitForStatus(Status::Failed));
        // The status is already Failed from the previous round, so this count is what shows that a
        // new dialog came: 1, 2 and 3 calls over the three rounds.
        EXPECT_EQ(portal_->calls(QStringLiteral("Start")).size(), ++starts) << "the dialog is shown again";
        EXPECT_TRUE(poster.lastError().contains(QString::fromLatin1(c.message)))
            << poster.lastError().toStdString();
        EXPECT_FALSE(poster.hasPostAccess());
        const auto posted = poster.postKey(vKey, eventflags::control, true);
        ASSERT_FALSE(posted);
        // A refused post gives the reason why access is missing, so its caller need not ask for
        // lastError() separately.
        EXPECT_EQ(posted.error().message(), poster.lastError());
        EXPECT_TRUE(portal_->control(QStringLiteral("Sessions")).toStringList().isEmpty())
            << "the refused session is closed";
    }
    // The posts tried in each round were refused inside the poster, and no key event reached the
    // portal.
    EXPECT_TRUE(keysyms().empty());

    portal_->control(QStringLiteral("SetStartAnswer"), {QStringLiteral("accept")});
    poster.requestPostAccess();
    ASSERT_TRUE(waitForStatus(Status::Granted));
    // A grant clears the message of the earlier refusals.
    EXPECT_TRUE(poster.lastError().isEmpty());
    EXPECT_TRUE(poster.postKey(vKey, eventflags::control, true));
}

TEST_F(PortalKeystrokePosterTest, KeptPermissionIsHandedBackAndRenewedOnTheNextStart) {
    grantedPoster();
    auto select = portal_->calls(QStringLiteral("SelectDevices"));
    ASSERT_EQ(select.size(), 1);
    auto options = select[0].value(QLatin1String("options")).toObject();
    // In the portal's interface, mode 2 asks to keep the permission until it is revoked. With no
    // token yet, the option must be left out and not sent empty.
    EXPECT_EQ(options.value(QLatin1String("persist_mode")).toInt(), 2);
    EXPECT_FALSE(options.contains(QLatin1String("restore_token")));
    // The token comes with the grant; the handler gets it for storing and the poster keeps it as
    // well.
    EXPECT_EQ(tokens_, QStringList{QStringLiteral("restore-1")});
    EXPECT_EQ(poster_->restoreToken(), QStringLiteral("restore-1"));

    // The next start of the program, with the kept token: no dialog, whatever the user would answer.
    dropPoster();
    // Were a dialog shown now, it would be cancelled and the poster would fail, so reaching
    // Granted proves that the token replaced the dialog.
    portal_->control(QStringLiteral("SetStartAnswer"), {QStringLiteral("cancel")});
    auto& poster = makePoster({1000, 5000}, tokens_.last());
    poster.start();
    ASSERT_TRUE(waitForStatus(Status::Granted)) << poster.lastError().toStdString();
    select = portal_->calls(QStringLiteral("SelectDevices"));
    ASSERT_EQ(select.size(), 2);
    options = select[1].value(QLatin1String("options")).toObject();
    EXPECT_EQ(options.value(QLatin1String("restore_token")).toString(), QStringLiteral("restore-1"));
    EXPECT_EQ(options.value(QLatin1String("persist_mode")).toInt(), 2);
    EXPECT_TRUE(portal_->calls(QStringLiteral("Start")).last().value(QLatin1String("restored")).toBool());
    EXPECT_EQ(tokens_, (QStringList{QStringLiteral("restore-1"), QStringLiteral("restore-2")}))
        << "a token is good once: the new one is kept";
}

TEST_F(PortalKeystrokePosterTest, SpentTokenWithoutSuccessorIsForgotten) {
    startPortal();
    portal_->control(QStringLiteral("SetStartAnswer"), {QStringLiteral("cancel")});
    auto& poster = makePoster({1000, 5000}, QStringLiteral("revoked-long-ago"));
    poster.start();
    ASSERT_TRUE(waitForStatus(Status::Failed));
    EXPECT_EQ(portal_->calls(QStringLiteral("SelectDevices"))[0]
                  .value(QLatin1String("options"))
                  .toObject()
                  .value(QLatin1String("restore_token"))
                  .toString(),
              QStringLiteral("revoked-long-ago"));
    // One call with an empty string, not an empty list: the owner is told to forget its stored
    // token, which would otherwise be sent again at each start.
    EXPECT_EQ(tokens_, QStringList{QString()});
    EXPECT_TRUE(poster.restoreToken().isEmpty());
}

// Version 1 refuses the persistence options ("Remote desktop sessions cannot persist"), as the stand-in
// does: the dialog then comes at every start.
TEST_F(PortalKeystrokePosterTest, VersionOnePortalIsAskedWithoutPersistence) {
    startPortal({QStringLiteral("--version"), QStringLiteral("1")});
    // A token is supplied on purpose, to show that the poster holds it back once it has read the
    // portal's version.
    auto& poster = makePoster({1000, 5000}, QStringLiteral("restore-from-a-newer-desktop"));
    poster.start();
    ASSERT_TRUE(waitForStatus(Status::Granted)) << poster.lastError().toStdString();
    EXPECT_EQ(poster.portalVersion(), 1u);
    const auto options =
        portal_->calls(QStringLiteral("SelectDevices"))[0].value(QLatin1String("options")).toObject();
    EXPECT_FALSE(options.contains(QLatin1String("persist_mode")));
    EXPECT_FALSE(options.contains(QLatin1String("restore_token")));
    // The handler was not called at all: there is no new token, and the unused one is not reported
    // as spent.
    EXPECT_TRUE(tokens_.isEmpty());
}

TEST_F(PortalKeystrokePosterTest, SessionClosedByTheDesktopIsNotGrantedAndIsSetUpAgainWhenAsked) {
    auto& poster = grantedPoster();
    ASSERT_TRUE(poster.postKey(vKey, eventflags::control, true)); // the chord held when the session ends
    portal_->control(QStringLiteral("CloseSession"));
    ASSERT_TRUE(waitForStatus(Status::Failed));
    EXPECT_FALSE(poster.hasPostAccess());
    EXPECT_TRUE(
        poster.lastError().contains(QStringLiteral("The desktop ended this program's remote control")))
        << poster.lastError().toStdString();
    // The release of a chord begun in the old session is refused as well, as there is no session
    // left to carry it.
    EXPECT_FALSE(poster.postKey(vKey, eventflags::control, false));

    poster.requestPostAccess();
    ASSERT_TRUE(waitForStatus(Status::Granted));
    EXPECT_EQ(portal_->calls(QStringLiteral("CreateSession")).size(), 2);
    // The log still holds the Control and v presses of the closed session, so the new session's
    // events start at this offset.
    const std::size_t before = keysyms().size();
    ASSERT_TRUE(poster.postKey(vKey, eventflags::control, true));
    const std::vector<Key> after = keysyms();
    // Two events, Control and v. Had the poster still taken Control as held from the old session,
    // it would have sent only the v.
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before], (Key{controlL, 1})) << "the new session holds no Control of the old one";
}

TEST_F(PortalKeystrokePosterTest, PortalStoppingIsNotGranted) {
    auto& poster = grantedPoster();
    portal_->stop();
    // No key is posted in between: the poster has to notice by itself that the portal is gone, and
    // hasPostAccess() must follow the status.
    ASSERT_TRUE(waitForStatus(Status::Failed));
    EXPECT_TRUE(poster.lastError().contains(QStringLiteral("The desktop portal stopped")))
        << poster.lastError().toStdString();
    EXPECT_FALSE(poster.hasPostAccess());
}

TEST_F(PortalKeystrokePosterTest, ClosingThePosterLetsGoOfHeldModifiersAndClosesTheSession) {
    grantedPoster();
    // Only the key-down half, so three events are out: Control, Shift and v, with both modifiers
    // still held.
    ASSERT_TRUE(poster_->postKey(vKey, eventflags::control | eventflags::shift, true));
    dropPoster();
    // The poster does not outlive its last calls, so the log is polled until the close has arrived
    // and the releases can be read.
    ASSERT_TRUE(waitUntil([&] { return !portal_->calls(QStringLiteral("Session.Close")).isEmpty(); }));
    const std::vector<Key> keys = keysyms();
    // The three presses plus one release for each modifier, Shift before Control. A modifier left
    // down would change whatever the user types next.
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(std::vector<Key>(keys.begin() + 3, keys.end()), (std::vector<Key>{{shiftL, 0}, {controlL, 0}}));
}

// A portal that cannot serve: a clear message, not granted, and every wait within its bound.
TEST_F(PortalKeystrokePosterTest, MissingOrSilentPortalFailsWithinItsBound) {
    struct Case {
        const char* name;
        QStringList portalOptions; // none: no portal at all
        bool startPortal;
        QString startAnswer;
        const char* message;
    };
    // The first three fail before any dialog, by a missing or silent portal; in the last the
    // portal replies to its calls and only the user's answer is missing.
    const Case cases[] = {
        {"no portal", {}, false, {}, "No desktop portal is running"},
        {"no RemoteDesktop",
         {QStringLiteral("--without-remote-desktop")},
         true,
         {},
         "does not offer remote control"},
        {"silent portal", {QStringLiteral("--silent")}, true, {}, "did not answer within 0.3 s"},
        {"dialog never answered", {}, true, QStringLiteral("silent"), "did not answer within 0.6 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.startPortal) {
            startPortal(c.portalOptions);
            if (!c.startAnswer.isEmpty()) {
                portal_->control(QStringLiteral("SetStartAnswer"), {c.startAnswer});
            }
        }
        // 300 ms for a reply and 600 ms for the dialog, which the messages give as "0.3 s" and
        // "0.6 s". Two different values show which of the bounds ended the wait.
        auto& poster = makePoster({300, 600});
        poster.start();
        EXPECT_NE(poster.status(), Status::Granted);
        // The limit is well above both bounds, so a poster that fails in time passes even on a
        // slow machine.
        ASSERT_TRUE(waitForStatus(Status::Failed, 3000));
        EXPECT_TRUE(poster.lastError().contains(QString::fromLatin1(c.message)))
            << poster.lastError().toStdString();
        EXPECT_FALSE(poster.hasPostAccess());
        EXPECT_FALSE(poster.postKey(vKey, eventflags::control, true));
        EXPECT_FALSE(poster.typeText(QStringLiteral("a")));
        // Without any portal the message also names desktops that have one, so that the user knows
        // what would help.
        if (!c.startPortal) {
            EXPECT_TRUE(poster.lastError().contains(QStringLiteral("GNOME and KDE Plasma")));
        }
        if (!c.startAnswer.isEmpty()) {
            EXPECT_TRUE(waitUntil([&] { return !portal_->calls(QStringLiteral("Request.Close")).isEmpty(); }))
                << "the unanswered dialog is dismissed";
        }
        // Poster before portal, as in TearDown(). The next makePoster() overwrites busName_, so
        // without this call the old connection would stay open.
        dropPoster();
        portal_.reset();
    }
}

} // namespace
} // namespace talvex
