#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The DNS-SD service every instance announces and browses for.
inline const QString SERVICE_TYPE = QStringLiteral("_quillmoor._tcp");

// TXT keys of the announcement (RFC 6763 key=value strings).
inline constexpr char TXT_VERSION_KEY[] = "v";
inline constexpr char TXT_NICKNAME_KEY[] = "nick";
inline constexpr char TXT_KEY_ID_KEY[] = "id";

// Bounds on what anyone on the network may claim. A nickname longer than its bound is cut at
// a character; a TXT record past its bounds is read only up to them.
inline constexpr qsizetype MAX_NICKNAME_BYTES = 96;
inline constexpr qsizetype MAX_SERVICE_NAME_BYTES = 63; // one DNS label
inline constexpr qsizetype MAX_TXT_STRINGS = 16;
inline constexpr qsizetype MAX_TXT_BYTES = 1300;
inline constexpr qsizetype KEY_ID_LENGTH = 64; // SHA-256 in hex, as key_id gives it

// What a TXT record says about its peer. Every field is the announcer's claim: the key id in
// particular is checked only by the encrypted link's handshake.
struct Announcement {
    quint16 version = 0; // 0: absent or malformed
    QString nickname;    // cleaned; empty when absent
    QString key_id;      // 64 lower-case hex digits, or empty when absent or malformed

    friend bool operator==(const Announcement &, const Announcement &) = default;
};

// The TXT strings for our own announcement: version, nickname (cut to its bound) and key id.
QList<QByteArray> encode_announcement(const Announcement &own);

// Reads untrusted TXT strings within the bounds above; the first of a repeated key wins and
// key names match without regard to case, as RFC 6763 says.
Announcement decode_announcement(const QList<QByteArray> &txt);

// Text from the network made fit to show: invalid UTF-8 replaced by U+FFFD, control and
// format characters (bidirectional overrides among them) removed, spaces trimmed, cut at a
// character to at most `max_bytes` bytes of UTF-8.
QString clean_utf8_claim(QByteArrayView bytes, qsizetype max_bytes);
QString clean_claim(const QString &text, qsizetype max_bytes);
