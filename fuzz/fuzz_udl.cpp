// The Data Link reader on any bytes: settings or a korvalen::Error, never a crash, a leak
// or a hang. A file that reads is taken on as a connection would take it (server address,
// database path, ODBC connection string), and the ODBC string built for SQL Server must
// give every value back exactly as the file had it, the password above all, read the way
// its driver reads it.

#include "common/Error.h"
#include "common/Paths.h"
#include "data/OdbcDriver.h"
#include "data/Udl.h"
#include "FuzzSupport.h"

#include <QMap>

using namespace korvalen;
using namespace korvalen::data;

namespace {

// KEY={value};...: an ODBC connection string as the driver reads it. FreeTDS takes a braced
// value as it is up to the first "};"; ODBC's rule reads "}}" as a "}".
QMap<QString, QString> parseOdbc(const QString& s, bool freeTds)
{
    fuzz::check(s.endsWith(QLatin1Char(';')), "ODBC string: no ';' at the end", s);
    QMap<QString, QString> pairs;
    qsizetype i = 0;
    while (i < s.size()) {
        const qsizetype eq = s.indexOf(QLatin1Char('='), i);
        fuzz::check(eq > i, "ODBC string: a key without '='", s);
        const QString key = s.mid(i, eq - i).toUpper();
        i = eq + 1;
        fuzz::check(i < s.size() && s[i] == QLatin1Char('{'), "ODBC value not in braces", s);
        QString value;
        if (freeTds) {
            const qsizetype end = s.indexOf(QLatin1String("};"), i + 1);
            fuzz::check(end > i, "ODBC value: no closing brace", s);
            value = s.mid(i + 1, end - i - 1);
            i = end + 1;
        } else {
            for (++i;; ++i) {
                fuzz::check(i < s.size(), "ODBC value: no closing brace", s);
                if (s[i] == QLatin1Char('}')) {
                    if (i + 1 < s.size() && s[i + 1] == QLatin1Char('}')) {
                        value += QLatin1Char('}');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += s[i];
            }
        }
        fuzz::check(!pairs.contains(key), "ODBC string: a key twice", s);
        pairs.insert(key, value);
        fuzz::check(s[i] == QLatin1Char(';'), "ODBC string: text after a value", s);
        ++i;
    }
    return pairs;
}

void takeOn(const UdlSettings& s)
{
    switch (s.kind) {
    case ProviderKind::Sqlite:
        fuzz::check(!sqliteDatabasePath(s).isEmpty(), "no SQLite database path");
        break;
    case ProviderKind::PostgreSql:
        (void)parsePostgreSqlDataSource(s.dataSource(), s.origin);
        break;
    case ProviderKind::Odbc:
        (void)odbcConnectionString(s);
        break;
    case ProviderKind::SqlServer: {
        const auto odbc = parseOdbc(odbcConnectionString(s), odbcDriverFamily(sqlServerDriver(s)) ==
                                                                 OdbcDriverFamily::FreeTds);
        if (s.integratedSecurity()) {
            fuzz::check(!odbc.contains(QStringLiteral("PWD")), "a password with SSPI");
        } else {
            fuzz::check(odbc.value(QStringLiteral("PWD")) == s.password(), "password changed");
            fuzz::check(odbc.value(QStringLiteral("UID")) == s.userId(), "user changed");
        }
        if (!s.initialCatalog().isEmpty())
            fuzz::check(odbc.value(QStringLiteral("DATABASE")) == s.initialCatalog(),
                        "database changed");
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool folder = (SetExeFolderForTesting(QStringLiteral("/opt/korvalen")), true);
    (void)folder;
    try {
        takeOn(parseUdl(fuzz::bytesOf(data, size), QStringLiteral("Settings.udl")));
    } catch (const Error& e) {
        fuzz::check(e.message().contains(QStringLiteral("Settings.udl")),
                    "an error that does not name the file", e.message());
    }
    return 0;
}
