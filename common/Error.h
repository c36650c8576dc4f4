#pragma once

#include <QString>

#include <stdexcept>

namespace korvalen {

// The program's one exception type. Every handler lets it run up to the default
// exception display, which shows message() to the user. Messages never hold secrets.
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
