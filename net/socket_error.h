#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

// A failure turned into text where it arises; callers show its description.
class Failure : public std::exception
{
public:
    explicit Failure(QString description);
    const QString &description() const noexcept { return _description; }
    const char *what() const noexcept override { return _what.constData(); }

private:
    QString _description;
    QByteArray _what;
};

// The text to show for any exception: a Failure's description, else what() in the locale's
// encoding.
QString describe(const std::exception &error);

// Thrown by the framing functions for a packet that cannot be encoded.
class FramingError : public Failure
{
public:
    using Failure::Failure;
};

// The kinds a caller tells apart: the system's own, and the link failure of a peer that
// closed the link or a receive that timed out.
enum class SocketErrorKind {
    LinkFailure,
    BrokenPipe,
    ConnectionReset,
    ConnectionAborted,
    TimedOut,
    Other,
};

// The kind's name as the user sees it in "Connection lost: {kind}".
QString socket_error_kind_name(SocketErrorKind kind);

class SocketError : public Failure
{
public:
    SocketError(SocketErrorKind kind, QString description);
    SocketErrorKind kind() const noexcept { return _kind; }

    // The kind and the system's text for an errno value.
    static SocketError from_errno(int error_number);

private:
    SocketErrorKind _kind;
};

// The system's text for an errno value.
QString system_error_text(int error_number);
