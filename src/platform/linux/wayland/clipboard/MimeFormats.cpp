/*
 * Chooses which MIME types to ask another selection owner for, and which to offer for this
 * program's own items. Both directions use the same tables of text names: on reading, the many
 * names of plain text collapse into one entry kept as "text/plain", and on offering they fan out
 * again. Nothing here keeps state or moves bytes between programs; callers do the transfer with
 * the plan or map they get back.
 */
#include "platform/linux/wayland/clipboard/MimeFormats.h"

#include <array>

namespace talvex::wayland {

namespace {

const QString plainText = QStringLiteral("text/plain");

// The names of text, best first: an owner offering several means the same text by each.
constexpr std::array textNames{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

// Names of text no reader needs from us (other encodings): skipped when read, never offered.
constexpr std::array otherTextNames{"COMPOUND_TEXT", "C_STRING"};

} // namespace

bool isTextName(const QString& mimeType) {
    for (const char* name : textNames) {
        if (mimeType == QLatin1String(name)) {
            return true;
        }
    }
    for (const char* name : otherTextNames) {
        if (mimeType == QLatin1String(name)) {
            return true;
        }
    }
    return false;
}

QList<PlannedFormat> formatsToRead(const QStringList& offered) {
    QList<PlannedFormat> plan;
    for (const char* name : textNames) {
        const QString mimeType = QLatin1String(name);
        // The order of textNames decides, not the owner's: an offer of STRING, then UTF8_STRING,
        // plans UTF8_STRING alone, with latin1 false.
        if (offered.contains(mimeType)) {
            plan.append({mimeType, plainText, mimeType == QLatin1String("STRING")});
            break;
        }
    }
    QStringList seen;
    for (const QString& mimeType : offered) {
        if (isTextName(mimeType) || isPseudoClipboardFormat(mimeType) || seen.contains(mimeType)) {
            continue;
        }
        seen.append(mimeType);
        plan.append({mimeType, mimeType, false});
    }
    return plan;
}

QMap<QString, QByteArray> offersFor(const QList<ClipboardItem>& items) {
    QMap<QString, QByteArray> offers;
    for (const ClipboardItem& item : items) {
        for (auto it = item.begin(); it != item.end(); ++it) {
            const QString& format = it.key();
            if (isPseudoClipboardFormat(format) || (isTextName(format) && format != plainText)) {
                continue;
            }
            if (format == plainText) {
                // The first item with text wins, even if its text is empty.
                if (offers.contains(plainText)) {
                    continue;
                }
                for (const char* name : textNames) {
                    offers.insert(QLatin1String(name), it.value());
                }
                // Replaces the UTF-8 bytes the loop has just stored under this name, so it must
                // come after it: "é" is C3 A9 under the other names and E9 here.
                offers.insert(QStringLiteral("STRING"), QString::fromUtf8(it.value()).toLatin1());
                continue;
            }
            if (!offers.contains(format)) {
                offers.insert(format, it.value());
            }
        }
    }
    return offers;
}

} // namespace talvex::wayland
