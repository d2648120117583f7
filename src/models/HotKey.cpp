/*
 * Stores a shortcut as JSON, reads it back, and turns it into text for display. Reading is all or
 * nothing: the helpers yield no value for a field they cannot accept, and one such field rejects
 * the whole shortcut. Display text joins modifier names in a fixed order with a key name looked up
 * by position. Event flags and stored modifiers use different bits, so a conversion bridges them.
 */
#include "models/HotKey.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <cmath>

namespace talvex {

namespace {

// Integral JSON number within the unsigned 32-bit range. Qt keeps numbers as doubles, which hold every
// such integer exactly.
std::optional<std::uint32_t> readUInt32(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // The range test must precede the cast, because converting an out-of-range double to an
    // unsigned integer is undefined. 4294967295 passes; 4294967296, -1 and 1.5 do not.
    if (!std::isfinite(number) || number < 0 || number > 4294967295.0 || std::floor(number) != number) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

std::optional<bool> readOptionalBool(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    // Absent or null counts as false, even for isFnKey, whose member default is true. A value of
    // another type, such as 1 or "true", is an error instead.
    if (value.isUndefined() || value.isNull()) {
        return false;
    }
    if (!value.isBool()) {
        return std::nullopt;
    }
    return value.toBool();
}

} // namespace

QByteArray HotKey::toJson() const {
    // QJsonValue has no unsigned constructor, so the cast avoids an ambiguous call; qint64 holds
    // every 32-bit value.
    QJsonObject object{{QStringLiteral("keyCode"), static_cast<qint64>(keyCode)},
                       {QStringLiteral("modifiers"), static_cast<qint64>(modifiers)},
                       {QStringLiteral("isFnKey"), isFnKey},
                       {QStringLiteral("isModifierOnly"), isModifierOnly}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<HotKey> HotKey::fromJson(const QByteArray& json) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const auto keyCode = readUInt32(object.value(QLatin1String("keyCode")));
    const auto modifiers = readUInt32(object.value(QLatin1String("modifiers")));
    const auto isFnKey = readOptionalBool(object, "isFnKey");
    const auto isModifierOnly = readOptionalBool(object, "isModifierOnly");
    if (!keyCode || !modifiers || !isFnKey || !isModifierOnly) {
        return std::nullopt;
    }
    return HotKey{*keyCode, *modifiers, *isFnKey, *isModifierOnly};
}

QString HotKey::keyCapNames() const {
    if (isFnKey) {
        return QStringLiteral("fn");
    }
    QStringList names;
    if (modifiers & carbon::control) {
        names.append(QStringLiteral("Ctrl"));
    }
    if (modifiers & carbon::option) {
        names.append(QStringLiteral("Alt"));
    }
    if (modifiers & carbon::shift) {
        names.append(QStringLiteral("Shift"));
    }
    if (modifiers & carbon::command) {
        names.append(QStringLiteral("Super"));
    }
    // A modifier-only shortcut may carry key code 0, which is also the A key. Without this test,
    // controlSuper() would read "Ctrl+Super+A".
    if (!isModifierOnly) {
        // The table has no character for these two: they would show as "Key49" and "Key53".
        names.append(keyCode == keycodes::space    ? QStringLiteral("Space")
                     : keyCode == keycodes::escape ? QStringLiteral("Escape")
                                                   : KeyCodeMap::displayName(keyCode));
    }
    return names.join(QLatin1Char('+'));
}

namespace KeyCodeMap {

QString displayName(std::uint32_t keyCode) {
    // Characters of the keys on a US layout, indexed by virtual key code; 0 marks a key without one.
    static constexpr char16_t names[] = {u'A', u'S', u'D', u'F', u'H', u'G', u'Z',  u'X', u'C', u'V',  0,
                                         u'B', u'Q', u'W', u'E', u'R', u'Y', u'T',  u'1', u'2', u'3',  u'4',
                                         u'6', u'5', u'=', u'9', u'7', u'-', u'8',  u'0', u']', u'O',  u'U',
                                         u'[', u'I', u'P', 0,    u'L', u'J', u'\'', u'K', u';', u'\\', u',',
                                         u'/', u'N', u'M', u'.', 0,    0,    u'`'};
    // The bounds test comes first, so codes from 51 up never index the table. Code 36 is inside
    // but holds 0, giving "Key36".
    if (keyCode < std::size(names) && names[keyCode] != 0) {
        return QString(QChar(names[keyCode]));
    }
    return QStringLiteral("Key") + QString::number(keyCode);
}

// Flags outside these four are dropped, so Caps Lock does not change the result: 0x150000 (Caps
// Lock, control, command) becomes 0x1100.
std::uint32_t carbonModifiers(std::uint64_t eventFlags) {
    std::uint32_t mask = 0;
    if (eventFlags & eventflags::command) {
        mask |= carbon::command;
    }
    if (eventFlags & eventflags::shift) {
        mask |= carbon::shift;
    }
    if (eventFlags & eventflags::option) {
        mask |= carbon::option;
    }
    if (eventFlags & eventflags::control) {
        mask |= carbon::control;
    }
    return mask;
}

} // namespace KeyCodeMap

} // namespace talvex
