#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayList>

#include "net/extensions.h"
#include "transfer/sha256.h"

// The extensions this program announces in its HELLO.
inline const QByteArrayList SPOKEN_EXTENSIONS{
    EXT_VERIFY.toByteArray(), EXT_RECEIVER_CANCEL.toByteArray(), EXT_RESUME.toByteArray()};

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
