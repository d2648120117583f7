// Feeds arbitrary error bodies to the text the user is shown of them (layout: common/CloudResponse.h; the
// status is not used). The body as bytes must give the body's readable text or the fallback; the same
// bytes read as UTF-16 (lone surrogates and all) must give a readable line too. Neither ever shows the key.
#include "common/CloudResponse.h"

#include <cstring>

namespace cloudtext = talvex::cloudtext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    const fuzzsupport::CloudResponse read = fuzzsupport::readCloudResponse(input);
    const QByteArray& body = read.response.body;
    const QString fallback = QStringLiteral("Failed.");

    const talvex::DictationError error = cloudtext::serverError(body, read.apiKey, fallback);
    FUZZ_CHECK(error.kind() == talvex::DictationError::Kind::serverError, error.message());
    fuzzsupport::checkReadableText(error.message(), read.apiKey, {fallback});
    const bool utf8 = cloudtext::decodeUTF8(body).has_value();
    if (!utf8) {
        FUZZ_CHECK(error.message() == fallback, QStringLiteral("not UTF-8, yet [%1]").arg(error.message()));
    }

    // The readable text is stable: reading it again changes nothing (the key masked, the cut mark kept).
    const QString readable = cloudtext::readableServerText(QString::fromUtf8(body), read.apiKey);
    if (utf8) {
        FUZZ_CHECK(error.message() == (readable.isEmpty() ? fallback : readable),
                   QStringLiteral("[%1] vs [%2]").arg(error.message(), readable));
    }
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
