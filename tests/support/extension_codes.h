#pragma once

#include <QtGlobal>

#include "net/extensions.h"

// The extension packets' type codes as a scripted peer writes and expects them.
namespace extension_codes {

constexpr quint8 HELLO = quint8(ExtensionPacketType::HELLO);
constexpr quint8 DIGEST = quint8(ExtensionPacketType::FILE_DIGEST);
constexpr quint8 VERDICT = quint8(ExtensionPacketType::FILE_VERDICT);
constexpr quint8 REJECT = quint8(ExtensionPacketType::FILE_REJECT);
constexpr quint8 OFFER = quint8(ExtensionPacketType::RESUME_OFFER);
constexpr quint8 ACCEPT = quint8(ExtensionPacketType::RESUME_ACCEPT);
constexpr quint8 REFUSE = quint8(ExtensionPacketType::RESUME_REFUSE);
constexpr quint8 PROGRESS = quint8(ExtensionPacketType::VERIFY_PROGRESS);

} // namespace extension_codes
