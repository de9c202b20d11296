/*
 * Gives errors a text to show and sorts errno values into the few kinds callers distinguish.
 * from_errno picks the kind and attaches the system's text, and socket_error_kind_name later words
 * that kind for the user.
 */
#include "net/socket_error.h"

#include <cerrno>
#include <cstring>

// _what is built from the member, since the parameter has been moved from; this relies on
// _description being declared first.
Failure::Failure(QString description)
    : _description(std::move(description))
    , _what(_description.toUtf8())
{}

QString describe(const std::exception &error)
{
    // A Failure's what() is UTF-8, so reading it in the locale's encoding could garble it.
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return failure->description();
    return QString::fromLocal8Bit(error.what());
}

SocketError::SocketError(SocketErrorKind kind, QString description)
    : Failure(std::move(description))
    , _kind(kind)
{}

QString socket_error_kind_name(SocketErrorKind kind)
{
    switch (kind) {
    case SocketErrorKind::LinkFailure:
        return QStringLiteral("link failure");
    case SocketErrorKind::BrokenPipe:
        return QStringLiteral("broken pipe");
    case SocketErrorKind::ConnectionReset:
        return QStringLiteral("connection reset");
    case SocketErrorKind::ConnectionAborted:
        return QStringLiteral("connection aborted");
    case SocketErrorKind::TimedOut:
        return QStringLiteral("timed out");
    case SocketErrorKind::Other:
        break;
    }
    return QStringLiteral("socket error");
}

QString system_error_text(int error_number)
{
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char *text = strerror_r(error_number, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

SocketError SocketError::from_errno(int error_number)
{
    // Unlisted values keep Other but still carry their own text. EAGAIN counts as a timeout
    // because a blocking socket with a receive timeout reports it when time runs out.
    SocketErrorKind kind = SocketErrorKind::Other;
    switch (error_number) {
    case EPIPE:
        kind = SocketErrorKind::BrokenPipe;
        break;
    case ECONNRESET:
        kind = SocketErrorKind::ConnectionReset;
        break;
    case ECONNABORTED:
        kind = SocketErrorKind::ConnectionAborted;
        break;
    case ETIMEDOUT:
    case EAGAIN:
        kind = SocketErrorKind::TimedOut;
        break;
    default:
        break;
    }
    return SocketError(kind, system_error_text(error_number));
}
