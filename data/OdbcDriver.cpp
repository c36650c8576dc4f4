/*
 * Finds the driver family behind a driver name or a data source, and reads freetds.conf for a
 * server. A data source leads to its Driver entry in odbc.ini, that to a library in odbcinst.ini,
 * and the library's file name to the family; the driver's own name is judged only when no library
 * is registered under it. The configuration reader stands apart and fills one FreeTdsConf over the
 * candidate files. Nothing is kept here between calls, and an entry or file that cannot be read
 * counts as absent instead of raising an error.
 */
#include "data/OdbcDriver.h"

#include <odbcinst.h>
#include <pwd.h>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>
#include <vector>

namespace korvalen::data {

namespace {

// An entry of an ini file unixODBC keeps (odbc.ini, odbcinst.ini).
QString profileValue(const QString& section, const QString& key, const char* file)
{
    if (section.trimmed().isEmpty())
        return {};
    char buffer[1024] = {};
    const int length =
        SQLGetPrivateProfileString(section.toUtf8().constData(), key.toUtf8().constData(), "",
                                   buffer, int(sizeof buffer), file);
    if (length <= 0)
        return {};
    // The length is capped at 1023, so the conversion stays inside the buffer whatever length the
    // call reports.
    return QString::fromUtf8(buffer, qMin<int>(length, int(sizeof buffer) - 1)).trimmed();
}

OdbcDriverFamily familyOfLibrary(const QString& library)
{
    // Only the file name counts, not its directories: "/usr/lib/libtdsodbc.so.0" is judged as
    // "libtdsodbc.so.0" and gives FreeTds.
    const QString file = QFileInfo(library).fileName().toLower();
    if (file.contains(QLatin1String("tdsodbc")))
        return OdbcDriverFamily::FreeTds;
    if (file.contains(QLatin1String("msodbcsql")))
        return OdbcDriverFamily::Microsoft;
    return OdbcDriverFamily::Other;
}

// FreeTDS reads its configuration from the home directory of the user the process runs as,
// not from $HOME.
QString homeDirectory()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found null when the user has no entry, so both are tested. pw_dir
    // points into buffer and must be converted before the function returns.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return {};
    return QString::fromLocal8Bit(found->pw_dir);
}

// Text with its runs of blanks made one blank, as FreeTDS reads an option or a value.
QString collapsed(QStringView text)
{
    QString out;
    bool blank = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            blank = true;
            continue;
        }
        // A blank is written only once a further character follows, which drops leading and
        // trailing ones: "  tds   version " becomes "tds version".
        if (blank && !out.isEmpty())
            out += QLatin1Char(' ');
        blank = false;
        out += c;
    }
    return out;
}

// Reads one freetds.conf as FreeTDS does: its [global] section, then the server's; every
// option met goes into conf (the last one wins). Returns whether the file has the section.
bool readFreeTdsConf(const QString& path, const QString& server, FreeTdsConf& conf)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    conf.file = path;
    const QByteArray text = file.readAll();
    bool found = false;
    // Two passes over the same text let the server's options replace the global ones even where
    // [global] stands last in the file.
    for (const QString& section : {QStringLiteral("global"), server}) {
        bool inside = false;
        for (const QByteArray& rawLine : text.split('\n')) {
            const QString line = QString::fromUtf8(rawLine).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
                line.startsWith(QLatin1Char('#')))
                continue;
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            // Without a "=" the index is -1 and left() keeps the whole line, which is how a
            // section header passes through here too.
            const QString option = collapsed(QStringView(line).left(equals)).toLower();
            if (option.isEmpty())
                continue;
            if (option.startsWith(QLatin1Char('['))) {
                const qsizetype close = option.indexOf(QLatin1Char(']'));
                // For "[global]" close is 7 and six characters are taken from position 1; without
                // a closing bracket the rest of the line is the name.
                const QString name = option.mid(1, close < 0 ? -1 : close - 1);
                inside = name.compare(section, Qt::CaseInsensitive) == 0;
                if (inside && section == server)
                    found = true;
                continue;
            }
            if (!inside)
                continue;
            // A value ends at a ";" or a "#".
            QStringView value = equals < 0 ? QStringView() : QStringView(line).mid(equals + 1);
            for (qsizetype i = 0; i < value.size(); ++i) {
                if (value[i] == QLatin1Char(';') || value[i] == QLatin1Char('#')) {
                    value.truncate(i);
                    break;
                }
            }
            conf.settings.insert(option, collapsed(value));
        }
        if (server.isEmpty())
            break;
    }
    return found;
}

} // namespace

OdbcDriverFamily odbcDriverFamily(const QString& driver)
{
    QString name = driver.trimmed();
    if (name.startsWith(QLatin1Char('{')) && name.endsWith(QLatin1Char('}')))
        name = name.mid(1, name.size() - 2);
    // A slash marks a library path, which needs no lookup in odbcinst.ini.
    if (name.contains(QLatin1Char('/')))
        return familyOfLibrary(name);
    const QString library = profileValue(name, QStringLiteral("Driver"), "odbcinst.ini");
    if (!library.isEmpty())
        return familyOfLibrary(library);
    const QString lower = name.toLower();
    // FreeTDS is tested first, so a name holding both "freetds" and "sql server" counts as
    // FreeTds.
    if (lower.contains(QLatin1String("freetds")) || lower.contains(QLatin1String("tdsodbc")))
        return OdbcDriverFamily::FreeTds;
    if (lower.contains(QLatin1String("sql server")))
        return OdbcDriverFamily::Microsoft;
    return OdbcDriverFamily::Other;
}

QString odbcIniValue(const QString& dsn, const QString& key)
{
    return profileValue(dsn, key, "odbc.ini");
}

OdbcDriverFamily odbcDsnDriverFamily(const QString& dsn)
{
    const QString driver = odbcIniValue(dsn, QStringLiteral("Driver"));
    return driver.isEmpty() ? OdbcDriverFamily::Other : odbcDriverFamily(driver);
}

FreeTdsConf freeTdsConf(const QString& section)
{
    QStringList files;
    if (const QByteArray conf = qgetenv("FREETDSCONF"); !conf.isEmpty())
        files << QString::fromLocal8Bit(conf);
    if (const QByteArray root = qgetenv("FREETDS"); !root.isEmpty())
        files << QString::fromLocal8Bit(root) + QStringLiteral("/etc/freetds.conf");
    if (const QString home = homeDirectory(); !home.isEmpty())
        files << home + QStringLiteral("/.freetds.conf");
    files << QStringLiteral("/etc/freetds/freetds.conf");
    FreeTdsConf conf;
    for (const QString& path : files) {
        // Files without the section still leave their [global] options in conf; later files
        // overwrite those they set again. With an empty section no file ends the search.
        if (readFreeTdsConf(path, section, conf)) {
            conf.found = true;
            break;
        }
    }
    return conf;
}

} // namespace korvalen::data
