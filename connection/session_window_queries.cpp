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
    SendTiming timing = send_timing;
    // The pacing is for a receiver that needs it; TCP's flow control paces one that does not.
    if (sends_at_full_speed()) {
        timing.chunk_pause = std::chrono::milliseconds::zero();
        timing.batch_pause = std::chrono::milliseconds::zero();
        timing.end_pause = std::chrono::milliseconds::zero();
    }
    return timing;
}
