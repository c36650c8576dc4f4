/*
 * Gives the reason for a failed system or file call in Russian where the table has one, otherwise
 * in the words of the C library or of Qt. An errno is looked up directly. A QFileDevice offers
 * only its text here, so that text is first traced back to an errno through a reverse table of
 * Qt's own messages, and then takes the same path.
 */
#include "common/SystemError.h"

#include <cerrno>
#include <cstring>
#include <QFileDevice>
#include <QFileInfo>
#include <QHash>

namespace korvalen {

namespace {

// Returns nullptr for an errno without a translation, which sends SystemReason on to strerror_r.
// The literals are read back as UTF-8.
const char* RussianReason(int error)
{
    switch (error) {
    case EPERM:
        return "операция не разрешена";
    case ENOENT:
        return "нет такого файла или папки";
    case EINTR:
        return "системный вызов прерван";
    case EIO:
        return "ошибка ввода-вывода";
    case ENXIO:
        return "нет такого устройства или адреса";
    case EBADF:
        return "неверный дескриптор файла";
    // On Linux EWOULDBLOCK has the same value, so a case of its own would not compile; the same
    // goes for ENOTSUP beside EOPNOTSUPP.
    case EAGAIN:
        return "ресурс временно недоступен";
    case ENOMEM:
        return "недостаточно памяти";
    case EACCES:
        return "отказано в доступе";
    case EBUSY:
        return "устройство или ресурс занято";
    case EEXIST:
        return "файл уже существует";
    case EXDEV:
        return "файлы на разных файловых системах";
    case ENODEV:
        return "нет такого устройства";
    case ENOTDIR:
        return "часть пути не является папкой";
    case EISDIR:
        return "это папка";
    case EINVAL:
        return "недопустимый аргумент";
    case ENFILE:
        return "слишком много открытых файлов в системе";
    case EMFILE:
        return "слишком много открытых файлов";
    case ETXTBSY:
        return "файл занят: он выполняется как программа";
    case EFBIG:
        return "файл слишком велик";
    case ENOSPC:
        return "на диске не осталось места";
    case EROFS:
        return "файловая система доступна только для чтения";
    case EMLINK:
        return "слишком много ссылок";
    case EPIPE:
        return "канал закрыт";
    case ENAMETOOLONG:
        return "слишком длинное имя файла";
    case ENOLCK:
        return "нет доступных блокировок";
    case ENOTEMPTY:
        return "папка не пуста";
    case ELOOP:
        return "слишком много уровней символьных ссылок";
    case EOPNOTSUPP:
        return "операция не поддерживается";
    case ENETDOWN:
        return "сеть не работает";
    case ENETUNREACH:
        return "сеть недоступна";
    case ECONNRESET:
        return "соединение сброшено другой стороной";
    case ETIMEDOUT:
        return "время ожидания соединения истекло";
    case ECONNREFUSED:
        return "в соединении отказано";
    case EHOSTUNREACH:
        return "нет маршрута до узла";
    case ESTALE:
        return "устаревший дескриптор файла";
    case EDQUOT:
        return "превышена дисковая квота";
    default:
        return nullptr;
    }
}

// strerror_r comes in two shapes: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* ErrorText(const char* text, const char*)
{
    return text;
}
// The return type of strerror_r picks the overload at compile time, so a build calls just one of
// the two.
[[maybe_unused]] const char* ErrorText(int, const char* buffer)
{
    return buffer;
}

// The errno whose words Qt gave, or 0.
int ErrnoOfQtText(const QString& text)
{
    // Built once, on the first call, with the messages as they read at that moment; a later change
    // of locale or translation is not picked up.
    static const QHash<QString, int> byText = [] {
        QHash<QString, int> errnos;
        // Starts at 1, because 0 is the answer for a text that matches nothing.
        for (int error = 1; error < 256; ++error) {
            const QString words = qt_error_string(error);
            // Where two numbers share the same words, the lower one is kept.
            if (!errnos.contains(words))
                errnos.insert(words, error);
        }
        return errnos;
    }();
    return byText.value(text, 0);
}

} // namespace

QString SystemReason(int error)
{
    if (const char* russian = RussianReason(error))
        return QString::fromUtf8(russian);
    // Zeroed, so that it reads as an empty string if strerror_r writes nothing into it.
    char buffer[256] = {};
    return QString::fromLocal8Bit(ErrorText(strerror_r(error, buffer, sizeof buffer), buffer));
}

QString SystemReason(const QFileDevice& file)
{
    // For example, a file refused with EACCES carries Qt's words for it; they lead back to EACCES,
    // and the result is "отказано в доступе".
    const QString text = file.errorString();
    if (const int error = ErrnoOfQtText(text))
        return SystemReason(error);
    // A folder opens for reading without an errno; Qt refuses it itself.
    if (file.error() == QFileDevice::OpenError && QFileInfo(file.fileName()).isDir())
        return SystemReason(EISDIR);
    // No errno matched and it is not a folder, so Qt's own wording is passed on unchanged.
    return text;
}

} // namespace korvalen
