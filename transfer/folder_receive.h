#pragma once

#include <optional>

#include <QByteArray>
#include <QStringList>

#include "net/beneath_folder.h"
#include "transfer/folder_manifest.h"
#include "transfer/incoming_transfer.h"
#include "transfer/offer.h"
#include "transfer/sha256.h"

// What the thread that finishes a received folder works on, and what came of it.
struct FolderFinish {
    std::optional<BeneathFolder> top;
    FolderManifest manifest;
    int modes_error = 0;
    int sync_error = 0;
};

// The folder being received on a link, from its first manifest part to its summary. Only one
// at a time: its packets carry the sender's folder id, and any other id is refused while it
// runs. What it writes goes only beneath `top`.
struct FolderReceive {
    enum class Phase {
        JOINING,   // manifest parts come in
        OFFERED,   // checked; waits for the user's answer
        RECEIVING, // the folders are made; files come in the manifest's order
        FINISHING, // FOLDER_END came: the folders get their modes and the tree is synced
        ENDED,
    };
    // The failures listed in the tooltip and the chat, past which only their count grows.
    static constexpr qsizetype MAX_LISTED_FAILURES = 20;

    FolderReceive(quint32 id, quint64 generation)
        : folder_id(id)
        , link_generation(generation)
    {}

    const quint32 folder_id;
    const quint64 link_generation;
    Phase phase = Phase::JOINING;
    TransferId row = -1; // once the offer has a row
    QByteArray joined;   // the manifest's parts while JOINING
    FolderManifest manifest;
    quint32 files = 0;
    quint64 total_bytes = 0;
    std::optional<PendingOffer> offer;
    std::optional<BeneathFolder> top;
    // For a resume: the manifest's digest and the key the sender proved (empty: none, and so
    // no resume); whether this folder goes on from an earlier one, and where it last recorded.
    QByteArray manifest_sha256;
    QByteArray peer_key;
    bool resumed = false;
    quint64 checkpoint_at = 0;
    quint32 checkpoint_files = 0; // files settled at the last checkpoint
    // From FOLDER_END on: what the summary tells.
    quint32 skipped_by_sender = 0;
    QString name;

    // The file entry being written, or -1; entries before `next_entry` are settled.
    qint64 current = -1;
    NewFile file;
    std::optional<Sha256> hash;
    quint64 written = 0;
    QString current_error; // set once the entry cannot be written: its bytes are dropped
    quint32 next_entry = 0;

    quint32 received = 0;
    quint32 failed = 0;
    quint64 bytes_done = 0;
    QStringList failures; // "path: reason", the first MAX_LISTED_FAILURES
    std::chrono::steady_clock::time_point last_report{};

    void note_failure(const QString &path, const QString &reason)
    {
        ++failed;
        if (failures.size() < MAX_LISTED_FAILURES)
            failures << QStringLiteral("%1: %2").arg(path, reason);
    }
};
