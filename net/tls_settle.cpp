/*
 * Judges a link one packet at a time; the caller passes in the time, so nothing here reads a clock
 * or waits.
 */
#include "net/tls_settle.h"

#include "net/extensions.h"

UpgradeRule::UpgradeRule(const LinkWaits &waits, Clock::time_point start)
    : _waits(waits)
    , _deadline(start + waits.nickname)
{}

UpgradeRule::Verdict UpgradeRule::on_packet(const Packet &packet, Clock::time_point now)
{
    if (packet.type == quint8(ExtensionPacketType::HELLO)) {
        const Decoded<Hello> hello = decode_hello(packet.payload);
        const Hello *decoded = std::get_if<Hello>(&hello);
        return decoded && decoded->extensions.contains(EXT_TLS13.toByteArray()) ? Verdict::UPGRADE
                                                                                : Verdict::PLAIN;
    }
    // With the default waits, a first NICKNAME at 3 s moves the deadline from 10 s to 3.5 s. A
    // second one falls through to PLAIN, so repeats cannot prolong the hold.
    if (packet.is(DataPacketType::NICKNAME) && !_nickname_seen) {
        _nickname_seen = true;
        _deadline = now + _waits.hello;
        return Verdict::HOLD;
    }
    return Verdict::PLAIN;
}
