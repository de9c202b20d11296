#pragma once

#include <concepts>

#include <QString>

// A byte count as text with two decimals and a unit from B to PB, such as "128.00 KB".
QString format_file_size(quint64 bytes_size);

// For counts held in a signed type: below zero gives "0 B".
template <std::signed_integral T>
QString format_file_size(T bytes_size)
{
    if (bytes_size < 0)
        return QStringLiteral("0 B");
    return format_file_size(quint64(bytes_size));
}

// Peer text made fit for a short line: control characters become spaces, and text longer than
// `max` code points is cut there and ends with an ellipsis.
QString shorten_text(const QString &text, qsizetype max);
