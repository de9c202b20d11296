#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "net/extensions.h"

// The packets that carry a folder between two copies of this program (docs/protocol.md,
// "Folders"). Every one opens with the sender's u32 folder id, never 0.

// Past this a manifest part is refused: the manifest goes in parts that each fit in a packet.
inline constexpr qsizetype MAX_MANIFEST_PART = qsizetype(1) << 19;
// The reason in FOLDER_ANSWER and the failures in FOLDER_SUMMARY, in UTF-8 bytes.
inline constexpr qsizetype MAX_FOLDER_TEXT = 4096;

enum class FolderAnswerCode : quint8 {
    ACCEPTED = 0,
    DECLINED = 1, // the receiving user said no
    REFUSED = 2,  // the manifest failed the check, or the top folder could not be made
    LAPSED = 3,   // the receiving user did not answer in time
    BUSY = 4,     // another folder is being received
};

enum class FileEndStatus : quint8 {
    WHOLE = 0,      // every byte the entry announced went out, and the digest is of them
    UNREADABLE = 1, // the sender could not read the file; the digest is all zeros
};

enum class FolderCancelReason : quint8 {
    CANCELLED = 1, // the user of the side that sends it cancelled
    BROKEN = 2,    // the receiver met a packet that breaks the manifest's promise
};

struct FolderManifestPart {
    quint32 folder_id = 0;
    QByteArray bytes; // 1 to MAX_MANIFEST_PART bytes of the manifest
};

// After the last part: how long the joined manifest is and its SHA-256.
struct FolderOffer {
    quint32 folder_id = 0;
    quint64 manifest_bytes = 0;
    QByteArray manifest_sha256;
};

struct FolderAnswer {
    quint32 folder_id = 0;
    quint8 code = 0; // a FolderAnswerCode; unknown codes read as a refusal
    // Where the sender goes on: the first entry to send, and how many of its bytes the
    // receiver has already (0 and 0 for a fresh folder).
    quint32 first_entry = 0;
    quint64 offset = 0;
    QString text; // why, for a refusal; UTF-8 on the wire

    bool accepted() const { return code == quint8(FolderAnswerCode::ACCEPTED); }
};

struct FolderData {
    quint32 folder_id = 0;
    quint32 entry = 0; // index into the manifest's entries
    QByteArray bytes;  // 1 to CHUNK_SIZE bytes of that file, in order
};

struct FolderFileEnd {
    quint32 folder_id = 0;
    quint32 entry = 0;
    quint8 status = 0; // a FileEndStatus
    QByteArray sha256;
};

struct FolderEnd {
    quint32 folder_id = 0;
    quint32 skipped = 0; // entries the sender's walk left out (links and the like)
};

struct FolderSummary {
    quint32 folder_id = 0;
    quint32 received = 0;
    quint32 failed = 0;
    quint8 complete = 0; // 1: every entry arrived, checked and on disk
    QString text;        // the failures, one a line
};

struct FolderCancel {
    quint32 folder_id = 0;
    quint8 reason = 0; // a FolderCancelReason
};

// Encoders throw FramingError for what the decoders would refuse.
QByteArray encode_folder_manifest_part(const FolderManifestPart &part);
Decoded<FolderManifestPart> decode_folder_manifest_part(QByteArrayView payload);
QByteArray encode_folder_offer(const FolderOffer &offer);
Decoded<FolderOffer> decode_folder_offer(QByteArrayView payload);
QByteArray encode_folder_answer(const FolderAnswer &answer);
Decoded<FolderAnswer> decode_folder_answer(QByteArrayView payload);
QByteArray encode_folder_data(quint32 folder_id, quint32 entry, QByteArrayView bytes);
Decoded<FolderData> decode_folder_data(QByteArrayView payload);
QByteArray encode_folder_file_end(const FolderFileEnd &end);
Decoded<FolderFileEnd> decode_folder_file_end(QByteArrayView payload);
QByteArray encode_folder_end(const FolderEnd &end);
Decoded<FolderEnd> decode_folder_end(QByteArrayView payload);
QByteArray encode_folder_summary(const FolderSummary &summary);
Decoded<FolderSummary> decode_folder_summary(QByteArrayView payload);
QByteArray encode_folder_cancel(const FolderCancel &cancel);
Decoded<FolderCancel> decode_folder_cancel(QByteArrayView payload);

// A text cut to at most `max_bytes` of UTF-8 without splitting a character.
QByteArray utf8_within(const QString &text, qsizetype max_bytes);
