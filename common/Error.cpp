/*
 * Keeps the message twice: as UTF-8 for what(), as QString for message().
 */
#include "common/Error.h"

namespace korvalen {

Error::Error(const QString& message) : std::runtime_error(message.toStdString()), m_message(message)
{
}

} // namespace korvalen
