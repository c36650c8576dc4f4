/*
 * Decides which folder holds the program's files and creates it when needed. ChooseFilesFolder
 * only makes the choice; UseFilesFolder stores it in one process-wide value, which ExeFolder and
 * CurrentFilesFolder then read, and PrepareFilesFolder creates it on disk. Stored paths end with a
 * slash, so callers can append a file name directly. The stored value has no lock.
 */
#include "common/Paths.h"

#include "common/Error.h"
#include "common/SystemError.h"

#include <cerrno>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

#ifndef KORVALEN_INSTALL_BINDIR
#define KORVALEN_INSTALL_BINDIR ""
#endif

namespace korvalen {

namespace {
FilesFolder& filesFolderOverride()
{
    static FilesFolder folder;
    return folder;
}

QString WithSlash(QString folder)
{
    // "/opt/app" becomes "/opt/app/", while "/" stays as it is.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

// $XDG_CONFIG_HOME, or ~/.config where it is unset; a relative value is ignored, as the
// XDG rules say (Qt's QStandardPaths would take it from the current folder).
QString ConfigHome()
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (QDir::isAbsolutePath(config))
        return QDir::cleanPath(config);
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.config"));
}

} // namespace

QString ExeFolder()
{
    const QString& folder = filesFolderOverride().path;
    return folder.isEmpty() ? WithSlash(QCoreApplication::applicationDirPath()) : folder;
}

FilesFolder ChooseFilesFolder(const QString& exeFolder)
{
    return ChooseFilesFolder(exeFolder, QStringLiteral(KORVALEN_INSTALL_BINDIR));
}

FilesFolder ChooseFilesFolder(const QString& exeFolder, const QString& installFolder)
{
    const QFileInfo exe(exeFolder);
    // Symbolic links are resolved on both sides: where /bin links to /usr/bin, a run from /bin
    // matches an install folder of /usr/bin. The result is empty for a folder that does not exist,
    // and the test below keeps two missing folders from counting as equal.
    const QString canonical = exe.canonicalFilePath();
    const bool installed = !canonical.isEmpty() && !installFolder.isEmpty() &&
                           canonical == QFileInfo(installFolder).canonicalFilePath();
    // Creating a file takes both write and search permission on the folder; access() answers
    // for this user and says no on a read-only mount, root included.
    if (!installed && exe.isDir() && exe.isWritable() && exe.isExecutable())
        return {WithSlash(exe.absoluteFilePath()), FilesFolder::Kind::Executable};
    return {WithSlash(ConfigHome() + QStringLiteral("/korvalen")), FilesFolder::Kind::User};
}

void UseFilesFolder(const FilesFolder& folder)
{
    // An empty path drops the given kind too, so the default is back as a whole.
    filesFolderOverride() =
        folder.path.isEmpty() ? FilesFolder{} : FilesFolder{WithSlash(folder.path), folder.kind};
}

FilesFolder CurrentFilesFolder()
{
    const FilesFolder& folder = filesFolderOverride();
    return folder.path.isEmpty() ? FilesFolder{ExeFolder(), FilesFolder::Kind::Executable} : folder;
}

void MakeFolder(const QString& path, bool userOnly)
{
    // Works from the deepest folder upwards: each call makes its parent first, and the recursion
    // ends at the first ancestor that is already a folder. For /home/u/.config/korvalen with only
    // /home/u present, .config is made, then korvalen.
    const QFileInfo info(path);
    if (info.isDir())
        return;
    const auto refused = [&path](const QString& reason) {
        return Error(QStringLiteral("Не удалось создать папку «%1»: %2").arg(path, reason));
    };
    // isSymLink() catches a link whose target is missing, for which exists() says false.
    if (info.exists() || info.isSymLink())
        throw refused(QStringLiteral("на её месте файл"));
    // Missing parents get the same mode as the folder itself; existing ones keep theirs.
    MakeFolder(info.path(), userOnly);
    // The umask still applies: 0777 under a umask of 022 gives 0755.
    if (::mkdir(QFile::encodeName(path).constData(), userOnly ? S_IRWXU : 0777) == 0)
        return;
    // Copied at once, because the calls below may change errno.
    const int error = errno;
    // Made meanwhile by someone else: a folder is what was asked for.
    if (error == EEXIST && QFileInfo(path).isDir())
        return;
    // EEXIST gets this far only when something other than a folder holds the name.
    throw refused(error == EEXIST ? QStringLiteral("на её месте файл") : SystemReason(error));
}

void PrepareFilesFolder(const FilesFolder& folder)
{
    if (folder.kind != FilesFolder::Kind::User)
        return;
    // Without the trailing slash info.path() in MakeFolder gives the real parent; with it, it
    // would give the same folder again.
    const QString path = QDir::cleanPath(folder.path);
    MakeFolder(path, true);
    MakeFolder(path + QStringLiteral("/temp"), true);
}

QString FilesFolderText(const FilesFolder& folder)
{
    QString why;
    switch (folder.kind) {
    case FilesFolder::Kind::Executable:
        why = QStringLiteral("папка программы");
        break;
    case FilesFolder::Kind::User:
        why = QStringLiteral("папка пользователя: программа установлена в «%1»")
                  .arg(QCoreApplication::applicationDirPath());
        break;
    case FilesFolder::Kind::Chosen:
        why = QStringLiteral("указана параметром --config");
        break;
    }
    // Both values go in with one arg() call, so a "%1" or "%2" inside a folder's name is not taken
    // for a placeholder.
    return QStringLiteral("Settings.ini, Settings.udl и temp: %1 (%2)")
        .arg(WithSlash(folder.path), why);
}

QString MissingConnectionFileText(const QString& folder)
{
    // One sample and where the others are: provider lines are long, and a message box would
    // break each of them over several lines.
    const QString path = WithSlash(folder);
    // A single arg() fills both places marked %1.
    return QStringLiteral("Нет файла подключения «%1Settings.udl». Положите Settings.udl в папку "
                          "«%1»: строка [oledb], строка комментария и строка подключения, "
                          "например для базы SQLite (путь к ней — от этой папки):\n"
                          "[oledb]\n"
                          "; Everything after this line is an OLE DB initstring\n"
                          "Provider=SQLite;Data Source=files.sqlite\n"
                          "Строки подключения PostgreSQL, SQL Server и источников ODBC — в "
                          "разделе «Settings.udl» файла README.md (в установленном пакете: "
                          "/usr/share/doc/korvalen/README.md)")
        .arg(path);
}

void SetExeFolderForTesting(const QString& folder, FilesFolder::Kind kind)
{
    UseFilesFolder({folder, kind});
}

QString ExtractBareName(const QString& path)
{
    // lastIndexOf gives -1 when a separator is absent, so a bare name yields cut = -1 and mid(0)
    // returns all of it. For "C:\docs/a.txt" the positions are 7 and 2, and mid(8) gives "a.txt".
    // A path that ends in a separator gives an empty name.
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

} // namespace korvalen
