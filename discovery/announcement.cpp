/*
 * Turns our own announcement into TXT strings and reads those of others back within fixed bounds.
 * Text in both directions passes through clean_claim, which drops characters unfit to show, trims,
 * and cuts to a number of UTF-8 bytes. Decoding does not fail as a whole: a field that is
 * malformed or missing keeps its empty or zero value, and the others are still read.
 */
#include "discovery/announcement.h"

#include <QStringDecoder>

namespace {

// Counts the bytes the UTF-16 text will take as UTF-8 and stops before the character that would
// pass the bound. With a bound of 5, "aé€" needs 1, 3, then 6 bytes, so "aé" is left. Surrogates
// must already be paired, which clean_claim sees to.
QString cut_to_bytes(const QString &text, qsizetype max_bytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const char32_t code = text.at(end).isHighSurrogate() && end + 1 < text.size()
                                  ? QChar::surrogateToUcs4(text.at(end), text.at(end + 1))
                                  : char32_t(text.at(end).unicode());
        const qsizetype width = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (bytes + width > max_bytes)
            break;
        bytes += width;
        end += code >= 0x10000 ? 2 : 1;
    }
    return text.left(end);
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

quint16 parse_version(QByteArrayView value)
{
    // Five digits reach 99999 at most, so the sum cannot overflow 32 bits; the last test then
    // turns 65536 and above into 0.
    if (value.isEmpty() || value.size() > 5)
        return 0;
    quint32 number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + quint32(c - '0');
    }
    return number <= 0xffff ? quint16(number) : 0;
}

QString parse_key_id(QByteArrayView value)
{
    if (value.size() != KEY_ID_LENGTH)
        return {};
    for (const char c : value)
        if (!is_hex_digit(c))
            return {};
    // Lower case, so that the id can be compared as a string with what key_id gives.
    return QString::fromLatin1(value).toLower();
}

} // namespace

QString clean_claim(const QString &text, qsizetype max_bytes)
{
    QString kept;
    kept.reserve(qMin(text.size(), max_bytes));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A pair is judged as one character, since some format characters lie beyond the 16-bit
        // range. The extra step skips its second half.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (QChar::category(code) != QChar::Other_Format) {
                kept.append(c);
                kept.append(text.at(i + 1));
            }
            ++i;
            continue;
        }
        if (c.isSurrogate()) {
            kept.append(QChar::ReplacementCharacter);
            continue;
        }
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        // Line and paragraph separators would break a one-line view as a newline does.
        if (category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            continue;
        kept.append(c);
    }
    return cut_to_bytes(kept.trimmed(), max_bytes);
}

// The bytes are cut before decoding: for a bound of 96, at most 388 are decoded. If that splits a
// character, the stateless decoder replaces the torn end rather than holding it back.
QString clean_utf8_claim(QByteArrayView bytes, qsizetype max_bytes)
{
    // Decoding more than four bytes a character could need is wasted on what is cut anyway.
    const QByteArrayView head = bytes.first(qMin(bytes.size(), max_bytes * 4 + 4));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return clean_claim(QString(decoder.decode(head)), max_bytes);
}

QList<QByteArray> encode_announcement(const Announcement &own)
{
    // Cleaned by the rule receivers apply, so the name is sent as they will show it.
    const QByteArray nickname = clean_claim(own.nickname, MAX_NICKNAME_BYTES).toUtf8();
    QList<QByteArray> txt;
    txt.append(QByteArray(TXT_VERSION_KEY) + '=' + QByteArray::number(own.version));
    txt.append(QByteArray(TXT_NICKNAME_KEY) + '=' + nickname);
    if (!own.key_id.isEmpty())
        txt.append(QByteArray(TXT_KEY_ID_KEY) + '=' + own.key_id.toLatin1());
    return txt;
}

Announcement decode_announcement(const QList<QByteArray> &txt)
{
    Announcement found;
    bool seen_version = false;
    bool seen_nickname = false;
    bool seen_key_id = false;
    qsizetype budget = MAX_TXT_BYTES;
    const qsizetype count = qMin(txt.size(), MAX_TXT_STRINGS);
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray &entry = txt.at(i);
        // The budget counts every string, ours or not, and the first one that overruns it ends the
        // reading, even if shorter ones follow.
        if (entry.size() > budget)
            break;
        budget -= entry.size();
        const qsizetype equals = entry.indexOf('=');
        if (equals <= 0)
            continue; // a boolean attribute or no key: nothing of ours
        const QByteArrayView key = QByteArrayView(entry).first(equals);
        const QByteArrayView value = QByteArrayView(entry).sliced(equals + 1);
        if (key.compare(TXT_VERSION_KEY, Qt::CaseInsensitive) == 0) {
            // The key counts as seen even when its value is malformed: "v=x" followed by "v=3"
            // leaves the version at 0.
            if (!std::exchange(seen_version, true))
                found.version = parse_version(value);
        } else if (key.compare(TXT_NICKNAME_KEY, Qt::CaseInsensitive) == 0) {
            if (!std::exchange(seen_nickname, true))
                found.nickname = clean_utf8_claim(value, MAX_NICKNAME_BYTES);
        } else if (key.compare(TXT_KEY_ID_KEY, Qt::CaseInsensitive) == 0) {
            if (!std::exchange(seen_key_id, true))
                found.key_id = parse_key_id(value);
        }
    }
    return found;
}
