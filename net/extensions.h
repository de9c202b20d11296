#pragma once

#include <optional>
#include <variant>

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>

#include "net/packet.h"

// Extension packets between two copies of this program (docs/protocol.md). They ride on
// codes the base protocol leaves unassigned, which a base receiver reads and drops; all but
// HELLO go only toward a peer whose HELLO named the extension.
enum class ExtensionPacketType : quint8 {
    HELLO = 16,
    IDENTITY_PROOF = 17,
    FILE_DIGEST = 18,
    FILE_VERDICT = 19,
    FILE_REJECT = 20,
    // 21 and 22 were the unkeyed resume's offer and accept, and are no longer sent.
    RESUME_REFUSE = 23,
    VERIFY_PROGRESS = 24,
    RESUME_OFFER = 25,
    RESUME_ACCEPT = 26,
    // The first packet inside TLS on an upgraded link, each way: both HELLOs as this side saw
    // them (net/tls_upgrade.h).
    HELLO_DIGEST = 27,
};

// The code as DirectSocket::send_data takes it.
inline constexpr DataPacketType wire_type(ExtensionPacketType type)
{
    return DataPacketType(quint8(type));
}

// Every extension wire fact in one place.
inline constexpr QByteArrayView EXTENSION_MAGIC = "QMEX"; // opens HELLO and the FILE_START trailer
inline constexpr quint16 EXTENSIONS_VERSION = 1;
inline constexpr qsizetype MAX_HELLO_PAYLOAD = 4096;
inline constexpr int MAX_HELLO_ENTRIES = 64;
inline constexpr int MAX_EXTENSION_NAMES = 32;
inline constexpr qsizetype MAX_EXTENSION_NAME_BYTES = 32;
inline constexpr qsizetype MAX_SOFTWARE_BYTES = 64;
inline constexpr qsizetype MAX_FILE_START_TRAILER = 512;
inline constexpr int MAX_TRAILER_ENTRIES = 16;
inline constexpr qsizetype MAX_SOURCE_TAG_BYTES = 32;
inline constexpr qsizetype TLV_HEADER_SIZE = 4; // u16 tag + u16 length
inline constexpr qsizetype SHA256_SIZE = 32;
inline constexpr qsizetype NONCE_SIZE = 32;
inline constexpr qsizetype ED25519_PUBLIC_KEY_SIZE = 32;
inline constexpr qsizetype ED25519_SIGNATURE_SIZE = 64;
inline constexpr quint8 KEY_ALGORITHM_ED25519 = 1;

// The names a HELLO announces.
inline constexpr QByteArrayView EXT_VERIFY = "sha256-verify";
inline constexpr QByteArrayView EXT_RECEIVER_CANCEL = "receiver-cancel";
inline constexpr QByteArrayView EXT_RESUME = "resume-keyed";
inline constexpr QByteArrayView EXT_IDENTITY = "identity-ed25519";
inline constexpr QByteArrayView EXT_VERIFY_PROGRESS = "verify-progress";
// The link goes on inside TLS 1.3 once both HELLOs name it; only a side with a key names it.
inline constexpr QByteArrayView EXT_TLS13 = "tls13";

// Signed, with both sides' keys and nonces, by IDENTITY_PROOF.
inline constexpr QByteArrayView IDENTITY_CONTEXT = "quillmoor identity proof v1";
// Keyed with the receiver's fresh challenge by RESUME_ACCEPT's proof.
inline constexpr QByteArrayView RESUME_CONTEXT = "quillmoor resume proof v1";

enum class HelloTag : quint16 {
    EXTENSION = 1,
    SOFTWARE = 2,
    PUBLIC_KEY = 3,
    NONCE = 4,
};

enum class TrailerTag : quint16 {
    FEATURES = 1,
    TRANSFER_ID = 2,
    SOURCE_TAG = 3,
};

// What a sender promises for one transfer, in its FILE_START trailer.
enum TransferFeature : quint32 {
    FEATURE_VERIFY = 1u << 0,          // FILE_DIGEST before FILE_END, then waits for FILE_VERDICT
    FEATURE_RESUME = 1u << 1,          // takes a RESUME_OFFER in place of FILE_ACK
    FEATURE_RECEIVER_CANCEL = 1u << 2, // stops on FILE_REJECT
    FEATURE_VERIFY_PROGRESS = 1u << 3, // each VERIFY_PROGRESS after FILE_END restarts the wait
};

enum class Verdict : quint8 {
    MATCH = 0,
    MISMATCH = 1,
    NO_DIGEST = 2, // FILE_END came without FILE_DIGEST
    NOT_KEPT = 3,  // the receiver could not keep the file (a write, sync or move failed)
};

enum class RejectReason : quint8 {
    CANCELLED = 1, // the receiving user cancelled
    DECLINED = 2,  // the receiving user declined the offer
    LAPSED = 3,    // the receiving user did not answer in time
    WRITE_FAILED = 4,
};

enum class RefuseReason : quint8 {
    PREFIX_DIFFERS = 1,    // receiver: the sender's proof is of other first `offset` bytes
    SOURCE_UNREADABLE = 2, // sender: could not read its prefix
    PARTIAL_CHANGED = 3,   // receiver: its partial file no longer matches its record
    CANCELLED = 4,         // either side's user cancelled during the check
};

enum class ExtensionError {
    TOO_LONG,
    TRUNCATED,
    WRONG_LENGTH,
    BAD_MAGIC,
    BAD_VERSION,
    TOO_MANY_ENTRIES,
    DUPLICATE_ENTRY,
    MISSING_ENTRY,
    BAD_ENTRY,
    ZERO_TRANSFER_ID,
    RESUME_WITHOUT_VERIFY,
    ZERO_OFFSET,
    OFFSET_PAST_SIZE,
    OFFSET_MISMATCH,
};

QString describe(ExtensionError error);

template <class T>
using Decoded = std::variant<T, ExtensionError>;

struct Hello {
    quint16 version = EXTENSIONS_VERSION;
    QByteArrayList extensions; // well-formed names, in order, without repeats
    QString software;          // informational, e.g. "Quillmoor 3.5"
    QByteArray public_key;     // Ed25519, empty when not announced
    QByteArray nonce;          // empty when not announced

    bool speaks(QByteArrayView name) const { return extensions.contains(name); }
};

struct FileStartTrailer {
    quint32 transfer_id = 0; // the sender's number for this FILE_START, never 0
    quint32 features = 0;    // TransferFeature bits; unknown bits are kept and mean nothing
    QByteArray source_tag;   // opaque to the receiver, compared for equality only

    bool has(TransferFeature feature) const { return features & feature; }
};

struct FileDigest {
    quint32 transfer_id = 0;
    QByteArray sha256;
};

struct FileVerdict {
    quint32 transfer_id = 0;
    quint8 code = 0; // a Verdict; any code but MATCH fails the transfer
    QByteArray receiver_sha256;

    bool matched() const { return code == quint8(Verdict::MATCH); }
};

struct FileReject {
    quint32 transfer_id = 0;
    quint8 reason = 0; // a RejectReason; unknown ones read as a plain rejection
};

// Tells nothing of the partial file's content: only its length and a fresh challenge.
struct ResumeOffer {
    quint32 transfer_id = 0;
    quint64 offset = 0;
    QByteArray challenge; // NONCE_SIZE random bytes
};

struct ResumeAccept {
    quint32 transfer_id = 0;
    quint64 offset = 0;
    QByteArray proof; // resume_proof() over the sender's own prefix
};

struct ResumeRefuse {
    quint32 transfer_id = 0;
    quint8 reason = 0; // a RefuseReason
};

// The receiver's re-read of the written file, between FILE_END and its FILE_VERDICT.
struct VerifyProgress {
    quint32 transfer_id = 0;
    quint64 done = 0;
    quint64 total = 0;
};

struct IdentityProof {
    quint8 algorithm = KEY_ALGORITHM_ED25519;
    QByteArray signature;
};

// Encoders throw FramingError for what the decoders would refuse, so nothing goes out that a
// peer of this program would drop.
QByteArray encode_hello(const Hello &hello);
Decoded<Hello> decode_hello(QByteArrayView payload);

// The base FILE_START payload with the trailer after the name.
QByteArray encode_file_start_with_trailer(quint64 filesize, const QString &filename,
                                          const FileStartTrailer &trailer);
// From a whole FILE_START payload: nothing when no trailer follows the name.
Decoded<std::optional<FileStartTrailer>> decode_file_start_trailer(QByteArrayView payload);

QByteArray encode_file_digest(const FileDigest &digest);
Decoded<FileDigest> decode_file_digest(QByteArrayView payload);

QByteArray encode_file_verdict(const FileVerdict &verdict);
Decoded<FileVerdict> decode_file_verdict(QByteArrayView payload);

QByteArray encode_file_reject(const FileReject &reject);
Decoded<FileReject> decode_file_reject(QByteArrayView payload);

QByteArray encode_resume_offer(const ResumeOffer &offer);
// `filesize` is the size the answered FILE_START announced.
Decoded<ResumeOffer> decode_resume_offer(QByteArrayView payload, quint64 filesize);

QByteArray encode_resume_accept(const ResumeAccept &accept);
// `offered` is the offset of the offer being answered.
Decoded<ResumeAccept> decode_resume_accept(QByteArrayView payload, quint64 offered);

QByteArray encode_resume_refuse(const ResumeRefuse &refuse);
Decoded<ResumeRefuse> decode_resume_refuse(QByteArrayView payload);

QByteArray encode_verify_progress(const VerifyProgress &progress);
Decoded<VerifyProgress> decode_verify_progress(QByteArrayView payload);

QByteArray encode_identity_proof(const IdentityProof &proof);
Decoded<IdentityProof> decode_identity_proof(QByteArrayView payload);

// What RESUME_ACCEPT carries: HMAC-SHA256 keyed with the offer's challenge over the context,
// the id, the offset and the SHA-256 of the first `offset` bytes. Only a holder of those
// bytes can make it, and it gives away nothing that a digest of a longer file could be built on.
QByteArray resume_proof(QByteArrayView challenge, quint32 transfer_id, quint64 offset,
                        QByteArrayView prefix_sha256);

// The bytes an IDENTITY_PROOF signs. `peer_key` is empty when the peer announced none.
QByteArray identity_transcript(QByteArrayView own_key, QByteArrayView own_nonce,
                               QByteArrayView peer_key, QByteArrayView peer_nonce);
