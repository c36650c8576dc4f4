/*
 * Checks the way from a Data Link file to a usable connection setting: bytes are decoded and split
 * into key and value pairs, these become a UdlSettings, and from it come server addresses, an ODBC
 * connection string, a SQLite path or a backend. Most cases are tables, where a slot ending in
 * _data supplies rows to the slot of the same name. Bad input must raise an error whose text is
 * checked for what it names and for what it must not show. Some tests change process-wide state,
 * namely environment variables and the program folder, and put it back before the next slot runs.
 * Nothing here opens a connection to a server.
 */
#include "common/Error.h"
#include "common/Paths.h"
#include "data/Connection.h"
#include "data/OdbcBackend.h"
#include "data/OdbcDriver.h"
#include "data/Udl.h"
#include "support/ErrorOf.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/resource.h>

using namespace korvalen;
using namespace korvalen::data;
using namespace korvalen::testing;

namespace {

// Points FreeTDS's configuration at these files until the guard ends.
auto setFreeTdsEnvironment(const QString& conf, const QString& root)
{
    // qgetenv gives a null array for a variable that is not set and an empty one for a variable
    // set to nothing; the guard below relies on that difference.
    const QByteArray savedConf = qgetenv("FREETDSCONF");
    const QByteArray savedRoot = qgetenv("FREETDS");
    qputenv("FREETDSCONF", QFile::encodeName(conf));
    // An empty root removes FREETDS instead of setting it to an empty path.
    if (root.isEmpty())
        qunsetenv("FREETDS");
    else
        qputenv("FREETDS", QFile::encodeName(root));
    // Captures by value, because the saved arrays are locals that are gone when the guard runs.
    // The caller must keep the guard in a named variable: a discarded one would restore the
    // environment at once.
    return qScopeGuard([=] {
        for (const auto& [name, value] :
             {std::pair{"FREETDSCONF", savedConf}, std::pair{"FREETDS", savedRoot}}) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    });
}

// Builds a file as Windows writes it: byte order mark, header, comment line, string, CRLF line
// ends. QStringEncoder writes no mark by default, so the two bytes FF FE are put in front by hand.
QByteArray utf16Udl(const QString& init)
{
    const QString text = QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB "
                                        "initstring\r\n") +
                         init + QStringLiteral("\r\n");
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return QByteArray("\xFF\xFE", 2) + QByteArray(encoder(text));
}

} // namespace

class TestUdl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One string in four encodings, all of which must give the same settings. The header's case,
    // blank lines, comment lines and the kind of line end must make no difference.
    void encodings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The password is in quotes, so its ";" does not end the part, and the doubled quote
        // stands for one: p;w""d is read as p;w"d. The Cyrillic values show whether the text was
        // decoded properly.
        const QString init = QStringLiteral(
            "Provider=PostgreSQL;Password=\"p;w\"\"d\";User ID=Пётр;Initial Catalog=База;Data "
            "Source=db.local:5433");
        QTest::newRow("UTF-16LE with BOM, CRLF") << utf16Udl(init);
        // Without a mark the encoding has to be recognised from the bytes themselves.
        QTest::newRow("UTF-16LE without BOM") << QByteArray(
            QStringEncoder(QStringEncoder::Utf16LE)(QStringLiteral("[oledb]\n") + init));
        QTest::newRow("UTF-8 with BOM")
            << QByteArray("\xEF\xBB\xBF[oledb]\n; comment\n") + init.toUtf8() + "\n";
        QTest::newRow("UTF-8, blank lines, LF") << QByteArray("\n[OLEDB]\n\n; c\n") + init.toUtf8();
    }
    void encodings()
    {
        QFETCH(QByteArray, bytes);
        const UdlSettings s = parseUdl(bytes, QStringLiteral("x.udl"));
        QCOMPARE(s.kind, ProviderKind::PostgreSql);
        QCOMPARE(s.password(), QStringLiteral("p;w\"d"));
        QCOMPARE(s.userId(), QStringLiteral("Пётр"));
        QCOMPARE(s.initialCatalog(), QStringLiteral("База"));
        // The data source stays one string in the settings and is taken apart only here:
        // "db.local:5433" gives host db.local and port 5433.
        const ServerAddress a = parsePostgreSqlDataSource(s.dataSource(), s.origin);
        QCOMPARE(a.host, QStringLiteral("db.local"));
        QCOMPARE(a.port, 5433);
    }

    // The splitting rules in one string. Keys are trimmed and put in lower case, so "  data SOURCE
    // " is found as "data source". In single quotes '' stands for one apostrophe. A doubled "=" in
    // a key is a literal one, so "Key==Eq=v" is key "key=eq" with value v. A quoted value may hold
    // ";" and "=".
    void initString()
    {
        const auto pairs = splitInitString(
            QStringLiteral("  data SOURCE = srv ;PASSWORD='it''s';Key==Eq=v;Extended "
                           "Properties=\"DRIVER={X};A=1\";Empty=;"),
            QStringLiteral("t"));
        QCOMPARE(pairs.value(QStringLiteral("data source")), QStringLiteral("srv"));
        QCOMPARE(pairs.value(QStringLiteral("password")), QStringLiteral("it's"));
        QCOMPARE(pairs.value(QStringLiteral("key=eq")), QStringLiteral("v"));
        QCOMPARE(pairs.value(QStringLiteral("extended properties")),
                 QStringLiteral("DRIVER={X};A=1"));
        // A key with nothing after "=" is kept with an empty value, unlike a key without "=",
        // which is an error.
        QVERIFY(pairs.contains(QStringLiteral("empty")));
    }

    // Provider names count in any case and with or without a version at the end: "sqlncli11.1" and
    // "SQLNCLI.1" are the same kind. MSDASQL has a kind of its own, since its data source names an
    // ODBC entry and not a server.
    void providers_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<ProviderKind>("kind");
        QTest::newRow("SQLNCLI.1") << "SQLNCLI.1" << ProviderKind::SqlServer;
        QTest::newRow("SQLNCLI10") << "SQLNCLI10" << ProviderKind::SqlServer;
        QTest::newRow("sqlncli11.1") << "sqlncli11.1" << ProviderKind::SqlServer;
        QTest::newRow("SQLOLEDB.1") << "SQLOLEDB.1" << ProviderKind::SqlServer;
        QTest::newRow("MSOLEDBSQL19") << "MSOLEDBSQL19" << ProviderKind::SqlServer;
        QTest::newRow("MSDASQL.1") << "MSDASQL.1" << ProviderKind::Odbc;
        QTest::newRow("SQLite") << "SQLite" << ProviderKind::Sqlite;
        QTest::newRow("postgresql") << "postgresql" << ProviderKind::PostgreSql;
    }
    void providers()
    {
        QFETCH(QString, provider);
        QFETCH(ProviderKind, kind);
        const UdlSettings s = parseInitString(
            QStringLiteral("Provider=%1;Data Source=h;User ID=u;Password=p").arg(provider),
            QStringLiteral("t"));
        QCOMPARE(s.kind, kind);
    }

    // Each row is a whole file and a piece of the message it must cause. The pieces are Russian
    // because the messages are; they need only be contained in the text, so the wording around
    // them may change.
    void badFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("fragment");
        QTest::newRow("empty") << QByteArray() << "пуст";
        QTest::newRow("no header") << QByteArray("Provider=SQLite;Data Source=a.db") << "[oledb]";
        QTest::newRow("no init string")
            << QByteArray("[oledb]\n; only a comment\n") << "нет строки подключения";
        QTest::newRow("unterminated quote")
            << QByteArray("[oledb]\nProvider=SQLite;Data Source=\"a.db") << "незакрытая кавычка";
        // Parts are counted from 1: "Provider=SQLite" is part 1, and "Data Source" without "=" is
        // part 2.
        QTest::newRow("key without value")
            << QByteArray("[oledb]\nProvider=SQLite;Data Source") << "нет «=» в части 2";
        // The message repeats the name it did not know and lists the supported ones, so this row
        // changes when a provider is added to that list.
        QTest::newRow("unknown provider")
            << QByteArray("[oledb]\nProvider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb")
            << "неизвестный поставщик «Microsoft.Jet.OLEDB.4.0». Поддерживаемые поставщики: "
               "SQLite, "
               "PostgreSQL, MSDASQL";
        QTest::newRow("no provider")
            << QByteArray("[oledb]\nData Source=a.db") << "не указан поставщик";
        QTest::newRow("no data source") << QByteArray("[oledb]\nProvider=SQLite") << "Data Source";
        QTest::newRow("sql server without login")
            << QByteArray("[oledb]\nProvider=SQLNCLI11;Data Source=srv") << "User ID";
        // 99999 is above 65535, the highest port. The address is thus checked while the file is
        // read, not first when connecting.
        QTest::newRow("bad port") << QByteArray("[oledb]\nProvider=PostgreSQL;Data Source=h:99999")
                                  << "порта";
        QTest::newRow("bad integrated security")
            << QByteArray("[oledb]\nProvider=SQLOLEDB;Data Source=h;Integrated Security=maybe")
            << "Integrated Security";
        // C3 announces a two-byte character, but 28 cannot be its second byte.
        QTest::newRow("invalid UTF-8")
            << QByteArray("[oledb]\nProvider=SQLite;Data Source=\xC3\x28") << "кодировке";
        // Seven bytes: the mark, two whole characters and half of a third. The length is given
        // because the text holds zero bytes, at the first of which a plain C string would end.
        QTest::newRow("odd UTF-16") << QByteArray("\xFF\xFE[\0o\0l", 7) << "UTF-16";
        // The length of 16 keeps the zero bytes in the middle. The file fails on its first byte,
        // as 89 cannot begin a UTF-8 character.
        QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) << "кодировке";
        // The byte C1 never occurs in valid UTF-8, so text in an old one-byte code page is refused
        // instead of being read as wrong letters.
        QTest::newRow("Windows-1251 text")
            << QByteArray("[oledb]\r\nProvider=SQLite;Data Source=\xC1\xE0\xE7\xE0.db\r\n")
            << "кодировке";
        // With the high byte first, ASCII text becomes a zero byte before each letter. That is
        // still valid UTF-8, so it is the zero characters that give the file away.
        QTest::newRow("UTF-16BE without BOM")
            << QByteArray(QStringEncoder(QStringEncoder::Utf16BE)(
                   QStringLiteral("[oledb]\r\nProvider=SQLite;Data Source=a.db\r\n")))
            << "нулевые символы";
        // The login is incomplete too, but the message must be about LocalDB, the reason that
        // cannot be cured by adding a key.
        QTest::newRow("LocalDB")
            << QByteArray("[oledb]\nProvider=MSOLEDBSQL;Data Source=(localdb)\\v11;User ID=u")
            << "LocalDB";
    }
    // Goes through a real file, written without text mode so that the bytes arrive unchanged. The
    // message must hold the path as well as the reason, so that the user knows which file to mend.
    void badFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, fragment);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Settings.udl"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        const QString message = errorOf([&] { readUdlFile(path); });
        QVERIFY2(message.contains(fragment), qPrintable(message));
        QVERIFY2(message.contains(path), qPrintable(message));
    }

    // A password holding ";" that was not put in quotes breaks the string apart; the error
    // shows no part of it.
    void unquotedPasswordWithSemicolon_data()
    {
        // The parts are the pieces after the first ";", which the message must not show. With
        // "ab;cdef" the string's fifth part is "cdef", which has no "=". With "ab;cd=ef;gh" the
        // fifth part looks like a proper pair, and only the sixth, "gh", fails.
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("parts");
        QTest::newRow("one ;") << "ab;cdef" << QStringList{"cdef"};
        QTest::newRow("a = after it") << "ab;cd=ef;gh" << QStringList{"cd", "ef", "gh"};
    }
    void unquotedPasswordWithSemicolon()
    {
        QFETCH(QString, password);
        QFETCH(QStringList, parts);
        const QString message = errorOf([&] {
            parseInitString(
                QStringLiteral("Provider=SQLNCLI11;Data Source=srv;User ID=sa;Password=") +
                    password,
                QStringLiteral("Settings.udl"));
        });
        // The message may give the number of the bad part, but not its text, since that text can
        // be a piece of a password.
        QVERIFY2(message.contains(QStringLiteral("нет «=» в части")), qPrintable(message));
        for (const QString& part : parts)
            QVERIFY2(!message.contains(part), qPrintable(message));
    }

    // A huge file is refused by its size, an endless device by what was read: neither is
    // read whole.
    void hugeAndEndlessFiles()
    {
        QTemporaryDir dir;
        const QString huge = dir.filePath(QStringLiteral("Settings.udl"));
        QFile f(huge);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file starts with a valid Data Link, so nothing but its size can be the reason for
        // refusing it.
        f.write(utf16Udl(QStringLiteral("Provider=SQLite;Data Source=a.db")));
        // Growing the file with resize gives it a size of 100 MiB without writing that much data.
        QVERIFY(f.resize(qint64(100) * 1024 * 1024));
        f.close();
        const QString endless = dir.filePath(QStringLiteral("endless.udl"));
        // A device reports no useful size, so a check of the size alone would let it through and
        // reading would never end. The limit has to hold for the bytes read too.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), endless));
        // ru_maxrss is the highest memory use of the process so far, in kilobytes on Linux. The
        // allowed growth of 32 * 1024 is therefore 32 MiB, well under the 100 MiB that reading the
        // first file whole would take.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        for (const QString& path : {huge, endless}) {
            const QString message = errorOf([&] { readUdlFile(path); });
            QVERIFY2(message.contains(QStringLiteral("слишком велик")) && message.contains(path),
                     qPrintable(message));
        }
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        QVERIFY2(after.ru_maxrss - before.ru_maxrss < 32 * 1024, "the file was read into memory");
    }

    // The usual shape of a file for SQL Server, in plain ASCII without a mark. It shows that a key
    // the tests do not look at, such as Persist Security Info, does no harm, that '' in a
    // single-quoted password becomes one apostrophe, and that the backslash before the instance is
    // kept.
    void plainAsciiFile()
    {
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("Settings.udl")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                "Provider=SQLNCLI.1;Persist Security Info=False;User ID=sa;Password='pa''ss';"
                "Initial Catalog=Files;Data Source=SRV\\SQLEXPRESS\r\n");
        f.close();
        const UdlSettings s = readUdlFile(f.fileName());
        QCOMPARE(s.kind, ProviderKind::SqlServer);
        QCOMPARE(s.password(), QStringLiteral("pa'ss"));
        QCOMPARE(s.dataSource(), QStringLiteral("SRV\\SQLEXPRESS"));
    }

    // A file that does not exist gets a message of its own ("not found") with the full path.
    void missingFile()
    {
        const QString message =
            errorOf([] { readUdlFile(QStringLiteral("/nonexistent/Settings.udl")); });
        QVERIFY2(message.contains(QStringLiteral("/nonexistent/Settings.udl")) &&
                     message.contains(QStringLiteral("не найден")),
                 qPrintable(message));
    }

    void sqlServerDataSource_data()
    {
        QTest::addColumn<QString>("dataSource");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("instance");
        QTest::newRow("host") << "srv"
                              << "srv" << -1 << "";
        QTest::newRow("instance") << "srv\\SQLEXPRESS"
                                  << "srv" << -1 << "SQLEXPRESS";
        QTest::newRow("port") << "10.0.0.5,1444"
                              << "10.0.0.5" << 1444 << "";
        // The protocol prefix is dropped and does not become part of the host.
        QTest::newRow("tcp prefix") << "tcp:srv,1433"
                                    << "srv" << 1433 << "";
        // Both "(local)" and "." are SQL Server's names for this machine and become localhost, as
        // the ODBC side needs a real host name.
        QTest::newRow("(local)") << "(local)"
                                 << "localhost" << -1 << "";
        QTest::newRow("dot instance") << ".\\INST"
                                      << "localhost" << -1 << "INST";
    }
    void sqlServerDataSource()
    {
        QFETCH(QString, dataSource);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, instance);
        const ServerAddress a = parseSqlServerDataSource(dataSource, QStringLiteral("t"));
        QCOMPARE(a.host, host);
        QCOMPARE(a.port, port);
        QCOMPARE(a.instance, instance);
    }

    // Unlike the SQL Server form, the port may follow a colon or a comma, and there is no
    // instance.
    void postgreSqlDataSource_data()
    {
        QTest::addColumn<QString>("dataSource");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("host") << "db"
                              << "db" << -1;
        QTest::newRow("colon") << "db:6432"
                               << "db" << 6432;
        QTest::newRow("comma") << "db,6432"
                               << "db" << 6432;
        // An IPv6 address is itself full of colons, so brackets mark where it ends. They are
        // removed: "[::1]:5433" gives ::1 and 5433.
        QTest::newRow("IPv6") << "[::1]:5433"
                              << "::1" << 5433;
    }
    void postgreSqlDataSource()
    {
        QFETCH(QString, dataSource);
        QFETCH(QString, host);
        QFETCH(int, port);
        const ServerAddress a = parsePostgreSqlDataSource(dataSource, QStringLiteral("t"));
        QCOMPARE(a.host, host);
        QCOMPARE(a.port, port);
    }

    // Each value quoted the way the driver behind the string reads it: FreeTDS takes a braced
    // value as it is up to "};" (no "}}" undoubled), Microsoft's driver and ODBC's rule double
    // "}". Encryption becomes the driver's own keys. Every string ends with ";".
    void odbcStrings_data()
    {
        QTest::addColumn<QString>("init");
        QTest::addColumn<QString>("expected");
        // These keys end each FreeTDS string made from a SQL Server provider, so a change to them
        // is made here once.
        const QString tail =
            QStringLiteral("TDS_Version={7.4};ClientCharset={UTF-8};TextSize={2147483647};");
        // This input and the FreeTDS output below it belong together: the rows that use them
        // differ only in their encryption keys.
        const QString sqlServer =
            QStringLiteral("Provider=SQLNCLI11.1;Data Source=srv;User ID=sa;Password=p;");
        const QString freeTds = QStringLiteral("DRIVER={FreeTDS};SERVER={srv};UID={sa};PWD={p};");
        // The "}" in a;b}c=d is not followed by ";", so FreeTDS reads on to the real end and gets
        // the password whole. The ";" and "=" inside the braces need nothing further.
        QTest::newRow("FreeTDS, hostile password")
            << "Provider=SQLNCLI11.1;Data Source=srv\\INST;Initial Catalog=Files;User "
               "ID=sa;Password=\"a;b}c=d\""
            << "DRIVER={FreeTDS};SERVER={srv\\INST};DATABASE={Files};UID={sa};PWD={a;b}c=d};" +
                   tail;
        // Nothing is doubled or removed: {u} becomes {{u}}, and p}}w} becomes {p}}w}}. The first
        // "};" in the latter is the closing one, so what is read back is again p}}w}.
        QTest::newRow("FreeTDS, doubled and trailing braces")
            << "Provider=SQLOLEDB;Data Source=srv;User ID={u};Password=p}}w}"
            << "DRIVER={FreeTDS};SERVER={srv};UID={{u}};PWD={p}}w}};" + tail;
        // FreeTDS then asks no Browser and still names the instance to the server.
        QTest::newRow("FreeTDS, instance and port")
            << "Provider=SQLOLEDB;Data Source=srv\\INST,1444;Integrated Security=SSPI"
            << "DRIVER={FreeTDS};SERVER={srv\\INST};PORT={1444};Trusted_Connection={Yes};" + tail;
        // With the certificate trusted there is nothing to check, so SERVER is enough and no
        // section of freetds.conf is needed. TrustServerCertificate itself has no FreeTDS key and
        // leaves no trace in the string.
        QTest::newRow("FreeTDS, encryption, certificate trusted")
            << sqlServer + "Use Encryption for Data=True;Trust Server Certificate=True"
            << freeTds + "Encryption={require};" + tail;
        // The short spellings of both keys, with yes for True, must give the same string as the
        // long ones above.
        QTest::newRow("FreeTDS, Encrypt=yes, TrustServerCertificate=yes")
            << sqlServer + "Encrypt=yes;TrustServerCertificate=yes"
            << freeTds + "Encryption={require};" + tail;
        // Encryption turned off adds no key at all.
        QTest::newRow("FreeTDS, encryption off")
            << sqlServer + "Use Encryption for Data=False" << freeTds + tail;
        // Microsoft's driver takes the port in SERVER, and no FreeTDS keys.
        QTest::newRow("Microsoft driver, port, SSPI")
            << "Provider=SQLOLEDB;Data Source=tcp:srv,1444;Integrated Security=SSPI;Driver=ODBC "
               "Driver 18 for SQL Server"
            << "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv,1444};"
               "Trusted_Connection={Yes};";
        // Here "}" is doubled: u}1 becomes {u}}1} and p};w becomes {p}};w}. A "};" inside a
        // password is thus no obstacle for this driver, while FreeTDS has to refuse it.
        QTest::newRow("Microsoft driver, braces doubled, Strict")
            << "Provider=MSOLEDBSQL;Data Source=srv\\INST;User ID=u}1;Password=\"p};w\";"
               "Driver=ODBC Driver 17 for SQL Server;Use Encryption for Data=Strict"
            << "DRIVER={ODBC Driver 17 for SQL Server};SERVER={srv\\INST};UID={u}}1};"
               "PWD={p}};w};Encrypt={strict};";
        // The driver's name may come in braces already and must not get a second pair. Mandatory
        // is another word for yes.
        QTest::newRow("Microsoft driver, Encrypt, TrustServerCertificate")
            << "Provider=MSOLEDBSQL;Data Source=srv;Integrated Security=SSPI;Driver={ODBC "
               "Driver 18 for SQL Server};Encrypt=Mandatory;TrustServerCertificate=True"
            << "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv};Trusted_Connection={Yes};"
               "Encrypt={yes};TrustServerCertificate={yes};";
        // Optional is written as an explicit no instead of being left out, since driver 18
        // encrypts by default.
        QTest::newRow("Microsoft driver, Optional")
            << "Provider=MSOLEDBSQL;Data Source=srv;Integrated Security=SSPI;Driver=ODBC Driver "
               "18 for SQL Server;Use Encryption for Data=Optional"
            << "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv};Trusted_Connection={Yes};"
               "Encrypt={no};";
        // The PostgreSQL and SQLite drivers take braces literally (except in PWD): only
        // values that need them get them.
        QTest::newRow("MSDASQL DSN")
            << "Provider=MSDASQL.1;Data Source=Files DSN;User ID=Пётр;Password=p}w"
            << "DSN=Files DSN;UID=Пётр;PWD=p}w;";
        // Three reasons for braces: a leading space in " db", a leading brace in {u, and a ";" in
        // the password. The quotes in the input keep the space from being trimmed.
        QTest::newRow("MSDASQL, values that need braces")
            << "Provider=MSDASQL;Data Source=dsn;Initial Catalog=\" db\";User "
               "ID={u;Password=\"a;b\""
            << "DSN=dsn;DATABASE={ db};UID={{u};PWD={a;b};";
        // Extended Properties is the base, and the other keys are added after it. It already ends
        // with ";", so no second one is put between. The password x}y; needs braces for its ";",
        // and its "}" is then doubled: {x}}y;}.
        QTest::newRow("MSDASQL driver string")
            << "Provider=MSDASQL;Extended Properties=\"DRIVER={PostgreSQL "
               "Unicode};SERVER=127.0.0.1;UID=k;\";Password=\"x}y;\""
            << "DRIVER={PostgreSQL Unicode};SERVER=127.0.0.1;UID=k;PWD={x}}y;};";
        // FreeTDS 1.3 knows neither Encrypt nor TrustServerCertificate.
        QTest::newRow("MSDASQL, FreeTDS driver string")
            << "Provider=MSDASQL;Extended Properties=\"DRIVER={FreeTDS};SERVER=h;Encrypt=yes;"
               "TrustServerCertificate=yes\";User ID=u;Password=x}}y"
            << "DRIVER={FreeTDS};SERVER=h;Encrypt=yes;TrustServerCertificate=yes;UID={u};"
               "PWD={x}}y};Encryption={require};";
        // The Microsoft driver gets braces here only where a value needs them, so a}b stays bare.
        // True and False become yes and no, and the False for trust is passed on, so the driver
        // checks the certificate.
        QTest::newRow("MSDASQL, Microsoft driver string")
            << "Provider=MSDASQL;Extended Properties=\"DRIVER={ODBC Driver 18 for SQL "
               "Server};SERVER=h\";User ID=u;Password=a}b;Use Encryption for Data=True;Trust "
               "Server Certificate=False"
            << "DRIVER={ODBC Driver 18 for SQL Server};SERVER=h;UID=u;PWD=a}b;Encrypt=yes;"
               "TrustServerCertificate=no;";
    }
    // Compares the whole string, so the order of the keys and the final ";" are part of what is
    // tested.
    void odbcStrings()
    {
        QFETCH(QString, init);
        QFETCH(QString, expected);
        QCOMPARE(odbcConnectionString(parseInitString(init, QStringLiteral("t"))), expected);
    }

    // A data source's values are quoted for the driver its odbc.ini entry names.
    void odbcStringForFreeTdsDsn()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("odbc.ini"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // One entry names the driver, the other gives the path of its library; both must be
        // recognised as FreeTDS.
        f.write("[Maps]\nDriver = FreeTDS\nServer = 10.0.0.5\nPort = 1433\n\n"
                "[MapsByPath]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n"
                "Server = 10.0.0.5\n");
        f.close();
        const QByteArray saved = qgetenv("ODBCINI");
        qputenv("ODBCINI", QFile::encodeName(ini));
        // Captures by reference, which is enough here because the guard and the saved value live
        // in the same function. As above, null means that the variable was not set.
        const auto restore = qScopeGuard([&] {
            if (saved.isNull())
                qunsetenv("ODBCINI");
            else
                qputenv("ODBCINI", saved);
        });
        for (const char* dsn : {"Maps", "MapsByPath"}) {
            const UdlSettings s = parseInitString(
                QStringLiteral("Provider=MSDASQL;Data Source=%1;User ID=u;Password=p}}w")
                    .arg(QLatin1String(dsn)),
                QStringLiteral("t"));
            // The braces around every value and the undoubled p}}w are the FreeTDS way of quoting.
            // Without the look into odbc.ini the values would be written by the general rule, as
            // in the "Files DSN" row above.
            QCOMPARE(odbcConnectionString(s),
                     QStringLiteral("DSN={%1};UID={u};PWD={p}}w};").arg(QLatin1String(dsn)));
        }
    }

    // A value the driver cannot be given, or an encryption setting that cannot be honoured,
    // is refused with a message naming the key, never the value.
    void refusedValues_data()
    {
        // The fragment names the key at fault, and the secret is a piece of the refused value. An
        // empty secret means that the row has nothing to hide.
        QTest::addColumn<QString>("init");
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<QString>("secret"); // never in the message
        const QString sqlServer = QStringLiteral("Provider=SQLNCLI11;Data Source=srv;");
        // FreeTDS would end the password at "};" and take "UID=sa" for a key of its own. It has no
        // way to write such a value, so the string is refused instead of being changed.
        QTest::newRow("FreeTDS, password holding };")
            << sqlServer + "User ID=sa;Password=\"ab};UID=sa\""
            << "значение параметра «Password» нельзя передать драйверу FreeTDS"
            << "ab};UID";
        QTest::newRow("FreeTDS, user holding };") << sqlServer + "User ID=\"Ива};нов\";Password=p"
                                                  << "«User ID»"
                                                  << "Ива";
        QTest::newRow("FreeTDS, database holding };")
            << sqlServer + "Initial Catalog=\"Да};нные\";User ID=u;Password=p"
            << "«Initial Catalog»"
            << "Да";
        // The same limit applies when FreeTDS is named only inside Extended Properties.
        QTest::newRow("FreeTDS string of MSDASQL, password holding };")
            << "Provider=MSDASQL;Extended Properties=\"DRIVER={FreeTDS};SERVER=h\";"
               "Password=\"p};w\""
            << "«Password»"
            << "p};w";
        // A wrong setting is shown in the message, as it is no secret and the user has to find it.
        QTest::newRow("unknown encryption value")
            << sqlServer + "User ID=u;Password=p;Use Encryption for Data=Maybe"
            << "недопустимое значение «Maybe» параметра «Use Encryption for Data»"
            << "";
        QTest::newRow("unknown trust value")
            << sqlServer + "User ID=u;Password=p;Encrypt=yes;TrustServerCertificate=perhaps"
            << "параметра «TrustServerCertificate»"
            << "";
        // FreeTDS checks certificates only for a server taken from its configuration, and SERVER
        // bypasses that. The string here is the user's own, so the message asks for SERVERNAME
        // instead of rewriting it.
        QTest::newRow("FreeTDS string naming SERVER, certificate to check")
            << "Provider=MSDASQL;Extended Properties=\"DRIVER={FreeTDS};SERVER=h\";"
               "Use Encryption for Data=True"
            << "ключом SERVERNAME вместо SERVER"
            << "";
        // This driver has its own keys for encryption. Refusing keeps a request for encryption
        // from being dropped without notice.
        QTest::newRow("encryption for the PostgreSQL driver")
            << "Provider=MSDASQL;Extended Properties=\"DRIVER={PostgreSQL Unicode};SERVER=h\";"
               "Use Encryption for Data=True"
            << "«Use Encryption for Data=True»: шифрование для этого драйвера ODBC задаётся"
            << "";
    }
    void refusedValues()
    {
        QFETCH(QString, init);
        QFETCH(QString, fragment);
        QFETCH(QString, secret);
        // Reading and building are both inside, since either may be the one that refuses. The
        // message must start with the name of the connection file.
        const QString message = errorOf(
            [&] { odbcConnectionString(parseInitString(init, QStringLiteral("Settings.udl"))); });
        QVERIFY2(message.startsWith(QStringLiteral("Файл подключения «Settings.udl»: ")) &&
                     message.contains(fragment),
                 qPrintable(message));
        // Each text contains the empty string, so a row without a secret has to skip this check.
        if (!secret.isEmpty())
            QVERIFY2(!message.contains(secret), "the message shows the value");
    }

    // What FreeTDS reads from freetds.conf for section "srv": $FREETDSCONF first, then
    // $FREETDS/etc/freetds.conf, up to the first file with the section; the [global] section
    // of each file read counts.
    void freeTdsConf_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("caFile");
        // A section without the key counts as found, with an empty value; found alone does not say
        // that certificates can be checked.
        QTest::newRow("no ca file")
            << QByteArray("[global]\n\ttds version = auto\n[srv]\n\tport = 1433\n") << QByteArray()
            << true << "";
        QTest::newRow("global")
            << QByteArray("[global]\n  ca file = /etc/ssl/certs/ca-certificates.crt\n[srv]\n")
            << QByteArray() << true << "/etc/ssl/certs/ca-certificates.crt";
        // Names of sections and keys are read in any case, and a run of spaces in a key counts as
        // one: "CA   File" is "ca file". The value ends before the ";" of the comment and is
        // trimmed to "system".
        QTest::newRow("section in any case, comment after the value")
            << QByteArray("[global]\n[SRV]\n\tCA   File = system ; the system's\n") << QByteArray()
            << true << "system";
        // Both "#" and ";" begin a comment line, also after spaces, so neither setting counts.
        QTest::newRow("commented out")
            << QByteArray("[global]\n# ca file = system\n  ;ca file = /a.pem\n[srv]\n")
            << QByteArray() << true << "";
        // The ca file belongs to another server. The first file has no [srv], so the second is
        // read and ends the search with nothing set.
        QTest::newRow("another server's section")
            << QByteArray("[global]\n[other]\nca file = system\n") << QByteArray("[srv]\n") << true
            << "";
        // What [global] of the first file sets still holds when the section is found only in the
        // second.
        QTest::newRow("first file without the section")
            << QByteArray("[global]\nca file = /a.pem\n") << QByteArray("[srv]\nport = 1\n") << true
            << "/a.pem";
        // Files are read in order, and a later [global] overrides an earlier one: /b.pem replaces
        // /a.pem.
        QTest::newRow("the next file's global section wins")
            << QByteArray("[global]\nca file = /a.pem\n")
            << QByteArray("[global]\nca file = /b.pem\n[srv]\n") << true << "/b.pem";
        // The search stops at the first file, so the setting in the second is never seen.
        QTest::newRow("the first file with the section ends the search")
            << QByteArray("[srv]\n") << QByteArray("[global]\nca file = /b.pem\n[srv]\n") << true
            << "";
        QTest::newRow("no file has the section")
            << QByteArray("[global]\nca file = /a.pem\n") << QByteArray("[other]\n") << false << "";
    }
    void freeTdsConf()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, found);
        QFETCH(QString, caFile);
        QTemporaryDir dir;
        // FreeTDS looks for its file under etc of the folder in $FREETDS, so the folder has to be
        // there before the second file is written.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("etc")));
        const QString firstPath = dir.filePath(QStringLiteral("first.conf"));
        for (const auto& [path, text] :
             {std::pair{firstPath, first}, std::pair{dir.filePath("etc/freetds.conf"), second}}) {
            // Declared inside the loop, so each file is closed, and its text written out, before
            // the configuration is read.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        }
        const auto restore = setFreeTdsEnvironment(firstPath, dir.path());
        // The data:: is needed: inside this class the plain name means the test slot, which hides
        // the function under test.
        const FreeTdsConf conf = data::freeTdsConf(QStringLiteral("srv"));
        QCOMPARE(conf.found, found);
        // Settings are compared only for a section that was found. A missing key gives an empty
        // string, which is what the rows expect for "no ca file".
        if (found)
            QCOMPARE(conf.settings.value(QStringLiteral("ca file")), caFile);
    }

    // FreeTDS checks a certificate only for a server it reads from a freetds.conf section
    // with a file of trusted certificates (it reads none for SERVER): the server is then named
    // by its section; without one, an encryption whose certificate must be checked is refused
    // before anything is sent, and the message says what to write where.
    void certificateCheckNeedsConfSection()
    {
        QTemporaryDir dir;
        const QString conf = dir.filePath(QStringLiteral("freetds.conf"));
        // The empty root removes FREETDS, so a configuration of the machine running the test
        // cannot come in that way.
        const auto restore = setFreeTdsEnvironment(conf, {});
        // Opening for writing empties the file, so each text replaces the one before, and the file
        // is closed when the lambda returns.
        const auto writeConf = [&](const QByteArray& text) {
            QFile f(conf);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        // Three requests that all need the certificate checked. Strict does so even with Trust
        // Server Certificate=True, which therefore does not get round the need for a section.
        for (const char* request :
             {"Use Encryption for Data=True", "Encrypt=Mandatory",
              "Use Encryption for Data=Strict;Trust Server Certificate=True"}) {
            const UdlSettings s = parseInitString(
                QStringLiteral("Provider=MSOLEDBSQL;Data Source=srv,1500;User ID=u;Password=p;") +
                    QLatin1String(request),
                QStringLiteral("Settings.udl"));
            // Three ways to fall short: a section without a ca file, a ca file with a section that
            // names no host, and a section for another server only.
            for (const char* unfit :
                 {"[global]\n[srv]\nhost = srv\n", "[global]\nca file = system\n[srv]\n",
                  "[global]\nca file = system\n[other]\nhost = srv\n"}) {
                writeConf(unfit);
                const QString message = errorOf([&] { odbcConnectionString(s); });
                // The message must give the lines to write, the other way out (trusting the
                // certificate), and the setting that caused it. section() takes the request up to
                // its first ";", so for the last one this is "Use Encryption for Data=Strict".
                QVERIFY2(message.contains(QStringLiteral(
                             "раздел «[srv]» со строками «host = srv» и «ca file = system»")) &&
                             message.contains(QStringLiteral("Trust Server Certificate=True")) &&
                             message.contains(QString::fromLatin1(request).section(u';', 0, 0)),
                         qPrintable(message));
            }
            // The section is found by its name, srv, and its host may be a different, fuller name.
            // The settings parsed earlier are used again, so the configuration must be read when
            // the string is built, not when the Data Link is parsed.
            writeConf("[global]\n[srv]\nhost = srv.example.org\nca file = system\n");
            // SERVERNAME takes the place of SERVER, and the port from the data source is still
            // passed on. All three requests end in the same Encryption={require}, since the check
            // itself comes from the section.
            QCOMPARE(odbcConnectionString(s),
                     QStringLiteral("DRIVER={FreeTDS};SERVERNAME={srv};PORT={1500};UID={u};"
                                    "PWD={p};Encryption={require};TDS_Version={7.4};"
                                    "ClientCharset={UTF-8};TextSize={2147483647};"));
        }
    }
    // A relative path starts at the program's folder, not the current one, and its backslashes
    // become slashes: db\files.db is looked for as db/files.db below that folder. An absolute path
    // stays as it is.
    void sqlitePath()
    {
        QTemporaryDir dir;
        SetExeFolderForTesting(dir.path());
        auto path = [](const QString& ds) {
            return sqliteDatabasePath(parseInitString(
                QStringLiteral("Provider=SQLite;Data Source=\"%1\"").arg(ds), QStringLiteral("t")));
        };
        QCOMPARE(path(QStringLiteral("db\\files.db")), dir.path() + QStringLiteral("/db/files.db"));
        QCOMPARE(path(QStringLiteral("/srv/files.db")), QStringLiteral("/srv/files.db"));
        // The folder is shared by the whole process, so it is put back for the tests that follow.
        SetExeFolderForTesting({});
    }

    // Every password a Data Link holds is masked in messages, also one inside the ODBC
    // string of Extended Properties.
    void secrets()
    {
        const UdlSettings s = parseInitString(
            QStringLiteral("Provider=MSDASQL;Password=Outer1;Extended Properties=\"DRIVER={X};"
                           "PWD={in;ner}}2};UID=u\""),
            QStringLiteral("t"));
        // The inner password is listed as it really is, without braces and with }} undoubled:
        // {in;ner}}2} gives in;ner}2. Masking searches for this plain form, and the raw one would
        // not match it. The outer password comes first.
        QCOMPARE(secretsOf(s), QStringList({"Outer1", "in;ner}2"}));
        // The ODBC splitter has looser rules than the one for Data Links: keys are trimmed and put
        // in upper case, braces are taken off, and a part without "=", here "x", is passed over
        // instead of raising an error.
        QCOMPARE(splitOdbcString(QStringLiteral(" driver = {A;B} ;Uid=u;x")),
                 (QMap<QString, QString>{{"DRIVER", "A;B"}, {"UID", "u"}}));
    }

    // The SQL Server providers and MSDASQL are served by the ODBC backend.
    void odbcProvidersGetTheOdbcBackend_data()
    {
        QTest::addColumn<QString>("init");
        QTest::newRow("SQLNCLI.1") << "Provider=SQLNCLI.1;Data Source=srv;User ID=sa;Password=p";
        QTest::newRow("MSDASQL") << "Provider=MSDASQL;Data Source=Files";
    }
    void odbcProvidersGetTheOdbcBackend()
    {
        // Making a backend only picks its class by the kind of provider. It must not connect yet,
        // which is why this test runs without a server or a data source named Files.
        QFETCH(QString, init);
        const auto backend = createBackend(parseInitString(init, QStringLiteral("t")));
        QVERIFY(dynamic_cast<OdbcBackend*>(backend.get()));
        QVERIFY(!backend->isOpen());
    }
};

// Runs the class under QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestUdl)
#include "tst_udl.moc"
