#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayList>

#include "net/extensions.h"
#include "transfer/prefix_check.h"
#include "transfer/sha256.h"

// The extensions this program announces in its HELLO.
inline const QByteArrayList SPOKEN_EXTENSIONS{
    EXT_VERIFY.toByteArray(), EXT_RECEIVER_CANCEL.toByteArray(), EXT_RESUME.toByteArray(),
    EXT_VERIFY_PROGRESS.toByteArray(), EXT_TLS13.toByteArray()};

// What the FILE_START trailer of the file being received set up; empty for a base transfer.
struct IncomingExtensions {
    std::optional<FileStartTrailer> trailer;
    std::optional<Sha256> hash;              // of the bytes written, with VERIFY
    std::optional<QByteArray> sender_digest; // from FILE_DIGEST

    quint32 wire_id() const { return trailer ? trailer->transfer_id : 0; }
    bool uses(TransferFeature feature) const { return trailer && trailer->has(feature); }
};

// The features both sides speak, as the sender's trailer sets them.
quint32 shared_features(const QByteArrayList &own, const Hello &peer);

// With the verify_written_file setting: a verified file whose bytes matched as they came is read
// back from the disk after FILE_END, and only that read decides its verdict and its row. It
// keeps what it needs of the transfer, since a new FILE_START may come meanwhile.
struct WrittenFileCheck {
    qint64 transfer_id = 0; // the row
    quint32 wire_id = 0;
    quint32 features = 0; // the sender's trailer
    quint64 link_generation = 0;
    QString name;
    QString path;
    quint64 length = 0; // the bytes written
    QByteArray sender_digest;
    std::shared_ptr<PrefixCheck> check;

    bool uses(TransferFeature feature) const { return features & feature; }
};
