/*
 * Checks the two directions of clipboard format mapping with plain lists and maps, no compositor
 * involved. formatsToRead turns the type names a program offers into a plan of what to request and
 * how to label it; offersFor merges clipboard items into one map from offered name to bytes. Both
 * treat the various names for plain text as one format, so the tests pin which name wins and which
 * are dropped.
 */
#include "platform/linux/wayland/clipboard/MimeFormats.h"

#include <gtest/gtest.h>

namespace talvex::wayland {
namespace {

QStringList mimeTypesOf(const QList<PlannedFormat>& plan) {
    QStringList types;
    for (const PlannedFormat& format : plan) {
        types.append(format.mimeType + QStringLiteral(" -> ") + format.format);
    }
    return types;
}

TEST(MimeFormatsTest, TextIsReadOnceByItsBestNameAndOtherFormatsInTheOrderOffered) {
    struct Case {
        const char* label;
        QStringList offered;
        QStringList plan;
    };
    // In the rich text case UTF8_STRING beats STRING and the bare text/plain, and text is planned
    // first although text/html was offered before it.
    const Case cases[] = {
        {"wl-copy's text",
         {"text/plain", "text/plain;charset=utf-8", "TEXT", "STRING", "UTF8_STRING"},
         {"text/plain;charset=utf-8 -> text/plain"}},
        {"an XWayland program's rich text",
         {"TARGETS", "TIMESTAMP", "SAVE_TARGETS", "text/html", "UTF8_STRING", "COMPOUND_TEXT", "STRING",
          "text/plain"},
         {"UTF8_STRING -> text/plain", "text/html -> text/html"}},
        {"Latin-1 only", {"STRING"}, {"STRING -> text/plain"}},
        {"an image with Qt's private marker",
         {"application/x-qt-image", "image/png", "image/bmp"},
         {"image/png -> image/png", "image/bmp -> image/bmp"}},
        {"a type listed twice", {"text/uri-list", "text/uri-list"}, {"text/uri-list -> text/uri-list"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mimeTypesOf(formatsToRead(c.offered)), c.plan);
    }
    // STRING is Latin-1 by X11 convention, so the plan has to flag that its bytes are not UTF-8.
    const QList<PlannedFormat> latin1 = formatsToRead({QStringLiteral("STRING")});
    ASSERT_EQ(latin1.size(), 1);
    EXPECT_TRUE(latin1.first().latin1);
}

TEST(MimeFormatsTest, TextIsOfferedUnderEveryNameAndOtherFormatsAsGiven) {
    const QByteArray text = QStringLiteral("Grüße").toUtf8();
    // TARGETS must not reach the offers, and the bytes given under UTF8_STRING must lose to those
    // of text/plain.
    const ClipboardItem first{{QStringLiteral("text/plain"), text},
                              {QStringLiteral("text/html"), "<b>Grüße</b>"},
                              {QStringLiteral("TARGETS"), "bogus"},
                              {QStringLiteral("UTF8_STRING"), "an alias given as a format"}};
    const ClipboardItem second{{QStringLiteral("text/plain"), "later"},
                               {QStringLiteral("text/html"), "later"},
                               {QStringLiteral("image/png"), "png"}};
    const QMap<QString, QByteArray> offers = offersFor({first, second});

    // QMap returns its keys sorted, upper case before lower case, whatever the order of insertion.
    EXPECT_EQ(offers.keys(), (QStringList{"STRING", "TEXT", "UTF8_STRING", "image/png", "text/html",
                                          "text/plain", "text/plain;charset=utf-8"}));
    for (const char* name : {"text/plain", "text/plain;charset=utf-8", "UTF8_STRING", "TEXT"}) {
        EXPECT_EQ(offers.value(QLatin1String(name)), text) << name;
    }
    // STRING carries 5 bytes here and the other text names 7, as ü and ß take two bytes each in
    // UTF-8.
    EXPECT_EQ(offers.value(QStringLiteral("STRING")), QString::fromUtf8(text).toLatin1());
    EXPECT_EQ(offers.value(QStringLiteral("text/html")), "<b>Grüße</b>") << "the first item's formats win";
    EXPECT_EQ(offers.value(QStringLiteral("image/png")), "png") << "later items add what the first lacks";
    EXPECT_TRUE(offersFor({}).isEmpty());
}

} // namespace
} // namespace talvex::wayland
