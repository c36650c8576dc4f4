#pragma once

#include <exception>
#include <QString>
#include <utility>

namespace korvalen {

// The default exception display: every event handler runs through guard(), so an
// error ends the handler, is shown in a message box (error icon, OK button, the
// application title as caption) and the program keeps running. No exception ever
// reaches Qt's event loop.

// The text shown for an error: a full stop is added when the code of the last
// character is above that of "." (after a letter, a digit, ":" or "?"; not after
// ".", "!", ")" or a quote).
QString ExceptionDisplayText(const QString& message);

// Shows the box for the current exception; call it only inside a catch block.
void ShowCurrentException() noexcept;

template <typename Handler> void guard(Handler&& handler) noexcept
{
    try {
        std::forward<Handler>(handler)();
    } catch (...) {
        ShowCurrentException();
    }
}

} // namespace korvalen
