/*
 * Moves a waiting offer's arrival time back, so it counts as older.
 */
#include "connection/session.h"
#include "transfer/incoming_transfer.h"

void Session::age_waiting_offer(std::chrono::milliseconds by)
{
    if (incoming && incoming->offer)
        incoming->offer->arrived -= by;
}
