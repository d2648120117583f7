/*
 * Turns virtual key codes and text into the X key symbols the portal posts. A key code takes its
 * symbol through the key name in the shortcut portal's table, while text is walked character by
 * character into strokes. Text is converted whole or not at all: the first character without a
 * symbol discards the strokes gathered so far and returns an error. Nothing is kept between calls.
 */
#include "platform/linux/portal/PortalKeysyms.h"

#include "models/HotKey.h"
#include "platform/linux/portal/PortalTriggers.h"

#include <QList>

#include <xkbcommon/xkbcommon.h>

namespace talvex::portalkeys {

// The header writes flags and symbols as plain numbers, so the build stops here if a value or the
// table's order drifts from the named constants.
static_assert(modifierKeys[0].flag == eventflags::control && modifierKeys[1].flag == eventflags::shift &&
              modifierKeys[2].flag == eventflags::option && modifierKeys[3].flag == eventflags::command);
static_assert(shiftKeysym == XKB_KEY_Shift_L && modifierKeys[0].keysym == XKB_KEY_Control_L &&
              modifierKeys[2].keysym == XKB_KEY_Alt_L && modifierKeys[3].keysym == XKB_KEY_Super_L);

// The shortcut portal's table already names each key by its xkbcommon symbol.
std::optional<std::uint32_t> keysymForKeyCode(std::uint32_t keyCode) {
    const std::optional<QString> name = portaltriggers::keyName(keyCode);
    if (!name) {
        return std::nullopt;
    }
    const xkb_keysym_t keysym = xkb_keysym_from_name(name->toLatin1().constData(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) {
        return std::nullopt;
    }
    return keysym;
}

Result<std::vector<Stroke>> strokesFor(const QString& text) {
    if (text.size() > maxTypedCharacters) {
        return Error::platform(
            QStringLiteral("The text is too long to type as keystrokes (%1 characters; at most %2).")
                .arg(text.size())
                .arg(maxTypedCharacters));
    }
    std::vector<Stroke> strokes;
    // One entry per code point, so an emoji stored as two UTF-16 units gives one stroke, though it
    // counts as two towards the limit above.
    const QList<uint> characters = text.toUcs4();
    strokes.reserve(std::size_t(characters.size()));
    for (qsizetype i = 0; i < characters.size(); ++i) {
        char32_t character = characters[i];
        if (character == U'\r') {
            // In "a\r\nb" the CR is skipped and the LF after it makes the single line break; a CR
            // followed by anything else, or ending the text, becomes the LF itself.
            if (i + 1 < characters.size() && characters[i + 1] == U'\n') {
                continue;
            }
            character = U'\n';
        }
        if (character == U'\n') {
            strokes.push_back({XKB_KEY_Return, true});
            continue;
        }
        if (character == U'\t') {
            strokes.push_back({XKB_KEY_Tab, false});
            continue;
        }
        // xkbcommon gives control characters the keys that type them (BackSpace, Escape...), which
        // would edit rather than type.
        const xkb_keysym_t keysym = (character < 0x20 || (character >= 0x7f && character < 0xa0))
                                        ? XKB_KEY_NoSymbol
                                        : xkb_utf32_to_keysym(character);
        if (keysym == XKB_KEY_NoSymbol) {
            // Padded to four digits: the bell character, 7, is reported as U+0007.
            const QString code =
                QString::number(uint(character), 16).toUpper().rightJustified(4, QLatin1Char('0'));
            return Error::platform(
                QStringLiteral("The text holds a character no key can type (U+%1).").arg(code));
        }
        strokes.push_back({keysym, false});
    }
    return strokes;
}

} // namespace talvex::portalkeys
