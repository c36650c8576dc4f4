// The ODBC backend beyond the shared data suite: what it says to SQL Server (checked
// without a server), that the FreeTDS driver loads with the connection string the
// layer builds, and the catalog-function route it takes for databases it does not know.

#include "common/Error.h"
#include "data/Connection.h"
#include "data/OdbcBackend.h"
#include "data/SqlServerDialect.h"
#include "data/Udl.h"
#include "DataRoutes.h"
#include "support/ErrorOf.h"

#include <QBuffer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvalen;
using namespace korvalen::data;
using namespace korvalen::testing;

namespace {

// The message of connecting through a Data Link with this init string.
QString connectError(const QString& init)
{
    // The directory is removed when this function returns, so the Data Link file exists for the
    // whole connection attempt. It is declared before the Connection and therefore outlives it.
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("Settings.udl")));
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("<cannot write Settings.udl>");
    // UTF-8 keeps the Cyrillic database names of the callers intact. The close() that follows
    // flushes the text before the Connection opens the file by its name.
    f.write("[oledb]\r\n" + init.toUtf8() + "\r\n");
    f.close();
    Connection c;
    c.setConnectionString(QStringLiteral("FILE NAME=") + f.fileName());
    // Listing the tables needs an open connection, so a failure to connect shows here at the
    // latest. Only what is thrown inside this lambda becomes the returned message.
    return errorOf([&] { c.tableNames(); });
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and its
// namesake then runs once per row, fetching the columns by the names given to addColumn. The slots
// share no fields, so they can run singly and in any order.
class TestOdbc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sqlServerQuoting_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "files"
                               << "[files]";
        // A lone closing bracket would end the identifier early, so it is doubled: a]b becomes
        // a]]b inside the outer pair.
        QTest::newRow("closing bracket") << "a]b"
                                         << "[a]]b]";
        // Only the closing bracket needs doubling. The opening bracket, the double quotes and the
        // semicolon are ordinary characters inside brackets and pass unchanged.
        QTest::newRow("brackets, quotes, Cyrillic") << "[Файлы] \"x\"; DROP"
                                                    << "[[Файлы]] \"x\"; DROP]";
    }
    void sqlServerQuoting()
    {
        QFETCH(QString, name);
        QFETCH(QString, quoted);
        QCOMPARE(sqlserver::quote(name), quoted);
    }

    void sqlServerClassification_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("maxLength");
        QTest::addColumn<FieldKind>("kind");
        QTest::newRow("varchar(20)") << "varchar" << 20 << FieldKind::String;
        // The catalog gives -1 as the length of a (max) type. The type name is the same as in the
        // row above, so the length alone turns String into Other.
        QTest::newRow("varchar(max)") << "varchar" << -1 << FieldKind::Other;
        // The length is in bytes, two for each of the 20 characters.
        QTest::newRow("nvarchar(20)") << "nvarchar" << 40 << FieldKind::Other;
        QTest::newRow("nvarchar(max)") << "nvarchar" << -1 << FieldKind::Other;
        QTest::newRow("char(5)") << "char" << 5 << FieldKind::Other;
        // For text and image the catalog's 16 is the size of the in-row pointer, not a limit on
        // the content.
        QTest::newRow("text") << "text" << 16 << FieldKind::Other;
        QTest::newRow("image") << "image" << 16 << FieldKind::Blob;
        // The upper-case name checks that types are matched without regard to case.
        QTest::newRow("varbinary(max)") << "VARBINARY" << -1 << FieldKind::Blob;
        // A bounded varbinary is not a BLOB column, although its type name is that of the row
        // above.
        QTest::newRow("varbinary(16)") << "varbinary" << 16 << FieldKind::Other;
        QTest::newRow("int") << "int" << 4 << FieldKind::Other;
        QTest::newRow("datetime") << "datetime" << 8 << FieldKind::Other;
        // Also -1, yet not a BLOB: the length counts only together with the type name.
        QTest::newRow("xml") << "xml" << -1 << FieldKind::Other;
        QTest::newRow("sql_variant") << "sql_variant" << 8016 << FieldKind::Other;
    }
    void sqlServerClassification()
    {
        QFETCH(QString, type);
        QFETCH(int, maxLength);
        QFETCH(FieldKind, kind);
        QVERIFY(sqlserver::classify(type, maxLength) == kind);
    }

    // Order and identity from the catalog rows, and the statements that move content.
    void sqlServerTable()
    {
        // Each row holds name, type, length in bytes and scale, with a collation for the last two.
        // The same list serves the keyed table, the heap and the view below, and the checks
        // address columns by position, so a row inserted in the middle shifts the indexes.
        const QList<sqlserver::CatalogColumn> columns = {
            {"id", "int", 4, 0},
            {"at", "datetime2", 8, 7},
            {"Имя", "varchar", 20, 0},
            {"note", "nvarchar", 20, 0},
            {"body", "text", 16, 0},
            {"data", "varbinary", -1, 0},
            {"old", "image", 16, 0},
            {"v", "sql_variant", 8016, 0},
            {"ver", "timestamp", 8, 0},
            {"w", "real", 4, 0},
            {"f", "float", 8, 0},
            {"code", "char", 4, 0, "Cyrillic_General_CI_AS"},
            {"bad", "varchar", 4, 0, "x]; DROP"}};
        // The flag tells a view from a table and the last list names the key columns in order. The
        // table name ends in a bracket: doubled, then closed, it gives the three brackets expected
        // next.
        const TableInfo keyed = sqlserver::describe("dbo", "Файлы]", false, columns, {"id", "at"});
        QCOMPARE(keyed.sqlName, QStringLiteral("[dbo].[Файлы]]]"));
        QCOMPARE(keyed.identity.kind, Identity::Kind::Key);
        QCOMPARE(keyed.identity.parts.size(), 2);
        QCOMPARE(keyed.identity.parts[0].compareSql, QStringLiteral("[id] = ?"));
        // Below the millisecond a value bound as a timestamp would not compare equal.
        QCOMPARE(keyed.identity.parts[1].readSql,
                 QStringLiteral("CONVERT(nvarchar(40), [at], 121)"));
        // The scale 7 from the catalog row goes into the type, so the text that was read converts
        // back to the full precision of the column.
        QCOMPARE(keyed.identity.parts[1].compareSql,
                 QStringLiteral("[at] = CONVERT(datetime2(7), ?, 121)"));
        // Sorting uses the bare columns in key order, not the text conversion that reads "at".
        QCOMPARE(keyed.identity.orderBy, QStringList({"[id]", "[at]"}));
        // The timestamp column is picked up as the row version although it is not part of the key.
        QCOMPARE(keyed.identity.version.readSql, QStringLiteral("[ver]"));
        QCOMPARE(keyed.columns[2].maxLength, 20);
        QCOMPARE(keyed.columns[3].maxLength, 10); // nvarchar: max_length counts bytes
        QVERIFY(keyed.columns[3].textLike && !keyed.columns[4].textLike);
        // A length of -1 is spelled out as (max) in the type name.
        QCOMPARE(keyed.columns[5].typeName, QStringLiteral("varbinary(max)"));

        // The same columns without a key: a table falls back to the physical row address, both to
        // identify and to order its rows.
        const TableInfo heap = sqlserver::describe("dbo", "heap", false, columns, {});
        QCOMPARE(heap.identity.kind, Identity::Kind::RowId);
        QCOMPARE(heap.identity.rowIdSql, QStringLiteral("%%physloc%%"));
        QCOMPARE(heap.identity.orderBy, QStringList({"%%physloc%%"}));

        // A view: the values read, except BLOBs and values that cannot be compared.
        const TableInfo view = sqlserver::describe("sales", "v", true, columns, {});
        QCOMPARE(view.identity.kind, Identity::Kind::Values);
        QStringList reads;
        for (const IdentityPart& p : view.identity.parts)
            reads << p.readSql;
        // real and float values are left out: read as text and bound back they need not
        // compare equal. varchar and char values are compared converted to the column's
        // own type and collation (a name that is not one is left out).
        QCOMPARE(reads, QStringList({"[id]", "CONVERT(nvarchar(40), [at], 121)", "[Имя]", "[note]",
                                     "CAST([body] AS nvarchar(max))", "[ver]", "[code]", "[bad]"}));
        // Positions here count identity parts, not columns. They agree up to "body"; after it the
        // BLOBs, the variant and the floating-point columns are left out, so "code", column 11, is
        // part 6.
        QCOMPARE(view.identity.parts[2].compareSql,
                 QStringLiteral("[Имя] = CAST(? AS varchar(20))"));
        QCOMPARE(view.identity.parts[3].compareSql, QStringLiteral("[note] = ?"));
        QCOMPARE(view.identity.parts[6].compareSql,
                 QStringLiteral("[code] = CAST(? COLLATE Cyrillic_General_CI_AS AS char(4))"));
        // The collation given for this column is not a plain name, so none of its text reaches the
        // statement and the cast stands without COLLATE.
        QCOMPARE(view.identity.parts[7].compareSql,
                 QStringLiteral("[bad] = CAST(? AS varchar(4))"));
        // A view identified by its values gets no sort order at all.
        QVERIFY(view.identity.orderBy.isEmpty());

        // varbinary(max) of a keyed table is written in place; the rest is staged.
        const ColumnInfo& data = keyed.columns[5];
        const ColumnInfo& old = keyed.columns[6];
        // Both conditions must hold: a varbinary(max) column and a table with a key. "old" fails
        // on its type, the heap and the view on their identity.
        QVERIFY(sqlserver::writesInPlace(keyed, data));
        QVERIFY(!sqlserver::writesInPlace(keyed, old));
        QVERIFY(!sqlserver::writesInPlace(heap, data));
        QVERIFY(!sqlserver::writesInPlace(view, data));
        // This is the two compareSql texts of the key joined by AND, so its parameters are bound
        // as id, then at.
        const QString where = QStringLiteral("[id] = ? AND [at] = CONVERT(datetime2(7), ?, 121)");
        // The value becomes empty, not NULL, because .WRITE cannot be applied to a NULL column.
        // Clearing therefore has to come before the first append.
        QCOMPARE(sqlserver::clearSql(keyed, data, where),
                 "UPDATE [dbo].[Файлы]]] SET [data] = 0x WHERE " + where);
        // A NULL offset makes .WRITE append at the end of the value. The chunk is the first
        // parameter, ahead of those of the condition.
        QCOMPARE(sqlserver::appendSql(keyed, data, where),
                 "UPDATE [dbo].[Файлы]]] SET [data].WRITE(CAST(? AS varbinary(max)), NULL, NULL) "
                 "WHERE " +
                     where);
        QCOMPARE(sqlserver::sizeSql(keyed, old, where),
                 "SELECT DATALENGTH([old]) FROM [dbo].[Файлы]]] WHERE " + where);
        // The two slice parameters, start and length, come before those of the condition.
        // SUBSTRING counts from 1.
        QCOMPARE(sqlserver::sliceSql(keyed, old, where),
                 "SELECT SUBSTRING([old], ?, ?) FROM [dbo].[Файлы]]] WHERE " + where);
        // The read-back: HASHBYTES takes more than 8,000 bytes from SQL Server 2016 (13) on.
        QCOMPARE(sqlserver::storedLengthSql("[old]"), QStringLiteral("DATALENGTH([old])"));
        // An empty string says that the server cannot hash the value; from 13 on an expression is
        // returned. The cast in it is needed because HASHBYTES does not take image.
        QVERIFY(sqlserver::storedHashSql("[old]", 12).isEmpty());
        QCOMPARE(sqlserver::storedHashSql("[old]", 16),
                 QStringLiteral("HASHBYTES('SHA2_256', CAST([old] AS varbinary(max)))"));
    }

    void engineFromDbmsName_data()
    {
        QTest::addColumn<QString>("dbms");
        QTest::addColumn<OdbcBackend::Engine>("engine");
        QTest::newRow("FreeTDS") << "Microsoft SQL Server" << OdbcBackend::Engine::SqlServer;
        QTest::newRow("psqlODBC") << "PostgreSQL" << OdbcBackend::Engine::PostgreSql;
        QTest::newRow("SQLite ODBC") << "SQLite" << OdbcBackend::Engine::Sqlite;
        // A name that matches none of the three engines gives Other, which catalogFunctionRoute()
        // exercises below.
        QTest::newRow("other") << "MySQL" << OdbcBackend::Engine::Other;
    }
    void engineFromDbmsName()
    {
        QFETCH(QString, dbms);
        QFETCH(OdbcBackend::Engine, engine);
        QCOMPARE(OdbcBackend::engineFor(dbms), engine);
    }

    // The FreeTDS driver loads through unixODBC with the string the layer builds: a port
    // nobody listens on gives the driver's network error, named by server and database.
    void freeTdsLoads_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("fragment");
        // The password holds a semicolon, which separates entries, and a closing brace, which ends
        // a braced ODBC value. Both must survive the way from the init string to the driver.
        QTest::newRow("password") << "Файлы"
                                  << "User ID=sa;Password=\"Secr3t;pw}\""
                                  << "[FreeTDS]";
        QTest::newRow("SSPI") << "Файлы"
                              << "Integrated Security=SSPI"
                              << "Kerberos";
        // Qt's ODBC driver takes any string holding ".dsn" for a file DSN.
        QTest::newRow(".dsn in names and password") << "Reports.DSN"
                                                    << "User ID=sa;Password=My.Dsn2024"
                                                    << "Unable to connect";
    }
    void freeTdsLoads()
    {
        QFETCH(QString, database);
        QFETCH(QString, login);
        QFETCH(QString, fragment);
        // arg() is applied before the login is appended, so a percent sign in a login could not be
        // taken for a placeholder. Port 1 on the loopback address keeps the test off the network.
        const QString message =
            connectError(QStringLiteral("Provider=SQLNCLI11.1;Data Source=tcp:127.0.0.1,1;Initial "
                                        "Catalog=%1;")
                             .arg(database) +
                         login);
        // The server is named just as the Data Link wrote it, with protocol prefix and port.
        QVERIFY2(message.contains(QStringLiteral("сервер SQL Server «tcp:127.0.0.1,1»")) &&
                     message.contains(QStringLiteral("база данных «%1»").arg(database)),
                 qPrintable(message));
        // The driver puts the [FreeTDS] prefix on its own messages, so finding it shows that the
        // library was loaded and called.
        QVERIFY2(message.contains(QStringLiteral("[FreeTDS]")) && message.contains(fragment),
                 qPrintable(message));
        // The first two texts are unixODBC's, for a library it cannot load and a driver or source
        // it does not know. The third belongs to the message missingDriver() expects.
        QVERIFY2(!message.contains(QStringLiteral("Can't open lib")) &&
                     !message.contains(QStringLiteral("Data source name not found")) &&
                     !message.contains(QStringLiteral("не найден")),
                 qPrintable(message));
        // Each text is only a part of its password, so a password cut off at a separator would be
        // noticed too.
        QVERIFY2(!message.contains(QStringLiteral("Secr3t")) &&
                     !message.contains(QStringLiteral("My.Dsn2024")),
                 qPrintable(message));
    }

    // What QODBC is given: a string holding ".dsn" leads with an empty entry, so that the
    // "FILEDSN=" QODBC puts in front of it names no file; a FILEDSN of the user's stays.
    void qodbcDatabaseName_data()
    {
        QTest::addColumn<QString>("odbc");
        QTest::addColumn<QString>("given");
        QTest::newRow("plain") << "DRIVER={FreeTDS};SERVER={h}"
                               << "DRIVER={FreeTDS};SERVER={h}";
        // The ".dsn" inside the host name is enough. With QODBC's prefix the string then starts
        // "FILEDSN=;DRIVER=", an empty file entry followed by the real ones.
        QTest::newRow("server") << "DRIVER={FreeTDS};SERVER={sql.dsnet.corp}"
                                << ";DRIVER={FreeTDS};SERVER={sql.dsnet.corp}";
        QTest::newRow("file DSN") << "FILEDSN=/etc/odbc/files.dsn"
                                  << "FILEDSN=/etc/odbc/files.dsn";
    }
    void qodbcDatabaseName()
    {
        QFETCH(QString, odbc);
        QFETCH(QString, given);
        QCOMPARE(OdbcBackend::qodbcDatabaseName(odbc), given);
    }

    void missingDriver()
    {
        // The password is braced and contains a semicolon, so hiding it takes more than cutting at
        // the next separator.
        const QString message = connectError(
            QStringLiteral("Provider=MSDASQL;Extended Properties=\"DRIVER={No Such Driver};"
                           "PWD={Secr3t;x}\""));
        QVERIFY2(message.contains(QStringLiteral("No Such Driver")) &&
                     message.contains(QStringLiteral("Драйвер ODBC или источник данных не найден")),
                 qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("Secr3t")), qPrintable(message));
    }

    // A database the backend does not know is described through ODBC's catalog
    // functions and read and written with SQLPutData and SQLGetData; here the SQLite
    // and PostgreSQL drivers stand in for it.
    void catalogFunctionRoute_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::newRow("SQLite driver") << "odbc-sqlite";
        QTest::newRow("PostgreSQL driver") << "odbc-postgresql";
    }
    void catalogFunctionRoute()
    {
        QFETCH(QString, driver);
        std::unique_ptr<testing::Route> r;
        if (driver == QLatin1String("odbc-sqlite"))
            r = std::make_unique<testing::OdbcSqliteRoute>();
        else
            r = std::make_unique<testing::OdbcPostgreSqlRoute>();
        // Skipping happens before setUp(), so nothing is left to tear down.
        if (const QString why = r->unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        r->setUp(dir.path());
        // The guard also runs when a failed check returns early. Locals are destroyed in reverse
        // order: the backend declared below goes first, then tearDown() runs, and the directory is
        // removed last.
        const auto tearDown = qScopeGuard([&] { r->tearDown(); });
        r->run(QStringLiteral("CREATE TABLE my_files (id %1 PRIMARY KEY, name VARCHAR(20), note "
                              "TEXT, data %2)")
                   .arg(r->type(QStringLiteral("int")), r->type(QStringLiteral("blob"))));
        r->run(QStringLiteral("CREATE UNIQUE INDEX my_files_name ON my_files (name)"));
        r->run(QStringLiteral("CREATE TABLE myXfiles (a integer)")); // "_" matches any letter
        r->run(QStringLiteral("CREATE VIEW files_v AS SELECT name, data FROM my_files"));
        // A null that still carries the byte array type, so the parameter is bound as binary. Row
        // 1 starts with no content and is written below.
        r->run(QStringLiteral("INSERT INTO my_files VALUES (?, ?, NULL, ?)"),
               {1, QStringLiteral("a"), QVariant(QMetaType::fromType<QByteArray>())});
        // A single zero byte must come back as one byte, neither as empty nor as a terminated
        // string.
        r->run(QStringLiteral("INSERT INTO my_files VALUES (?, ?, NULL, ?)"),
               {2, QStringLiteral("b"), QByteArray(1, '\0')});
        // Engine::Other is forced, so the backend does not use what it knows of the database
        // actually behind the driver.
        OdbcBackend b(parseInitString(r->initString(), QStringLiteral("t")),
                      OdbcBackend::Engine::Other);
        b.open();
        QVERIFY(b.tableNames().contains(QStringLiteral("files_v")));
        const TableInfo t = b.tableInfo(QStringLiteral("my_files"));
        // Were the underscore taken as a wildcard, the column of myXfiles would be counted too and
        // give five.
        QCOMPARE(t.columns.size(), 4);
        QVERIFY(t.columns[1].kind == FieldKind::String); // SQL_VARCHAR
        QVERIFY(t.columns[2].kind == FieldKind::Other);  // SQL_LONGVARCHAR
        QVERIFY(t.columns[3].kind == FieldKind::Blob);   // long or unlimited binary
        QCOMPARE(t.columns[1].maxLength, 20);
        // The key and the uniquely indexed column: not for file names.
        QCOMPARE(QList<bool>({t.columns[0].unique, t.columns[1].unique, t.columns[2].unique,
                              t.columns[3].unique}),
                 QList<bool>({true, true, false, false}));
        QCOMPARE(t.identity.kind, Identity::Kind::Key);
        QCOMPARE(t.identity.orderBy, QStringList({"\"id\""}));
        const TableInfo v = b.tableInfo(QStringLiteral("files_v"));
        QVERIFY(v.view);
        QCOMPARE(v.identity.kind, Identity::Kind::Values);
        // Of the view's two columns only the name identifies a row; the BLOB is left out.
        QCOMPARE(v.identity.parts.size(), 1);
        // As a pattern this would match both tables. It has to be taken as a literal name, which
        // no table has.
        QVERIFY_THROWS_EXCEPTION(Error, b.tableInfo(QStringLiteral("my%")));

        // The three bytes over 2 MiB make the last piece a short one for any power-of-two chunk
        // size above two.
        QByteArray content(2 * 1024 * 1024 + 3, Qt::Uninitialized);
        // Seven is odd, so the low byte runs through all 256 values, zero included, before it
        // repeats: i = 37 gives 259, stored as 3.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char(i * 7);
        QFile in(dir.filePath(QStringLiteral("in.bin")));
        QVERIFY(in.open(QIODevice::ReadWrite));
        in.write(content);
        // Writing left the position at the end; without going back the backend would find nothing
        // to read.
        in.seek(0);
        const RowRef row{QStringLiteral("\"id\" = ?"), {1}, {}};
        b.beginWrite();
        // The new name travels with the content, so both change in one call and one transaction.
        const BlobAssignment written =
            b.writeBlob(t, t.columns[3], row, in, content.size(), {{"name", "новое имя"}}, {});
        // Both the content and the name are stored by now: no value expression is handed back, and
        // the commit follows without a further statement.
        QVERIFY(written.valueSql.isEmpty() && written.textsWritten);
        b.commit();
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        // The read has a transaction of its own, and as it changes nothing it ends with a
        // rollback.
        b.beginRead();
        b.readBlob(t, t.columns[3], row, out, {});
        b.rollback();
        QCOMPARE(out.data(), content);
        // The name is read through the route, not the backend, after the commit.
        QSqlQuery q = r->run(QStringLiteral("SELECT name FROM my_files WHERE id = 1"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("новое имя"));
        QBuffer one;
        one.open(QIODevice::WriteOnly);
        // This read is made outside a beginRead() and rollback() pair, unlike the one above.
        b.readBlob(t, t.columns[3], RowRef{QStringLiteral("\"id\" = ?"), {2}, {}}, one, {});
        QCOMPARE(one.data(), QByteArray(1, '\0'));
    }
};

// A QCoreApplication is enough, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestOdbc)
#include "tst_odbc.moc"
