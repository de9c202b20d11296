/*
 * Exchanges proofs of the identity keys with the peer. The peer's HELLO is answered with this
 * side's proof when link_identity yields one, and the peer's own proof is judged by the same
 * link_identity, so without it nothing is sent and an arriving proof is dropped.
 */
#include "app/quillmoor.h"

#include "net/diagnostics.h"
#include "net/extensions.h"
#include "net/socket_error.h"

void Quillmoor::answer_peer_identity(const Hello &hello)
{
    if (!link_identity)
        return;
    const std::optional<QByteArray> proof = link_identity->on_peer_hello(hello);
    if (!proof)
        return;
    // A failed send costs only the proof: the Failure stops here and does not reach the code that
    // handles the HELLO.
    try {
        if (current_peer_socket)
            current_peer_socket->post_data(*proof, wire_type(ExtensionPacketType::IDENTITY_PROOF));
    } catch (const Failure &error) {
        print_line(QStringLiteral("⚠ Identity proof not sent: %1").arg(error.description()));
    }
}

void Quillmoor::handle_identity_proof(const QByteArray &payload)
{
    if (!link_identity) {
        print_line(QStringLiteral("⚠ IDENTITY_PROOF dropped: identity was not announced"));
        return;
    }
    // The verified key is read only after VERIFIED; the other outcomes just print why the proof
    // did not count.
    switch (link_identity->on_peer_proof(payload)) {
    case ProofCheck::VERIFIED:
        print_line(QStringLiteral("Peer proved its key %1")
                       .arg(key_fingerprint(link_identity->verified_key())));
        return;
    case ProofCheck::BAD_SIGNATURE:
        print_line(QStringLiteral("⚠ Peer's identity proof does not check out: not trusted"));
        return;
    case ProofCheck::MALFORMED:
        print_line(QStringLiteral("⚠ IDENTITY_PROOF dropped: malformed"));
        return;
    case ProofCheck::UNEXPECTED:
        print_line(QStringLiteral("⚠ IDENTITY_PROOF dropped: no HELLO before it, or one more"));
        return;
    }
}
