// The settings file on any bytes. The input's first line is a value to store, the rest is
// Settings.ini as found on disk. Reading a text file never fails; a value written reads back as it
// was (cut to the length a read returns) and the other keys keep their values. A file that is not
// text (a NUL byte) is refused with an error and left as it was.

#include "common/Error.h"
#include "FuzzSupport.h"
#include "settings/IniFile.h"

using namespace korvalen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const qsizetype lineEnd = input.indexOf('\n');
    const QString value = QString::fromUtf8(input.left(lineEnd < 0 ? 0 : lineEnd));
    const QString path = fuzz::scratchPath(QStringLiteral("Settings.ini"));
    fuzz::writeFile(path, lineEnd < 0 ? input : input.mid(lineEnd + 1));

    IniFile ini(path);
    const QString missing = QStringLiteral("\x01missing");
    const QStringList others{QStringLiteral("Def"), QStringLiteral("Fields"),
                             QStringLiteral("FlagCompress")};
    QStringList before;
    try {
        for (const QString& key : others)
            before << ini.readString(QStringLiteral("Table"), key, missing);
        (void)ini.readBool(QStringLiteral("table"), QStringLiteral("flagcompress"), true);
    } catch (const Error& e) {
        // Only a file that is not text is refused, and then it is never rewritten.
        const QByteArray file = fuzz::readFile(path);
        fuzz::check(file.contains('\0') || file.size() > IniFile::MaxFileSize,
                    "a text file refused", e.message());
        try {
            ini.writeString(QStringLiteral("Table"), QStringLiteral("Table"), value);
            fuzz::fail("a refused file written");
        } catch (const Error&) {
        }
        fuzz::check(fuzz::readFile(path) == file, "a refused file changed");
        return 0;
    }

    try {
        ini.writeString(QStringLiteral("Table"), QStringLiteral("Table"), value);
    } catch (const Error& e) {
        fuzz::check(value.contains(QLatin1Char('\r')) || value.contains(QChar(0)),
                    "a value refused", e.message());
        return 0;
    }
    const QString back = ini.readString(QStringLiteral("Table"), QStringLiteral("Table"), missing);
    fuzz::check(back == value.left(IniFile::MaxValueLength), "the value read back differs",
                value + QStringLiteral(" -> ") + back);
    for (int i = 0; i < others.size(); ++i)
        fuzz::check(ini.readString(QStringLiteral("Table"), others[i], missing) == before[i],
                    "another key changed", others[i]);
    return 0;
}
