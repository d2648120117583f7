/*
 * Gathers facts about the system, the session and the services the program uses, and prints them
 * as one report on standard output. run() fills a Facts object step by step, mostly through
 * helpers that each look into one area, and hands it to compose(), which supplies the text and the
 * exit code. Several checks that have no bus or display to ask are entered as unchecked with a
 * reason, which keeps them apart from a negative answer. The settings store and the session offers
 * are read early because later steps need them.
 */
#include "main/Diagnosis.h"

#include "BuildConfig.h"
#include "app/DiagnosisReport.h"
#include "main/SessionProbe.h"
#include "models/CloudOptions.h"
#include "models/UserSettings.h"
#include "platform/linux/audio/SoundServerFacts.h"
#include "platform/linux/desktop/TrayHostProbe.h"
#include "platform/linux/keyring/SecretServiceInspection.h"
#include "platform/linux/wayland/connection/WaylandGlobals.h"
#include "services/cloud/HostReach.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace talvex::diagnosis {

namespace {

using namespace std::chrono_literals;

// Limit in milliseconds for one portal version query. The queries run one after another, so five
// interfaces that do not answer can take five seconds.
constexpr int busTimeoutMs = 1000;

QString distribution() {
    QFile file(QStringLiteral("/etc/os-release"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1String("PRETTY_NAME="))) {
            QString value = line.mid(int(qstrlen("PRETTY_NAME=")));
            // Quotes are removed only as a pair. Without the size check a value of a single quote
            // character would match as both its start and its end.
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
                value = value.mid(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as GCC.
QString build() {
#if defined(__clang__)
    const QString compiler = QStringLiteral("clang %1.%2").arg(__clang_major__).arg(__clang_minor__);
#elif defined(__GNUC__)
    const QString compiler = QStringLiteral("GCC %1.%2").arg(__GNUC__).arg(__GNUC_MINOR__);
#else
    const QString compiler = QStringLiteral("unknown compiler");
#endif
#ifdef NDEBUG
    return compiler + QStringLiteral(", optimised");
#else
    return compiler + QStringLiteral(", with assertions");
#endif
}

// A service counts as there when it is running or when the bus can start it on demand.
bool serviceThere(const QString& name) {
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && (bus->isServiceRegistered(name) || bus->activatableServiceNames().value().contains(name));
}

std::optional<uint> portalVersion(const QString& interfaceName) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(sessionprobe::portalService), QString::fromLatin1(sessionprobe::portalPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interfaceName << QStringLiteral("version");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, busTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    // Get wraps the property in a variant, so the number is unpacked twice: out of the reply's
    // argument, then out of the QDBusVariant.
    return qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toUInt();
}

Checked<std::vector<std::pair<QString, uint>>> portalInterfaces(bool sessionBus,
                                                                const SessionOffers& offers) {
    if (!sessionBus) {
        return Checked<std::vector<std::pair<QString, uint>>>::unchecked(QStringLiteral("no session bus"));
    }
    // An unreachable portal is a completed check with an empty list, unlike a missing bus, where
    // nothing could be asked.
    if (!offers.portalReachable || !offers.portalInterfaces) {
        return {std::vector<std::pair<QString, uint>>{}, {}};
    }
    std::vector<std::pair<QString, uint>> interfaces;
    for (const QString& name : *offers.portalInterfaces) {
        // An interface whose version cannot be read stays in the list with version 0.
        interfaces.emplace_back(name, portalVersion(name).value_or(0));
    }
    return {interfaces, {}};
}

// An unlocked item wins: with one unlocked and one locked match the key counts as stored. A failed
// search gives unknown, never absent.
KeyState keyState(const QString& account) {
    const auto presence = secretservice::findItems(QString::fromLatin1(credentialServiceName), account);
    if (!presence) {
        return KeyState::unknown;
    }
    if (presence->unlocked) {
        return KeyState::stored;
    }
    return presence->locked ? KeyState::lockedAway : KeyState::absent;
}

Keyring inspectKeyring(bool sessionBus, const QSettings* store) {
    Keyring keyring;
    // Set before the early return, so it holds even when no keyring can be reached. Both settings
    // must be on, and without a store the key is not needed.
    keyring.geminiNeeded = store && store->value(QLatin1String(settingskeys::useGemini)).toBool() &&
                           store->value(QLatin1String(settingskeys::postProcessingEnabled)).toBool();
    if (!sessionBus || !secretservice::reachable()) {
        return keyring;
    }
    keyring.reachable = true;
    keyring.locked = secretservice::defaultCollectionLocked();
    keyring.groqKey = keyState(QString::fromLatin1(settingskeys::groqApiKey));
    keyring.geminiKey = keyState(QString::fromLatin1(settingskeys::geminiApiKey));
    return keyring;
}

SoundServer inspectSoundServer(const QSettings* store) {
    SoundServer sound;
    const auto facts = SoundServerFacts::query(2000ms);
    if (!facts) {
        sound.failure = facts.error().message();
        return sound;
    }
    sound.reachable = true;
    sound.server = facts.value().server;
    sound.defaultSource = facts.value().defaultSource;
    if (store) {
        sound.chosenSource = store->value(QLatin1String(settingskeys::microphone)).toString().trimmed();
    }
    // With nothing chosen there is nothing that could be missing, so an empty name counts as
    // present.
    sound.chosenPresent = sound.chosenSource.isEmpty() || facts.value().sources.contains(sound.chosenSource);
    return sound;
}

ApiHost inspectApiHost(const QSettings* store) {
    ApiHost host;
    host.url = QString::fromLatin1(buildconfig::groqApiBase);
    if (store) {
        const QString own = store->value(QLatin1String(settingskeys::apiBaseUrl)).toString().trimmed();
        if (!own.isEmpty()) {
            // The user's own address replaces the built-in one only in its checked form; a blank
            // or rejected one leaves the default, and that is the host probed below.
            if (const auto checked = ownserver::checkedBaseUrl(own)) {
                host.url = checked.value();
            }
        }
    }
    const HostReach reach = HostReach::probe(host.url, 5000ms);
    // The cast goes through the number, so both enumerations must give the same outcome the same
    // value; a change to one has to be made in the other.
    host.reached = ApiHost::Reached(int(reach.reached));
    host.failure = reach.failure;
    return host;
}

// libpulse makes ~/.config/pulse/cookie when a client connects without one. The sound server accepts this
// process by its user id anyway (PulseAudio as the same user, PipeWire's Pulse service), so where there is
// no cookie yet libpulse gets one of its own in a temporary folder that goes with the process. Set before
// any thread runs.
std::unique_ptr<QTemporaryDir> keepTheSoundLibraryFromWriting() {
    // A cookie path that is already set in the environment is left as it is.
    if (!qEnvironmentVariableIsEmpty("PULSE_COOKIE")) {
        return nullptr;
    }
    const QByteArray home = qgetenv("HOME");
    // With HOME as /home/x and no XDG_CONFIG_HOME, the places looked at are
    // /home/x/.config/pulse/cookie and /home/x/.pulse-cookie.
    const QByteArray configHome =
        qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME") ? home + "/.config" : qgetenv("XDG_CONFIG_HOME");
    if (QFile::exists(QFile::decodeName(configHome + "/pulse/cookie")) ||
        QFile::exists(QFile::decodeName(home + "/.pulse-cookie"))) {
        return nullptr;
    }
    auto folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid()) {
        return nullptr;
    }
    qputenv("PULSE_COOKIE", QFile::encodeName(folder->filePath(QStringLiteral("cookie"))));
    // The folder is deleted together with this object, so the caller must hold it for as long as
    // the sound library may use the cookie.
    return folder;
}

} // namespace

int run(int argc, char* argv[]) {
    // Declared first in run() so that it is destroyed last, after the application object and the
    // sound query.
    const std::unique_ptr<QTemporaryDir> cookieFolder = keepTheSoundLibraryFromWriting();
    // Not a QGuiApplication: nothing here may need a display.
    QCoreApplication application(argc, argv);
    Facts facts;
    facts.version = QString::fromLatin1(buildconfig::version);
    facts.qtVersion = QString::fromLatin1(qVersion());
    facts.build = build();
    facts.distribution = distribution();
    facts.session = SessionFacts::fromEnvironment();
    facts.currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    // Flatpak puts this file at the root of its sandboxes.
    facts.sandboxed = QFile::exists(QStringLiteral("/.flatpak-info"));
    facts.sessionBus = QDBusConnection::sessionBus().isConnected();

    // Read only: the file is opened where it exists and never written.
    facts.settings.path = UserSettings::standardStorePath();
    const QFileInfo settingsFile(facts.settings.path);
    facts.settings.exists = settingsFile.exists();
    // Stays null when there is no settings file; the helpers that take it test for that.
    std::unique_ptr<QSettings> store;
    if (facts.settings.exists) {
        struct stat status {};
        if (::stat(QFile::encodeName(facts.settings.path).constData(), &status) == 0) {
            // Drops the file type and keeps the permission bits: 0100600 becomes 0600. When stat
            // fails, the mode keeps its initial value.
            facts.settings.mode = int(status.st_mode & 07777);
        }
        store = std::make_unique<QSettings>(facts.settings.path, QSettings::IniFormat);
    }

    // Without a settings file the defaults apply, but the requested Qt platform comes from the
    // environment and still has to be filled in.
    const BackendSettings settings = store ? sessionprobe::readSettings(*store) : [] {
        BackendSettings defaults;
        defaults.requestedQtPlatform = qEnvironmentVariable("QT_QPA_PLATFORM");
        return defaults;
    }();
    const SessionOffers offers = sessionprobe::probe(facts.session, settings, {true, true});
    facts.choices = backends::chooseAll(facts.session, settings, offers);

    const QString noWayland = QStringLiteral("WAYLAND_DISPLAY is unset");
    const QString noX11 = QStringLiteral("DISPLAY is unset");
    facts.waylandReachable = facts.session.waylandDisplay.isEmpty()
                                 ? Checked<bool>::unchecked(noWayland)
                                 : Checked<bool>{wayland::advertisedGlobals({}, 1000).has_value(), {}};
    // One query serves two facts: no value means the display could not be opened, while false
    // means it was opened and has no tray. So false here makes x11Reachable true and xembedTray
    // false.
    const std::optional<bool> tray = trayhost::xembedTrayPresentOn({});
    facts.x11Reachable = facts.session.x11Display.isEmpty() ? Checked<bool>::unchecked(noX11)
                                                            : Checked<bool>{tray.has_value(), {}};
    facts.xembedTray = tray
                           ? Checked<bool>{*tray, {}}
                           : Checked<bool>::unchecked(facts.session.x11Display.isEmpty()
                                                          ? noX11
                                                          : QStringLiteral("the X display cannot be opened"));
    const QString noBus = QStringLiteral("no session bus");
    facts.statusNotifierHost = facts.sessionBus ? Checked<bool>{trayhost::statusNotifierWatcherPresent(), {}}
                                                : Checked<bool>::unchecked(noBus);
    facts.accessibilityBus = facts.sessionBus
                                 ? Checked<bool>{serviceThere(QStringLiteral("org.a11y.Bus")), {}}
                                 : Checked<bool>::unchecked(noBus);
    facts.portalInterfaces = portalInterfaces(facts.sessionBus, offers);
    facts.keyring = inspectKeyring(facts.sessionBus, store.get());
    facts.sound = inspectSoundServer(store.get());
    facts.apiHost = inspectApiHost(store.get());

    const Report report = compose(facts);
    const QByteArray text = report.text.toLocal8Bit();
    // The length is that of the converted bytes, which can differ from the number of characters:
    // in UTF-8 an "é" takes two.
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    return report.exitCode;
}

} // namespace talvex::diagnosis
