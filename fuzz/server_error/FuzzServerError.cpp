// Feeds arbitrary error answers to the text the user is shown of them (layout: common/CloudResponse.h): the
// message of a JSON error document, short plain text, or a sentence with the HTTP status. Whatever the
// bytes, it is one readable line without the key; the body read as readable text is stable, and the same
// bytes read as UTF-16 (lone surrogates and all) give a readable line too.
#include "common/CloudResponse.h"

#include <cstring>

namespace cloudtext = talvex::cloudtext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    const fuzzsupport::CloudResponse read = fuzzsupport::readCloudResponse(input);
    const QByteArray& body = read.response.body;
    const QString fallback = QStringLiteral("Failed.");

    const talvex::DictationError error = cloudtext::serverError(read.response, read.apiKey, fallback);
    FUZZ_CHECK(error.kind() == talvex::DictationError::Kind::serverError, error.message());
    fuzzsupport::checkReadableText(error.message(), read.apiKey, {fallback});

    // The readable text is stable: reading it again changes nothing (the key masked, the cut mark kept).
    const QString readable = cloudtext::readableServerText(QString::fromUtf8(body), read.apiKey);
    // Only for a key a service could issue: one with white space or control characters in it can come
    // into being where the reading joins a run of them into one space, and is masked the second time.
    if (!readable.endsWith(u'\u2026') && fuzzsupport::keyIsCheckable(read.apiKey)) {
        FUZZ_CHECK(cloudtext::readableServerText(readable, read.apiKey) == readable,
                   QStringLiteral("not stable: [%1]").arg(readable));
    }

    QString units(body.size() / 2, Qt::Uninitialized);
    std::memcpy(units.data(), body.constData(), std::size_t(units.size()) * 2);
    const QString fromUnits = cloudtext::readableServerText(units, read.apiKey);
    if (!fromUnits.isEmpty()) {
        fuzzsupport::checkReadableText(fromUnits, read.apiKey);
    }
    return 0;
}
