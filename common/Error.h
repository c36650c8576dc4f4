#pragma once

#include <QString>

#include <stdexcept>

namespace korvalen {

// The base of the program's exceptions: its message() is what the user is shown
// (ShowCurrentException in the window, the error line or JSON message in korvalen-cli).
// Derived types let a caller tell a case apart where it acts differently or says it in
// its own words: RecordBusy, Cancelled (common/Cancel.h), StreamTooLarge (the compressed
// copy's size limit). Messages never hold secrets.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString& message);

    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A statement failed because another session holds the record (or the table, or the
// database file) it needs: the link is fine, and the same command can succeed once the other
// session's transaction ends. Whoever knows what the user was doing says so in its own words.
class RecordBusy : public Error
{
public:
    using Error::Error;
};

} // namespace korvalen
