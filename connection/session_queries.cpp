/*
 * Answers questions about a session's current state and stores a few of its settings. The incoming
 * transfer, link identity and listener thread may each be absent, so they are tested before use,
 * and absence reads as false, zero, an empty key or null.
 */
#include "connection/session.h"

#include "net/socket_listener.h"

bool Session::receiving() const
{
    return incoming && incoming->receiving();
}

quint64 Session::bytes_received() const
{
    return incoming ? incoming->bytes_received : 0;
}

bool Session::receive_file_open() const
{
    return incoming && incoming->file && incoming->file->isOpen();
}

bool Session::running(TransferId id) const
{
    // Looking up with find keeps an unknown id from adding an entry; it simply counts as not
    // running.
    const auto found = transfers.find(id);
    return found != transfers.end() && found->second.running;
}

void Session::set_received_file_maker(ReceivedFileMaker maker)
{
    make_received_file = std::move(maker);
}

void Session::announce_link_identity(Hello &hello) const
{
    if (link_identity)
        link_identity->announce(hello);
}

QByteArray Session::peer_announced_key() const
{
    return link_identity ? link_identity->peer_key() : QByteArray();
}

// Any state other than ENCRYPTED gives an empty key, even if peer_key is already filled in.
QByteArray Session::peer_proven_key() const
{
    // Only the handshake proves a key: a proof beside it could be relayed by anyone between.
    return link_security_state.state == LinkSecurity::State::ENCRYPTED
               ? link_security_state.peer_key
               : QByteArray();
}

bool Session::reading_back(TransferId id) const
{
    return read_back_of(id) != nullptr;
}

void Session::set_written_check_factory(WrittenCheckFactory factory)
{
    make_written_check = std::move(factory);
}

bool Session::link_listener_running() const
{
    // The thread object can outlive its run, so a non-null pointer alone does not mean it is still
    // listening.
    return listener_thread && !listener_thread->isFinished();
}

std::shared_ptr<const ChunkBudget> Session::inbound_budget() const
{
    // Unlike link_listener_running(), this accepts a finished thread, so a non-null budget does
    // not prove that the listener is running.
    if (!listener_thread)
        return nullptr;
    return listener_thread->chunk_budget();
}

void Session::set_connect_timeout(std::chrono::milliseconds timeout)
{
    connect_timeout = timeout;
}

bool Session::has_waiting_offer() const
{
    return (incoming && incoming->offer.has_value()) || folder_offer_waiting();
}

bool Session::awaiting_start() const
{
    return incoming && incoming->awaiting_start;
}

bool Session::checking_resume() const
{
    return incoming && incoming->resume.has_value();
}

void Session::set_sender_start_wait(std::chrono::milliseconds wait)
{
    sender_start_wait = wait;
}

LinkSecurity Session::link_security() const
{
    return link_security_state;
}
