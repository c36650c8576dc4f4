// The stored name -> staging path rule on any name: a path directly inside the staging
// folder, named by the name's last part after "/" or "\", or an error for a name with no
// file name in it. Never a path outside the folder, whatever the name holds.

#include "common/Error.h"
#include "common/Paths.h"
#include "FuzzSupport.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <QDir>

using namespace korvalen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString name = QString::fromUtf8(fuzz::bytesOf(data, size));
    const QString bare = ExtractBareName(name);
    const bool refusable = bare.isEmpty() || bare == QLatin1String(".") ||
                           bare == QLatin1String("..") || bare.contains(QChar(0));
    for (const QString& folder : {QStringLiteral("/exe/temp"), QStringLiteral("/exe/temp/")}) {
        QString path;
        try {
            path = StagingPath(folder, name);
        } catch (const Error& e) {
            fuzz::check(refusable, "a file name refused", e.message());
            continue;
        }
        fuzz::check(!refusable, "a name with no file name accepted", path);
        fuzz::check(path == QStringLiteral("/exe/temp/") + bare, "not the bare name in the folder",
                    path);
        const QString last = path.mid(10);
        fuzz::check(!last.contains(QLatin1Char('/')) && !last.contains(QLatin1Char('\\')),
                    "a separator in the staged name", path);
        fuzz::check(QDir::cleanPath(path) == path, "a path that resolves elsewhere", path);
    }
    return 0;
}
