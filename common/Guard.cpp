/*
 * Turns the exception being handled into an error box: the text is picked by the exception's type,
 * closed with a full stop where one fits, and shown under the application's name.
 */
#include "common/Guard.h"

#include "common/Error.h"
#include "common/MessageBox.h"

#include <QCoreApplication>

namespace korvalen {

QString ExceptionDisplayText(const QString& message)
{
    if (message.isEmpty())
        return message;
    char32_t last = message.back().unicode();
    if (message.size() >= 2 && message.back().isLowSurrogate() &&
        message[message.size() - 2].isHighSurrogate())
        last = QChar::surrogateToUcs4(message[message.size() - 2], message.back());
    return last > U'.' ? message + QLatin1Char('.') : message;
}

void ShowCurrentException() noexcept
{
    QString text;
    try {
        // Rethrown to learn its type; with no exception in flight this would call std::terminate.
        throw;
    } catch (const Error& e) {
        // Caught before std::exception, its base, so the QString is used without a trip through
        // bytes.
        text = e.message();
    } catch (const std::exception& e) {
        text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        text = QStringLiteral("Unknown error");
    }
    try {
        MessageBox::show(ExceptionDisplayText(text), QCoreApplication::applicationName(),
                         MessageBox::Icon::Error);
    } catch (...) {
        // A presenter that fails has nowhere left to report to.
    }
}

} // namespace korvalen
