#include "connection/session.h"

SendTiming Session::send_waits() const
{
    return send_timing;
}

void Session::set_send_waits(const SendTiming &waits)
{
    send_timing = waits;
}

std::optional<Hello> Session::peer_announcement() const
{
    return peer_hello;
}

SendTiming Session::timing_for_send() const
{
    return send_timing;
}
