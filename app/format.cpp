#include "app/format.h"

#include <QChar>

#include <array>
#include <charconv>

namespace {

// to_chars rounds correctly, an exact tie to the even digit (1.125 gives 1.12), and unlike
// printf it ignores the locale that QCoreApplication installs.
QString two_decimals(double value, const char *unit)
{
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return QString::fromLatin1(buffer, result.ptr - buffer) + u' ' + QLatin1StringView(unit);
}

} // namespace

QString format_file_size(quint64 bytes_size)
{
    static constexpr std::array<const char *, 5> units = {"B", "KB", "MB", "GB", "TB"};
    double value = double(bytes_size);
    for (const char *unit : units) {
        // The unit is chosen on the unrounded value, so 1048575 bytes stay "1024.00 KB".
        if (value < 1024.0)
            return two_decimals(value, unit);
        value /= 1024.0;
    }
    return two_decimals(value, "PB");
}

QString shorten_text(const QString &text, qsizetype max)
{
    // Walks only as far as it keeps: a peer's text may be a mebibyte long.
    QString shortened;
    qsizetype points = 0;
    qsizetype at = 0;
    while (at < text.size() && points < max) {
        char32_t point = text[at].unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(point) && at + 1 < text.size()
            && text[at + 1].isLowSurrogate()) {
            point = QChar::surrogateToUcs4(text[at], text[at + 1]);
            width = 2;
        }
        if (QChar::category(point) == QChar::Other_Control || point == 0x2028 || point == 0x2029)
            shortened += u' ';
        else
            shortened += text.mid(at, width);
        at += width;
        ++points;
    }
    if (at < text.size())
        shortened += QChar(0x2026);
    return shortened;
}
