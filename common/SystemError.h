#pragma once

#include <QString>

class QFileDevice;

namespace korvalen {

// Why a system call failed, worded for the middle of a Russian sentence ("Не удалось открыть
// файл «…»: отказано в доступе"): the common errno values in Russian, any other in the
// system's own words. Every message that gives a system's reason takes it from here.
QString SystemReason(int error);

// Why the last operation of a QFile or QSaveFile failed, as SystemReason gives it. Qt words the
// errno of a failed call with qt_error_string(), which leads back to the errno; a text Qt
// writes of its own is given as Qt wrote it.
QString SystemReason(const QFileDevice& file);

} // namespace korvalen
