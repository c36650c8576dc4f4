#include "common/Paths.h"

#include <QCoreApplication>

namespace korvalen {

namespace {
QString& exeFolderOverride()
{
    static QString folder;
    return folder;
}
} // namespace

QString ExeFolder()
{
    QString folder = exeFolderOverride();
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath();
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

void SetExeFolder(const QString& folder)
{
    exeFolderOverride() = folder;
}

void SetExeFolderForTesting(const QString& folder)
{
    SetExeFolder(folder);
}

QString ExtractBareName(const QString& path)
{
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

} // namespace korvalen
