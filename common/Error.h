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

} // namespace korvalen
