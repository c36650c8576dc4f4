// The SQL Server route on the wire: the data layer (OdbcBackend through unixODBC and the
// FreeTDS driver, connected by a Settings.udl as the program reads it) against
// tds_recorder.py, a TDS responder that completes the login, answers the statements as
// scripted here and records every request. The tests assert what arrives: statements,
// declared parameter types and lengths, and every byte of every chunk in order.

#include "common/Cancel.h"
#include "common/Error.h"
#include "data/Backend.h"
#include "data/Connection.h"
#include "data/TableDataset.h"
#include "support/ErrorOf.h"
#include "transfer/StoredRecords.h"
#include "WireRecorder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace korvalen;
using namespace korvalen::data;
using namespace korvalen::testing;

namespace {

constexpr qint64 Chunk = 1024 * 1024;
const QString Collation = QStringLiteral("SQL_Latin1_General_CP1_CI_AS");

// Columns from "name type, name type" (types as tds_recorder.py names them).
QJsonArray columns(const QString& layout)
{
    QJsonArray result;
    for (const QString& column : layout.split(QLatin1String(", "))) {
        const QStringList parts = column.split(QLatin1Char(' '));
        result.append(QJsonArray{parts[0], parts[1]});
    }
    return result;
}

// A statement answered with one row.
QJsonObject answer(const QString& layout, const QJsonArray& row)
{
    QJsonArray rows;
    rows.append(row); // a braced list would copy row instead
    return {{"columns", columns(layout)}, {"rows", rows}};
}

QJsonObject rule(const QString& match, const QString& layout, const QJsonArray& row,
                 const QJsonArray& args = {})
{
    QJsonObject r = answer(layout, row);
    r[QStringLiteral("match")] = match;
    if (!args.isEmpty())
        r[QStringLiteral("args")] = args;
    return r;
}

QJsonObject changes(const QString& match, int rows)
{
    return {{"match", match}, {"rowcount", rows}};
}

// The answers to the read-back of the stored content's length before each commit, in turn.
QJsonObject readBack(const QList<qint64>& sizes)
{
    QJsonArray answers;
    for (qint64 size : sizes)
        answers.append(answer(QStringLiteral("n int, h varbinary"), {size, QJsonValue()}));
    return {{"match", "^SELECT DATALENGTH\\(\\[Content\\]\\), NULL FROM "}, {"answers", answers}};
}

QJsonObject version(int n)
{
    return {{"hex", QStringLiteral("00000000000000%1").arg(n, 2, 10, QLatin1Char('0'))}};
}

// The catalog of a table with a varchar key, a file name, the content and a row version,
// and the answers to reading its one record, key "A1" and name "old.bin" unless given (row
// version 1, then 2 once posted); filtered: the filter column's value the filtered list reads.
QJsonArray tableRules(const QString& table, int objectId, const QString& key = QStringLiteral("A1"),
                      const QString& name = QStringLiteral("old.bin"),
                      const QString& filtered = QStringLiteral("A1"))
{
    const QString from = QStringLiteral(" FROM \\[dbo\\]\\.\\[%1\\]").arg(table);
    const QString reread = QStringLiteral("r int, v binary8, k nvarchar, i nvarchar, f nvarchar");
    QJsonArray catalogColumns;
    catalogColumns.append(QJsonArray{"Interval", "varchar", 20, 0, Collation});
    catalogColumns.append(QJsonArray{"FileName", "varchar", 8000, 0, Collation});
    catalogColumns.append(QJsonArray{"Content", "varbinary", -1, 0, QJsonValue()});
    catalogColumns.append(QJsonArray{"ver", "timestamp", 8, 0, QJsonValue()});
    QJsonObject columnRule{{"match", "c\\.collation_name"},
                           {"columns", columns("n nvarchar, t nvarchar, l int, s int, c nvarchar")},
                           {"rows", catalogColumns},
                           {"args", QJsonArray{objectId}}};
    return {
        rule("FROM sys\\.objects o", "id int, s nvarchar, n nvarchar, t nvarchar, p int",
             {objectId, "dbo", table, "U", 0}, {table}),
        columnRule,
        rule("is_primary_key", "n nvarchar", {"Interval"}, {objectId}),
        // No update trigger: the content is written in place.
        rule("FROM sys\\.triggers", "n int", {0}, {QStringLiteral("[dbo].[%1]").arg(table)}),
        // The re-read an edit starts with: row version 1 first, 2 after the post.
        QJsonObject{
            {"match", "WITH \\(UPDLOCK"},
            {"answers", QJsonArray{answer(reread, {QJsonValue(), version(1), key, key, name}),
                                   answer(reread, {QJsonValue(), version(2), key, key, name})}}},
        // The version re-read after a post.
        rule("^SELECT NULL, \\[ver\\]" + from, "r int, v binary8", {QJsonValue(), version(2)}),
        // The list, filtered (the filter's column read once more) and not.
        rule("^SELECT \\[ver\\].*" + from + " WHERE",
             "v binary8, k nvarchar, i nvarchar, f nvarchar, c nvarchar",
             {version(1), key, key, name, filtered}),
        rule("^SELECT \\[ver\\].*" + from + " ORDER BY",
             "v binary8, k nvarchar, i nvarchar, f nvarchar", {version(1), key, key, name}),
    };
}

QByteArray content(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    for (qint64 i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(random.generate());
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray utf16(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

QString statement(const QJsonObject& request)
{
    return request.value(QStringLiteral("text")).toString();
}

QJsonArray paramsOf(const QJsonObject& request)
{
    return request.value(QStringLiteral("params")).toArray();
}

// The requests whose statement matches, in order.
QList<QJsonObject> matching(const QList<QJsonObject>& requests, const QString& pattern)
{
    const QRegularExpression re(pattern);
    QList<QJsonObject> result;
    for (const QJsonObject& r : requests) {
        if (re.match(statement(r)).hasMatch())
            result << r;
    }
    return result;
}

// The requests of one kind ("prelogin", "login", "browser", ...), in order.
QList<QJsonObject> ofKind(const QList<QJsonObject>& requests, const QString& kind)
{
    QList<QJsonObject> result;
    for (const QJsonObject& r : requests) {
        if (r.value(QStringLiteral("kind")).toString() == kind)
            result << r;
    }
    return result;
}

QString kindOf(const QJsonObject& request)
{
    return request.value(QStringLiteral("kind")).toString();
}

// The transaction requests in order: 5 begin, 7 commit, 8 rollback (FreeTDS also sends one
// when it leaves manual-commit mode after a commit).
QList<int> transactions(const QList<QJsonObject>& requests)
{
    QList<int> result;
    for (const QJsonObject& r : requests) {
        if (kindOf(r) == QLatin1String("transaction"))
            result << r.value(QStringLiteral("request")).toInt();
    }
    return result;
}

// Connects by an OLE DB init string: the error's message, empty when it connects.
QString connectWith(const QString& init)
{
    Connection c;
    c.setConnectionString(init);
    return errorOf([&] { c.setConnected(true); });
}

// Sets an environment variable until the guard ends.
auto setEnvironment(const char* name, const QByteArray& value)
{
    const QByteArray saved = qgetenv(name);
    qputenv(name, value);
    return qScopeGuard([name, saved] {
        if (saved.isNull())
            qunsetenv(name);
        else
            qputenv(name, saved);
    });
}

// A loopback address of its own (127.x.y.z), so that a SQL Server Browser on its UDP port
// 1434 meets no other test's.
QString ownLoopbackAddress()
{
    QRandomGenerator& random = *QRandomGenerator::global();
    return QStringLiteral("127.%1.%2.%3")
        .arg(random.bounded(1, 255))
        .arg(random.bounded(0, 256))
        .arg(random.bounded(1, 255));
}

QString dump(const QList<QJsonObject>& requests)
{
    QStringList lines;
    for (const QJsonObject& r : requests) {
        QStringList params;
        for (const QJsonValue& p : paramsOf(r)) {
            const QJsonObject o = p.toObject();
            params << QStringLiteral("%1 %2(%3)%4 len %5")
                          .arg(o[QStringLiteral("name")].toString(),
                               o[QStringLiteral("type")].toString())
                          .arg(o[QStringLiteral("size")].toInt())
                          .arg(o[QStringLiteral("max")].toBool() ? QStringLiteral(" max")
                                                                 : QString())
                          .arg(o[QStringLiteral("length")].toInt());
        }
        lines << QStringLiteral("%1 %2 %3 [%4] {%5}")
                     .arg(r[QStringLiteral("kind")].toString(),
                          r.contains(QStringLiteral("request"))
                              ? QString::number(r[QStringLiteral("request")].toInt())
                              : r[QStringLiteral("proc")].toString(),
                          statement(r).left(200), r[QStringLiteral("declared")].toString(),
                          params.join(QLatin1String("; ")));
    }
    return lines.join(QLatin1Char('\n'));
}

// The statements of the table of tableRules by what they do, for traces: the list, the tool
// tip's read of what a record stores, an edit's locked re-read, a chunk written, the posting
// update, a download's reads; the isolation level set; the transaction requests.
QString traceStep(const QJsonObject& request)
{
    static const QList<QPair<QRegularExpression, QString>> kinds{
        {QRegularExpression(QStringLiteral("^SET TRANSACTION ISOLATION LEVEL (.*)$")), "%1"},
        {QRegularExpression(QStringLiteral("^SELECT \\[ver\\]")), "list"},
        {QRegularExpression(QStringLiteral("^SELECT \\[Interval\\], \\[FileName\\], "
                                           "DATALENGTH")),
         "tip"},
        {QRegularExpression(QStringLiteral("WITH \\(UPDLOCK")), "edit"},
        {QRegularExpression(QStringLiteral("\\.WRITE\\(")), "write"},
        {QRegularExpression(QStringLiteral("^UPDATE \\[dbo\\]\\.\\[\\w+\\] SET \\[FileName\\]")),
         "post"},
        {QRegularExpression(
             QStringLiteral("^SELECT (?:DATALENGTH\\(\\[Content\\]\\) FROM|SUBSTRING)")),
         "read"},
    };
    if (request[QStringLiteral("kind")].toString() == QLatin1String("transaction")) {
        switch (request[QStringLiteral("request")].toInt()) {
        case 5:
            return QStringLiteral("BEGIN");
        case 7:
            return QStringLiteral("COMMIT");
        case 8:
            return QStringLiteral("ROLLBACK");
        default:
            return QStringLiteral("transaction %1").arg(request[QStringLiteral("request")].toInt());
        }
    }
    for (const auto& [re, name] : kinds) {
        const QRegularExpressionMatch m = re.match(statement(request));
        if (m.hasMatch())
            return m.lastCapturedIndex() > 0 ? QString(name).arg(m.captured(1)) : name;
    }
    return {};
}

// The steps of the requests, in order, a step repeated at once kept once.
QStringList trace(const QList<QJsonObject>& requests)
{
    QStringList steps;
    for (const QJsonObject& r : requests) {
        const QString step = traceStep(r);
        if (!step.isEmpty() && (steps.isEmpty() || steps.last() != step))
            steps << step;
    }
    return steps;
}

// With KORVALEN_WIRE_DUMP set, every request is printed when the test ends.
auto dumpOnRequest(const WireRecorder& recorder)
{
    return qScopeGuard([&recorder] {
        if (qEnvironmentVariableIsSet("KORVALEN_WIRE_DUMP"))
            qInfo().noquote() << dump(recorder.requests());
    });
}

} // namespace

class TestWire : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // A Settings.udl for the recorder's port as a user writes one: a database name and a
    // password holding ".dsn", which Qt's ODBC driver would take for a file DSN.
    QString connectionString(int port)
    {
        const QString path = m_dir.filePath(QStringLiteral("Settings.udl"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                               "Provider=SQLNCLI11.1;Data Source=tcp:127.0.0.1,%1;Initial "
                               "Catalog=Reports.DSN;User ID=sa;Password=My.Dsn2024\r\n")
                    .arg(port)
                    .toUtf8());
        return QStringLiteral("FILE NAME=") + path;
    }

    // FreeTDS's configuration of this test's own, with a section for 127.0.0.1 (so no other
    // file is read) naming a file of trusted certificates, or none; until the guard ends.
    auto setFreeTdsConf(const QByteArray& caFile)
    {
        const QString conf = m_dir.filePath(QStringLiteral("freetds.conf"));
        QFile f(conf);
        if (f.open(QIODevice::WriteOnly)) {
            f.write("[global]\n[127.0.0.1]\nhost = 127.0.0.1\n");
            if (!caFile.isEmpty())
                f.write("ca file = " + caFile + "\n");
        }
        return setEnvironment("FREETDSCONF", QFile::encodeName(conf));
    }

private Q_SLOTS:
    // An upload of a file of 1 MiB and 20,000 bytes, then one of 20,000 bytes, to the same
    // record (the second edit is accepted only with the row version the first post left),
    // and a download of a stored value of two chunks and 5 bytes.
    void uploadAndDownload()
    {
        const QByteArray big = content(Chunk + 20000, 1);
        const QByteArray small = content(20000, 2);
        const QByteArray stored = content(2 * Chunk + 5, 3);
        const QString bigPath = m_dir.filePath(QStringLiteral("big.bin"));
        const QString smallPath = m_dir.filePath(QStringLiteral("small.bin"));
        const QString storedPath = m_dir.filePath(QStringLiteral("stored.bin"));
        writeFile(bigPath, big);
        writeFile(smallPath, small);
        writeFile(storedPath, stored);

        QJsonArray rules = tableRules(QStringLiteral("Files"), 101);
        rules << changes(QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\]"), 1)
              << readBack({big.size(), small.size()})
              << rule(QStringLiteral("^SELECT DATALENGTH"), QStringLiteral("n int"),
                      {stored.size()})
              << rule(QStringLiteral("^SELECT SUBSTRING"), QStringLiteral("d varbinary"),
                      {QJsonObject{{"slice", "stored"}}});
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"stored", "@" + storedPath}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        const QString longName = QString(5000, QLatin1Char('n')) + QStringLiteral(".bin");
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(QStringLiteral("Files"));
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.open();
            ds.setFilter(Filter::equals(QStringLiteral("FileName"), longName));
            ds.setFiltered(true);
            QVERIFY(ds.eof()); // the record's name is another
            ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
            QVERIFY(!ds.eof());
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), longName);
            ds.loadBlobFromFile(QStringLiteral("Content"), bigPath);
            ds.post();
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("small.bin"));
            ds.loadBlobFromFile(QStringLiteral("Content"), smallPath);
            ds.post();
            const QString out = m_dir.filePath(QStringLiteral("out.bin"));
            ds.saveBlobToFile(QStringLiteral("Content"), out);
            QVERIFY(readFile(out) == stored);
        }
        const QList<QJsonObject> requests = recorder.requests();

        // The login carries the names and the password holding ".dsn" as they were written.
        const QList<QJsonObject> logins = ofKind(requests, QStringLiteral("login"));
        QCOMPARE(logins.size(), 1);
        const QJsonObject login = logins[0];
        QCOMPARE(login[QStringLiteral("database")].toString(), QStringLiteral("Reports.DSN"));
        QCOMPARE(login[QStringLiteral("user")].toString(), QStringLiteral("sa"));
        QCOMPARE(login[QStringLiteral("password_sha256")].toString().toLatin1(),
                 QCryptographicHash::hash(utf16(QStringLiteral("My.Dsn2024")),
                                          QCryptographicHash::Sha256)
                     .toHex());
        QCOMPARE(matching(requests, QStringLiteral("^SET TEXTSIZE 2147483647; SET NOCOUNT OFF; SET "
                                                   "LOCK_TIMEOUT 10000$"))
                     .size(),
                 1);

        // Texts of any length arrive whole: the filter value and the new name.
        for (const QString& pattern : {QStringLiteral("WHERE \\[FileName\\] = CAST\\(@P1 "),
                                       QStringLiteral("^UPDATE .* SET \\[FileName\\] = @P1")}) {
            const QList<QJsonObject> found = matching(requests, pattern);
            QVERIFY2(!found.isEmpty(), qPrintable(pattern));
            const QJsonObject p = paramsOf(found[0])[0].toObject();
            QCOMPARE(p[QStringLiteral("text")].toString(), longName);
            QVERIFY(p[QStringLiteral("max")].toBool());
        }

        // Every chunk declared varbinary(max) and sent whole, in order: 1 MiB and 20,000
        // bytes of the first file, then the 20,000 bytes of the second.
        const QList<QJsonObject> writes = matching(requests, QStringLiteral("\\.WRITE\\("));
        const QList<QByteArray> chunks{big.left(Chunk), big.mid(Chunk), small};
        // Each post reads back the stored length (no hash unless the setting asks) before
        // it commits.
        QCOMPARE(
            matching(requests, QStringLiteral("^SELECT DATALENGTH\\(\\[Content\\]\\), NULL FROM "
                                              "\\[dbo\\]\\.\\[Files\\] WHERE"))
                .size(),
            2);
        QCOMPARE(writes.size(), chunks.size());
        for (qsizetype i = 0; i < writes.size(); ++i) {
            QVERIFY(writes[i][QStringLiteral("declared")].toString().startsWith(
                QLatin1String("@P1 VARBINARY(MAX),")));
            const QJsonObject p = paramsOf(writes[i])[0].toObject();
            QCOMPARE(p[QStringLiteral("type")].toString(), QStringLiteral("varbinary"));
            QVERIFY(p[QStringLiteral("max")].toBool());
            QCOMPARE(p[QStringLiteral("length")].toInteger(), chunks[i].size());
            QVERIFY2(QByteArray::fromHex(p[QStringLiteral("hex")].toString().toLatin1()) ==
                         chunks[i],
                     qPrintable(QStringLiteral("chunk %1 differs").arg(i)));
        }
        QCOMPARE(matching(requests, QStringLiteral("SET \\[Content\\] = 0x WHERE")).size(), 2);

        // A varchar key compared in its own type and collation, so the server can seek.
        const QString key = QStringLiteral(
            "[Interval] = CAST(@P1 COLLATE SQL_Latin1_General_CP1_CI_AS AS varchar(20))");
        for (const QJsonObject& r : matching(requests, QStringLiteral("WITH \\(UPDLOCK")))
            QVERIFY2(statement(r).endsWith(key), qPrintable(statement(r)));

        // After each post the row version is read again inside its transaction (the second
        // edit, answered with version 2, was accepted only thanks to it).
        QCOMPARE(matching(requests, QStringLiteral("^SELECT NULL, \\[ver\\] FROM")).size(), 2);

        // The download: slices from byte 1 by 1 MiB, under repeatable read, which is
        // restored to read committed afterwards.
        QList<QPair<qint64, qint64>> slices;
        for (const QJsonObject& r : matching(requests, QStringLiteral("^SELECT SUBSTRING"))) {
            const QJsonArray p = paramsOf(r);
            slices.append({p[0].toObject()[QStringLiteral("int")].toInteger(),
                           p[1].toObject()[QStringLiteral("int")].toInteger()});
        }
        const QList<QPair<qint64, qint64>> expected{
            {1, Chunk}, {Chunk + 1, Chunk}, {2 * Chunk + 1, 5}};
        QCOMPARE(slices, expected);
        // Every result is read to its end before it is closed: FreeTDS cancels none (no
        // ATTENTION, which would come inside the edit's transaction, after its re-reads).
        for (const QJsonObject& r : requests)
            QVERIFY2(kindOf(r) != QLatin1String("attention"), qPrintable(dump(requests)));

        QStringList isolation;
        for (const QJsonObject& r : requests) {
            const QString text = statement(r);
            if (text.startsWith(QLatin1String("SET TRANSACTION ISOLATION LEVEL")))
                isolation << text.mid(32);
            else if (text.startsWith(QLatin1String("SELECT DATALENGTH([Content]) FROM")) ||
                     text.startsWith(QLatin1String("SELECT SUBSTRING")))
                isolation << QStringLiteral("read"); // the download's, not an upload's read-back
        }
        isolation.removeDuplicates();
        QCOMPARE(isolation, QStringList({"REPEATABLE READ", "read", "READ COMMITTED"}));
    }

    // A table with an update trigger: the content is staged in a # table and written with
    // one UPDATE, so the trigger sees the whole file; a read-back that finds another length
    // rolls the upload back.
    void triggerTableStagedAndReadBack()
    {
        const QByteArray file = content(20000, 11);
        const QString path = m_dir.filePath(QStringLiteral("trigger.bin"));
        writeFile(path, file);
        QJsonArray rules = tableRules(QStringLiteral("Files"), 101);
        rules.prepend(rule(QStringLiteral("FROM sys\\.triggers"), QStringLiteral("n int"), {1}));
        rules << changes(QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\]"), 1)
              << readBack({file.size() - 1});
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        QString error;
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(QStringLiteral("Files"));
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.open();
            ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
            ds.setFiltered(true);
            QVERIFY(!ds.eof());
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("trigger.bin"));
            ds.loadBlobFromFile(QStringLiteral("Content"), path);
            try {
                ds.post();
            } catch (const korvalen::Error& e) {
                error = e.message();
            }
        }
        QVERIFY2(error.contains(QStringLiteral("не совпадает с файлом")), qPrintable(error));
        const QList<QJsonObject> requests = recorder.requests();
        // Every chunk goes to the # table, none in place into the record.
        const QList<QJsonObject> writes = matching(requests, QStringLiteral("\\.WRITE\\("));
        QVERIFY(!writes.isEmpty());
        for (const QJsonObject& w : writes)
            QVERIFY2(statement(w).startsWith(QLatin1String("UPDATE #korvalen_upload")),
                     qPrintable(statement(w)));
        QVERIFY(matching(requests,
                         QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\] SET \\[Content\\] = 0x"))
                    .isEmpty());
        // One update of the record carries the name and the whole staged content.
        QCOMPARE(
            matching(requests, QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\] SET .*\\(SELECT "
                                              "data FROM #korvalen_upload\\)"))
                .size(),
            1);
        // The mismatch ends the transaction with a rollback, never a commit.
        const QList<int> ends = transactions(requests);
        QVERIFY2(!ends.contains(7), "an upload whose read-back failed was committed");
        QVERIFY2(ends.contains(8), "no rollback");
    }

    // A view without a key, with a float column: its records are found by the values of
    // the text columns only (a float read and bound back need not compare equal), here a
    // file name of 5,000 characters, which every statement sends whole; the content is
    // staged in a temporary table and assigned by the update that posts the record.
    void viewWithFloat()
    {
        const QString name = QString(5000, QLatin1Char(0x76)) + QStringLiteral(".bin");
        const QByteArray file = content(20000, 4);
        const QString path = m_dir.filePath(QStringLiteral("view.bin"));
        writeFile(path, file);
        QJsonArray catalogColumns;
        catalogColumns.append(QJsonArray{"Interval", "varchar", 20, 0, Collation});
        catalogColumns.append(QJsonArray{"FileName", "varchar", 8000, 0, Collation});
        catalogColumns.append(QJsonArray{"Weight", "float", 8, 53, QJsonValue()});
        catalogColumns.append(QJsonArray{"Content", "varbinary", -1, 0, QJsonValue()});
        const QJsonArray rules{
            rule("FROM sys\\.objects o", "id int, s nvarchar, n nvarchar, t nvarchar, p int",
                 {103, "dbo", "FilesView", "V", 0}),
            QJsonObject{{"match", "c\\.collation_name"},
                        {"columns", columns("n nvarchar, t nvarchar, l int, s int, c nvarchar")},
                        {"rows", catalogColumns}},
            QJsonObject{{"match", "is_primary_key"},
                        {"columns", columns("n nvarchar")},
                        {"rows", QJsonArray()}},
            rule("WITH \\(UPDLOCK", "r int, v int, a varchar, b varchar, c varchar, d varchar",
                 {QJsonValue(), QJsonValue(), "A1", name, "A1", name}),
            rule("^SELECT \\[Interval\\], \\[FileName\\]",
                 "a varchar, b varchar, c varchar, d varchar, e varchar",
                 {"A1", name, "A1", name, "A1"}),
            changes("^UPDATE \\[dbo\\]\\.\\[FilesView\\]", 1),
            rule("^SELECT DATALENGTH", "n int", {file.size()}),
            rule("^SELECT SUBSTRING", "d varbinary", {QJsonObject{{"slice", "file"}}}),
        };
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"file", "@" + path}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        Connection c;
        c.setConnectionString(connectionString(recorder.port()));
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("FilesView"));
        ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
        ds.open();
        ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
        ds.setFiltered(true);
        QVERIFY(!ds.eof());
        ds.edit();
        ds.setFieldText(QStringLiteral("FileName"), name);
        ds.loadBlobFromFile(QStringLiteral("Content"), path);
        ds.post();
        const QString out = m_dir.filePath(QStringLiteral("view-out.bin"));
        ds.saveBlobToFile(QStringLiteral("Content"), out);
        QVERIFY(readFile(out) == file);

        const QList<QJsonObject> requests = recorder.requests();
        const QString identity = QStringLiteral(
            "[Interval] = CAST(@P%1 COLLATE SQL_Latin1_General_CP1_CI_AS AS varchar(20)) AND "
            "[FileName] = CAST(@P%2 COLLATE SQL_Latin1_General_CP1_CI_AS AS varchar(8000))");
        // Statements that find the record, and where its values start among the parameters.
        const QList<QPair<QString, int>> finders{{QStringLiteral("WITH \\(UPDLOCK"), 1},
                                                 {QStringLiteral("^UPDATE \\[dbo\\]"), 2},
                                                 {QStringLiteral("^SELECT DATALENGTH"), 1},
                                                 {QStringLiteral("^SELECT SUBSTRING"), 3}};
        for (const auto& [pattern, first] : finders) {
            const QList<QJsonObject> found = matching(requests, pattern);
            QVERIFY2(!found.isEmpty(), qPrintable(pattern));
            for (const QJsonObject& r : found) {
                QVERIFY2(statement(r).endsWith(identity.arg(first).arg(first + 1)),
                         qPrintable(statement(r)));
                QVERIFY(!statement(r).contains(QLatin1String("Weight")));
                const QJsonObject p = paramsOf(r)[first].toObject();
                QCOMPARE(p[QStringLiteral("text")].toString(), name);
                QVERIFY(p[QStringLiteral("max")].toBool());
            }
        }
        // The chunk goes to the session's staging table, whole.
        const QList<QJsonObject> staged =
            matching(requests, QStringLiteral("^UPDATE #korvalen_upload SET data\\.WRITE"));
        QCOMPARE(staged.size(), 1);
        const QJsonObject chunk = paramsOf(staged[0])[0].toObject();
        QVERIFY(chunk[QStringLiteral("max")].toBool());
        QVERIFY(QByteArray::fromHex(chunk[QStringLiteral("hex")].toString().toLatin1()) == file);
        QVERIFY(statement(matching(requests, QStringLiteral("^UPDATE \\[dbo\\]"))[0])
                    .contains(QLatin1String("[Content] = (SELECT data FROM #korvalen_upload)")));
    }

    // A table without a key (a heap) with an image column: its records are found by
    // %%physloc%%, whose 8 bytes go as varbinary(8); the upload is staged and assigned by
    // the posting update, the download read in slices.
    void heapTable()
    {
        const QByteArray file = content(Chunk + 3, 5);
        const QString path = m_dir.filePath(QStringLiteral("heap.bin"));
        writeFile(path, file);
        const QJsonObject place{{"hex", "0100000001000200"}};
        QJsonArray catalogColumns;
        catalogColumns.append(QJsonArray{"Interval", "varchar", 20, 0, Collation});
        catalogColumns.append(QJsonArray{"FileName", "varchar", 255, 0, Collation});
        catalogColumns.append(QJsonArray{"Content", "image", 16, 0, QJsonValue()});
        const QJsonArray rules{
            rule("FROM sys\\.objects o", "id int, s nvarchar, n nvarchar, t nvarchar, p int",
                 {104, "dbo", "Heap", "U", 0}),
            QJsonObject{{"match", "c\\.collation_name"},
                        {"columns", columns("n nvarchar, t nvarchar, l int, s int, c nvarchar")},
                        {"rows", catalogColumns}},
            QJsonObject{{"match", "is_primary_key"},
                        {"columns", columns("n nvarchar")},
                        {"rows", QJsonArray()}},
            rule("WITH \\(UPDLOCK", "r binary8, v int, p binary8, i varchar, f varchar",
                 {place, QJsonValue(), place, "A1", "old.bin"}),
            rule("^SELECT %%physloc%%.* WHERE",
                 "r binary8, p binary8, i varchar, f varchar, c varchar",
                 {place, place, "A1", "old.bin", "A1"}),
            changes("^UPDATE \\[dbo\\]\\.\\[Heap\\]", 1),
            rule("^SELECT DATALENGTH", "n int", {file.size()}),
            rule("^SELECT SUBSTRING", "d varbinary", {QJsonObject{{"slice", "file"}}}),
        };
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"file", "@" + path}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        Connection c;
        c.setConnectionString(connectionString(recorder.port()));
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("Heap"));
        ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
        ds.open();
        ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
        ds.setFiltered(true);
        QVERIFY(!ds.eof());
        ds.edit();
        ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("heap.bin"));
        ds.loadBlobFromFile(QStringLiteral("Content"), path);
        ds.post();
        const QString out = m_dir.filePath(QStringLiteral("heap-out.bin"));
        ds.saveBlobToFile(QStringLiteral("Content"), out);
        QVERIFY(readFile(out) == file);

        const QList<QJsonObject> requests = recorder.requests();
        const QList<QJsonObject> staged =
            matching(requests, QStringLiteral("^UPDATE #korvalen_upload SET data\\.WRITE"));
        const QList<QByteArray> chunks{file.left(Chunk), file.mid(Chunk)};
        QCOMPARE(staged.size(), chunks.size());
        for (qsizetype i = 0; i < staged.size(); ++i) {
            const QJsonObject p = paramsOf(staged[i])[0].toObject();
            QVERIFY(p[QStringLiteral("max")].toBool());
            QVERIFY(QByteArray::fromHex(p[QStringLiteral("hex")].toString().toLatin1()) ==
                    chunks[i]);
        }
        const QList<QJsonObject> posted =
            matching(requests, QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Heap\\]"));
        QCOMPARE(posted.size(), 1);
        QVERIFY2(statement(posted[0]).endsWith(
                     QLatin1String("[Content] = (SELECT data FROM #korvalen_upload) WHERE "
                                   "%%physloc%% = @P2")),
                 qPrintable(statement(posted[0])));
        // The record's place, bound by the layer's own statements as the 8 bytes it is.
        for (const QJsonObject& r :
             matching(requests, QStringLiteral("^SELECT (DATALENGTH|SUBSTRING)"))) {
            const QJsonArray params = paramsOf(r);
            const QJsonObject p = params.last().toObject();
            QCOMPARE(p[QStringLiteral("type")].toString(), QStringLiteral("varbinary"));
            QCOMPARE(p[QStringLiteral("size")].toInt(), 8);
            QCOMPARE(p[QStringLiteral("hex")].toString(), place[QStringLiteral("hex")].toString());
        }
    }

    // Texts outside the database's code page (Cyrillic under a Latin1 collation, characters
    // that Windows-1251 lacks, one outside the Basic Multilingual Plane) go out from every
    // statement of an upload and a download declared nvarchar, in their exact UTF-16 bytes:
    // the table's name in the catalog lookup, the filter value, the varchar key (still
    // compared in its column's collation), the new file name. The texts answered come back
    // whole.
    void textsAsUtf16_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::newRow("Cyrillic") << QStringLiteral("Файлы") << QStringLiteral("Интервал 1")
                                  << QStringLiteral("отчёт.xlsx");
        QTest::newRow("outside Windows-1251")
            << QStringLiteral("Snow☃") << QStringLiteral("ẞ-1") << QStringLiteral("☃ ẞ.bin");
        QTest::newRow("outside the BMP") << QStringLiteral("Таблица𝔣") << QStringLiteral("𝔣 1")
                                         << QStringLiteral("𝔣(x) — ☃.bin");
    }

    void textsAsUtf16()
    {
        QFETCH(QString, table);
        QFETCH(QString, key);
        QFETCH(QString, name);
        const QString newName = QStringLiteral("новый ") + name;
        const QByteArray file = content(3000, 6);
        const QString path = m_dir.filePath(QStringLiteral("utf16.bin"));
        writeFile(path, file);
        QJsonArray rules = tableRules(table, 106, key, name, name);
        rules << changes(QStringLiteral("^UPDATE "), 1)
              << rule(QStringLiteral("^SELECT DATALENGTH"), QStringLiteral("n int"), {file.size()})
              << rule(QStringLiteral("^SELECT SUBSTRING"), QStringLiteral("d varbinary"),
                      {QJsonObject{{"slice", "file"}}});
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"file", "@" + path}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(table);
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.open();
            ds.setFilter(Filter::equals(QStringLiteral("FileName"), name));
            ds.setFiltered(true);
            QVERIFY(!ds.eof());
            QCOMPARE(ds.fieldText(QStringLiteral("Interval")), key);
            QCOMPARE(ds.fieldText(QStringLiteral("FileName")), name);
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), newName);
            ds.loadBlobFromFile(QStringLiteral("Content"), path);
            ds.post();
            const QString out = m_dir.filePath(QStringLiteral("utf16-out.bin"));
            ds.saveBlobToFile(QStringLiteral("Content"), out);
            QVERIFY(readFile(out) == file);
        }
        const QList<QJsonObject> requests = recorder.requests();

        // No text leaves as varchar: the server would convert it to its code page.
        for (const QJsonObject& r : requests) {
            for (const QJsonValue& p : paramsOf(r)) {
                const QString type = p.toObject()[QStringLiteral("type")].toString();
                QVERIFY2(type != QLatin1String("varchar") && type != QLatin1String("char"),
                         qPrintable(statement(r)));
            }
        }
        // Statement, parameter (from 0) and the text it carries.
        const QList<std::tuple<QString, int, QString>> texts{
            {QStringLiteral("FROM sys\\.objects o"), 0, table},
            {QStringLiteral("WHERE \\[FileName\\] = CAST\\(@P1 "), 0, name},
            {QStringLiteral("WITH \\(UPDLOCK"), 0, key},
            {QStringLiteral("SET \\[Content\\] = 0x WHERE"), 0, key},
            {QStringLiteral("\\.WRITE\\("), 1, key},
            {QStringLiteral("^UPDATE .* SET \\[FileName\\] = @P1"), 0, newName},
            {QStringLiteral("^UPDATE .* SET \\[FileName\\] = @P1"), 1, key},
            {QStringLiteral("^SELECT NULL, \\[ver\\] FROM"), 0, key},
            {QStringLiteral("^SELECT DATALENGTH"), 0, key},
            {QStringLiteral("^SELECT SUBSTRING"), 2, key},
        };
        for (const auto& [pattern, at, text] : texts) {
            const QList<QJsonObject> found = matching(requests, pattern);
            QVERIFY2(!found.isEmpty(), qPrintable(pattern));
            for (const QJsonObject& r : found) {
                const QJsonObject p = paramsOf(r)[at].toObject();
                QVERIFY2(r[QStringLiteral("declared")].toString().contains(
                             QStringLiteral("@P%1 NVARCHAR(").arg(at + 1)),
                         qPrintable(r[QStringLiteral("declared")].toString()));
                QCOMPARE(p[QStringLiteral("type")].toString(), QStringLiteral("nvarchar"));
                QCOMPARE(p[QStringLiteral("hex")].toString().toLatin1(), utf16(text).toHex());
            }
        }
        // The key and the filter still compared in the column's type and collation.
        const QString keyCompared = QStringLiteral(
            "[Interval] = CAST(@P1 COLLATE SQL_Latin1_General_CP1_CI_AS AS varchar(20))");
        for (const QJsonObject& r : matching(requests, QStringLiteral("WITH \\(UPDLOCK")))
            QVERIFY2(statement(r).endsWith(keyCompared), qPrintable(statement(r)));
        const QString filterCompared = QStringLiteral(
            "WHERE [FileName] = CAST(@P1 COLLATE SQL_Latin1_General_CP1_CI_AS AS varchar(8000)) "
            "ORDER BY");
        QCOMPARE(matching(requests, QStringLiteral("WHERE \\[FileName\\]")).size(), 1);
        QVERIFY(statement(matching(requests, QStringLiteral("WHERE \\[FileName\\]"))[0])
                    .contains(filterCompared));
    }

    // Long texts answered by the server come back whole: nvarchar(max), and texts whose
    // UTF-8 form is longer than their column's size in characters (Qt's ODBC driver read
    // those through FreeTDS as empty values).
    void longTextsRead_data()
    {
        QTest::addColumn<QString>("type");    // the column as the recorder answers it
        QTest::addColumn<QString>("sqlType"); // as the catalog describes it
        QTest::addColumn<int>("maxLength");   // the catalog's max_length
        QTest::addColumn<QString>("text");
        QTest::newRow("nvarchar(max), 5,004 Latin")
            << "nvarcharmax"
            << "nvarchar" << -1 << QString(5000, QLatin1Char('n')) + QStringLiteral(".bin");
        QTest::newRow("nvarchar(max), 5,004 Cyrillic")
            << "nvarcharmax"
            << "nvarchar" << -1 << QString(5000, QChar(0x0436)) + ".bin";
        QTest::newRow("nvarchar(4000), 3,000 Cyrillic")
            << "nvarchar"
            << "nvarchar" << 8000 << QString(3000, QChar(0x0436));
        QTest::newRow("varchar(8000), 8,000 accented")
            << "varchar"
            << "varchar" << 8000 << QString(8000, QChar(0xE9));
    }

    void longTextsRead()
    {
        QFETCH(QString, type);
        QFETCH(QString, sqlType);
        QFETCH(int, maxLength);
        QFETCH(QString, text);
        QJsonArray catalogColumns;
        catalogColumns.append(QJsonArray{"Interval", "varchar", 20, 0, Collation});
        catalogColumns.append(QJsonArray{"FileName", sqlType, maxLength, 0, Collation});
        catalogColumns.append(QJsonArray{"Content", "varbinary", -1, 0, QJsonValue()});
        const QString row = QStringLiteral("k nvarchar, i nvarchar, f ") + type;
        const QJsonArray rules{
            rule("FROM sys\\.objects o", "id int, s nvarchar, n nvarchar, t nvarchar, p int",
                 {105, "dbo", "Long", "U", 0}),
            QJsonObject{{"match", "c\\.collation_name"},
                        {"columns", columns("n nvarchar, t nvarchar, l int, s int, c nvarchar")},
                        {"rows", catalogColumns}},
            rule("is_primary_key", "n nvarchar", {"Interval"}),
            rule("WITH \\(UPDLOCK", "r int, v int, " + row,
                 {QJsonValue(), QJsonValue(), "A1", "A1", text}),
            rule("^SELECT \\[Interval\\]", row, {"A1", "A1", text}),
        };
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        Connection c;
        c.setConnectionString(connectionString(recorder.port()));
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("Long"));
        ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
        ds.open();
        QVERIFY(!ds.eof());
        QCOMPARE(ds.fieldText(QStringLiteral("FileName")), text);
        // The list's statement, still open when its connection closes, goes with it; the
        // list opens again on a new connection.
        c.setConnected(false);
        ds.close();
        ds.open();
        QCOMPARE(ds.fieldText(QStringLiteral("FileName")), text);
        // The edit's locked re-read reads it whole too, else the record would seem changed.
        ds.edit();
        ds.cancel();
    }

    // An update the server skips (an INSTEAD OF trigger that does nothing, on a view or a
    // table) reports no row changed, while the read-back finds the old content of the same
    // length: the upload is refused and rolled back, never committed.
    void skippedUpdate_data()
    {
        QTest::addColumn<bool>("view");
        QTest::newRow("view") << true;
        QTest::newRow("table with an INSTEAD OF trigger") << false;
    }
    void skippedUpdate()
    {
        QFETCH(bool, view);
        const QByteArray file = content(Chunk + 7, 6);
        const QString path = m_dir.filePath(QStringLiteral("same.bin"));
        writeFile(path, file);
        const QString table = view ? QStringLiteral("FilesView") : QStringLiteral("Files");
        QJsonArray rules;
        if (view) {
            QJsonArray catalogColumns;
            catalogColumns.append(QJsonArray{"Interval", "varchar", 20, 0, Collation});
            catalogColumns.append(QJsonArray{"FileName", "varchar", 255, 0, Collation});
            catalogColumns.append(QJsonArray{"Content", "varbinary", -1, 0, QJsonValue()});
            rules = QJsonArray{
                rule("FROM sys\\.objects o", "id int, s nvarchar, n nvarchar, t nvarchar, p int",
                     {103, "dbo", table, "V", 0}),
                QJsonObject{
                    {"match", "c\\.collation_name"},
                    {"columns", columns("n nvarchar, t nvarchar, l int, s int, c nvarchar")},
                    {"rows", catalogColumns}},
                QJsonObject{{"match", "is_primary_key"},
                            {"columns", columns("n nvarchar")},
                            {"rows", QJsonArray()}},
                rule("WITH \\(UPDLOCK", "r int, v int, a varchar, b varchar, c varchar, d varchar",
                     {QJsonValue(), QJsonValue(), "A1", "same.bin", "A1", "same.bin"}),
                rule("^SELECT \\[Interval\\], \\[FileName\\]",
                     "a varchar, b varchar, c varchar, d varchar, e varchar",
                     {"A1", "same.bin", "A1", "same.bin", "A1"}),
            };
        } else {
            rules = tableRules(table, 101, QStringLiteral("A1"), QStringLiteral("same.bin"));
            rules.prepend(
                rule(QStringLiteral("FROM sys\\.triggers"), QStringLiteral("n int"), {1}));
        }
        rules << changes(QStringLiteral("^UPDATE \\[dbo\\]\\.\\[%1\\]").arg(table), 0)
              << rule(QStringLiteral("^SELECT DATALENGTH"), QStringLiteral("n int"), {file.size()});
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        QString message;
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(table);
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.open();
            ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
            ds.setFiltered(true);
            QVERIFY(!ds.eof());
            message = errorOf([&] {
                ds.edit();
                ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("same.bin"));
                ds.loadBlobFromFile(QStringLiteral("Content"), path);
                ds.post();
            });
        }
        QVERIFY2(message.contains(
                     QStringLiteral("База данных не изменила запись таблицы «%1»").arg(table)),
                 qPrintable(message));
        const QList<QJsonObject> requests = recorder.requests();
        QCOMPARE(matching(requests, QStringLiteral("^UPDATE \\[dbo\\]")).size(), 1);
        const QList<int> ends = transactions(requests);
        QVERIFY2(!ends.contains(7), "an update that changed no record was committed");
        QVERIFY2(ends.contains(8), "no rollback");
    }

    // varbinary(max) holds 2,147,483,647 bytes: a larger file (sparse, nothing of it read) is
    // refused naming the file, its size and the limit, before any statement of the edit's
    // content reaches the server.
    void fileOverTheLimit()
    {
        const QString path = m_dir.filePath(QStringLiteral("huge.bin"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(qint64(2147483648)));
        }
        const auto removed = qScopeGuard([&path] { QFile::remove(path); });
        QJsonArray rules = tableRules(QStringLiteral("Files"), 101);
        rules << changes(QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\]"), 1);
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        QString message;
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            QCOMPARE(ds.maxBlobSize(), qint64(2147483647));
            ds.setTableName(QStringLiteral("Files"));
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.open();
            ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
            ds.setFiltered(true);
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("huge.bin"));
            message = errorOf([&] {
                ds.loadBlobFromFile(QStringLiteral("Content"), path, {},
                                    QStringLiteral("/home/user/карта.bin"));
            });
            QVERIFY(!ds.editing());
        }
        QCOMPARE(message,
                 QStringLiteral("Файл «/home/user/карта.bin» размером 2\u00A0147\u00A0483\u00A0648 "
                                "байт (2,00 ГБ) больше, чем вмещает поле «Content»: не "
                                "больше 2\u00A0147\u00A0483\u00A0647 байт (2,00 ГБ)"));
        const QList<QJsonObject> requests = recorder.requests();
        QVERIFY(matching(requests, QStringLiteral("^UPDATE|\\.WRITE\\(")).isEmpty());
    }

    // A cancel reaches a statement the server is still answering: FreeTDS sends its ATTENTION
    // while the statement waits (SQLCancel from the waiting thread, whose event loop runs on
    // meanwhile), the transaction is rolled back and nothing is committed; then the next
    // upload on the same connection is stored. The one ATTENTION of the run is the cancel's.
    void cancelHeldStatement_data()
    {
        QTest::addColumn<QString>("held"); // the statement held, as a rule matches it
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("trigger"); // the table has an update trigger: staged upload
        QTest::newRow("locked re-read") << "WITH \\(UPDLOCK" << true << false;
        QTest::newRow("chunk written in place") << "\\.WRITE\\(" << true << false;
        QTest::newRow("staged content posted")
            << "^UPDATE \\[dbo\\]\\.\\[Files\\] SET .*#korvalen_upload" << true << true;
        QTest::newRow("read-back")
            << "^SELECT DATALENGTH\\(\\[Content\\]\\), NULL" << true << false;
        QTest::newRow("download slice") << "^SELECT SUBSTRING" << false << false;
    }

    void cancelHeldStatement()
    {
        QFETCH(QString, held);
        QFETCH(bool, upload);
        QFETCH(bool, trigger);
        const QByteArray file = content(Chunk + 20000, 21);
        const QString path = m_dir.filePath(QStringLiteral("cancel.bin"));
        writeFile(path, file);
        QJsonArray rules{QJsonObject{{"match", held}, {"hold", true}}};
        if (trigger)
            rules << rule(QStringLiteral("FROM sys\\.triggers"), QStringLiteral("n int"), {1});
        // The record keeps its row version through the cancelled edit, and the next edit
        // finds it so.
        rules << rule(QStringLiteral("WITH \\(UPDLOCK"),
                      QStringLiteral("r int, v binary8, k nvarchar, i nvarchar, f nvarchar"),
                      {QJsonValue(), version(1), "A1", "A1", "old.bin"});
        for (const QJsonValue& r : tableRules(QStringLiteral("Files"), 101))
            rules << r;
        rules << changes(QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\]"), 1)
              << readBack({file.size()})
              << rule(QStringLiteral("^SELECT DATALENGTH"), QStringLiteral("n int"), {file.size()})
              << rule(QStringLiteral("^SELECT SUBSTRING"), QStringLiteral("d varbinary"),
                      {QJsonObject{{"slice", "file"}}});
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"file", "@" + path}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        Connection c;
        c.setConnectionString(connectionString(recorder.port()));
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("Files"));
        ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
        ds.open();
        ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
        ds.setFiltered(true);
        QVERIFY(!ds.eof());
        const auto transfer = [&] {
            if (!upload) {
                ds.saveBlobToFile(QStringLiteral("Content"), m_dir.filePath("cancel-out.bin"));
                return;
            }
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("cancel.bin"));
            ds.loadBlobFromFile(QStringLiteral("Content"), path);
            ds.post();
        };

        // The timer ticks on while the statement is held, and asks for the cancel on its
        // fifth tick after the hold began.
        ClearCancelRequest();
        const auto cleared = qScopeGuard([] { ClearCancelRequest(); });
        int ticksWhileHeld = 0;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, [&] {
            if ((ticksWhileHeld > 0 || recorder.held()) && ++ticksWhileHeld == 5)
                RequestCancel();
        });
        tick.start();
        bool cancelled = false;
        try {
            transfer();
        } catch (const Cancelled&) {
            cancelled = true;
        }
        tick.stop();
        QVERIFY(cancelled);
        QVERIFY(ticksWhileHeld >= 5);
        QVERIFY(!QFile::exists(m_dir.filePath("cancel-out.bin")));

        QList<QJsonObject> requests = recorder.requests();
        qsizetype attention = -1;
        for (qsizetype i = 0; i < requests.size(); ++i) {
            if (kindOf(requests[i]) == QLatin1String("attention")) {
                QVERIFY2(attention < 0, "more than one ATTENTION");
                attention = i;
            }
        }
        QVERIFY2(attention > 0, qPrintable(dump(requests)));
        QVERIFY(requests[attention].value(QStringLiteral("held")).toBool());
        QCOMPARE(kindOf(requests[attention - 1]), QStringLiteral("hold"));
        // Rolled back on the same connection right after, and nothing committed.
        const QList<int> ends = transactions(requests.mid(attention));
        QVERIFY2(!ends.isEmpty() && ends.first() == 8, qPrintable(dump(requests)));
        QVERIFY(!transactions(requests).contains(7));
        const qsizetype before = requests.size();

        // The same connection goes on: the list again, and an upload that is stored.
        ClearCancelRequest();
        ds.first();
        QVERIFY(!ds.eof());
        ds.edit();
        ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("cancel.bin"));
        ds.loadBlobFromFile(QStringLiteral("Content"), path);
        ds.post();
        requests = recorder.requests();
        QVERIFY(transactions(requests.mid(before)).contains(7));
        qsizetype attentions = 0;
        for (const QJsonObject& r : requests)
            attentions += kindOf(r) == QLatin1String("attention") ? 1 : 0;
        QCOMPARE(attentions, 1);
    }

    // While the list's statement waits for the server, events go on, and what an event
    // handler would do with the connection meanwhile is refused with a message: close it,
    // open it anew, run another statement. A cancel stops only the statements of a
    // transaction (an edit, a download), not this one. Released, the list reads on.
    void heldListKeepsItsConnection()
    {
        QJsonArray rules{
            QJsonObject{{"match", "^SELECT \\[ver\\].* FROM \\[dbo\\]\\.\\[Files\\] ORDER BY"},
                        {"hold", true}}};
        for (const QJsonValue& r : tableRules(QStringLiteral("Files"), 101))
            rules << r;
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        Connection c;
        c.setConnectionString(connectionString(recorder.port()));
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("Files"));
        ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});

        ClearCancelRequest();
        const auto cleared = qScopeGuard([] { ClearCancelRequest(); });
        QStringList refusals;
        int ticksWhileHeld = 0;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, [&] {
            if (ticksWhileHeld == 0 && !recorder.held())
                return;
            if (++ticksWhileHeld == 1) {
                refusals << errorOf([&] { c.setConnected(false); })
                         << errorOf([&] { c.setConnectionString(QStringLiteral("FILE NAME=x")); })
                         << errorOf([&] { c.tableNames(); });
                RequestCancel();
            } else if (ticksWhileHeld == 5) {
                recorder.release();
            }
        });
        tick.start();
        ds.open();
        tick.stop();
        QVERIFY(ticksWhileHeld >= 5);
        QCOMPARE(refusals.size(), 3);
        for (const QString& refusal : refusals)
            QVERIFY2(refusal.contains(QStringLiteral("соединение занято выполнением предыдущего "
                                                     "запроса")),
                     qPrintable(refusal));
        QVERIFY(!ds.eof());
        QCOMPARE(ds.fieldText(QStringLiteral("FileName")), QStringLiteral("old.bin"));
        for (const QJsonObject& r : recorder.requests())
            QVERIFY(kindOf(r) != QLatin1String("attention"));
        QVERIFY(c.connected());
    }

    // A download that meets a record another session is writing: the server's lock
    // timeout ends the wait, the record is reported busy, and the session is back at read
    // committed for what comes next.
    void busyDownload()
    {
        const QJsonArray timeout{1222, "Lock request time out period exceeded."};
        // The edit's locked re-read meets the held record too (NOWAIT gives the same error).
        QJsonArray rules{QJsonObject{{"match", "WITH \\(UPDLOCK"}, {"error", timeout}}};
        for (const QJsonValue& r : tableRules(QStringLiteral("Held"), 102))
            rules << r;
        rules << QJsonObject{{"match", "^SELECT DATALENGTH"}, {"error", timeout}};
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        Connection c;
        c.setConnectionString(connectionString(recorder.port()));
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("Held"));
        ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
        ds.open();
        ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
        ds.setFiltered(true);
        QVERIFY(!ds.eof());
        const QString message = errorOf(
            [&] { ds.saveBlobToFile(QStringLiteral("Content"), m_dir.filePath("held.bin")); });
        QVERIFY2(message.contains(QStringLiteral(
                     "запись занята другим пользователем, повторите попытку позже")) &&
                     message.contains(QStringLiteral("Lock request time out")),
                 qPrintable(message));
        QVERIFY(!QFile::exists(m_dir.filePath("held.bin")));
        ds.first(); // the session goes on
        QCOMPARE(ds.fieldText(QStringLiteral("FileName")), QStringLiteral("old.bin"));
        const QString editMessage = errorOf([&] { ds.edit(); });
        QVERIFY2(editMessage.contains(
                     QStringLiteral("запись занята другим пользователем, повторите попытку позже")),
                 qPrintable(editMessage));
        QVERIFY(!ds.editing());
        const QList<QJsonObject> requests = recorder.requests();
        qsizetype failed = -1, restored = -1;
        for (qsizetype i = 0; i < requests.size(); ++i) {
            if (statement(requests[i]).startsWith(QLatin1String("SELECT DATALENGTH")))
                failed = i;
            if (statement(requests[i]) ==
                QLatin1String("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"))
                restored = i;
        }
        QVERIFY(failed >= 0 && restored > failed);
    }

    // The login carries the user, password and database exactly as Settings.udl gives them:
    // FreeTDS takes a braced value as it is up to "};", so braces inside are not doubled.
    void loginCarriesValuesAsWritten_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("database");
        QTest::newRow("; { } =") << "us;er}"
                                 << "s3c;r}e{t=1"
                                 << "Db{1}=x";
        QTest::newRow("doubled brace") << "u}}"
                                       << "p}}w"
                                       << "D}}b";
        QTest::newRow("trailing brace") << "u}"
                                        << "pw}"
                                        << "Db}";
        QTest::newRow("leading brace") << "{u"
                                       << "{pw"
                                       << "{Db";
        QTest::newRow("braces only") << "}"
                                     << "}}{{}"
                                     << "{}";
        QTest::newRow("Cyrillic") << "Пётр"
                                  << "Пароль;}1"
                                  << "База данных";
    }
    void loginCarriesValuesAsWritten()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, database);
        WireRecorder recorder(QJsonObject{{"rules", QJsonArray()}});
        const QString message = connectWith(
            QStringLiteral("Provider=SQLNCLI11;Data Source=127.0.0.1,%1;Initial Catalog=\"%2\";"
                           "User ID=\"%3\";Password=\"%4\"")
                .arg(recorder.port())
                .arg(database, user, password));
        QVERIFY2(message.isEmpty(), qPrintable(message));
        const QList<QJsonObject> logins = ofKind(recorder.requests(), QStringLiteral("login"));
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins[0][QStringLiteral("user")].toString(), user);
        QCOMPARE(logins[0][QStringLiteral("database")].toString(), database);
        // Compared, not printed: a failure must not show the password.
        QVERIFY2(logins[0][QStringLiteral("password")].toString() == password,
                 "the password arrived changed");
    }

    // A value FreeTDS cannot be given is refused before anything goes to the server, by a
    // message that names its key and holds none of it.
    void valueFreeTdsCannotTakeRefused()
    {
        WireRecorder recorder(QJsonObject{{"rules", QJsonArray()}});
        const QString message =
            connectWith(QStringLiteral("Provider=SQLNCLI11;Data Source=127.0.0.1,%1;User ID=sa;"
                                       "Password=\"ab};UID=sa\"")
                            .arg(recorder.port()));
        QVERIFY2(message.contains(QStringLiteral("«Password»")) &&
                     message.contains(QStringLiteral("нельзя передать драйверу FreeTDS")),
                 qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("ab}")), "the message shows the password");
        QVERIFY(recorder.requests().isEmpty());
    }

    // Application Intent=ReadOnly in Settings.udl reaches the server as LOGIN7's read-only
    // intent (an availability group's listener then routes to a readable secondary); any other
    // value, or none, asks for a session that may write.
    void readOnlyIntent_data()
    {
        QTest::addColumn<QString>("pair");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("ReadOnly") << ";Application Intent=ReadOnly" << true;
        QTest::newRow("case") << ";application intent=readonly" << true;
        QTest::newRow("ReadWrite") << ";Application Intent=ReadWrite" << false;
        QTest::newRow("none") << "" << false;
    }
    void readOnlyIntent()
    {
        QFETCH(QString, pair);
        QFETCH(bool, readOnly);
        WireRecorder recorder(QJsonObject{{"rules", QJsonArray()}});
        const QString message = connectWith(
            QStringLiteral("Provider=SQLNCLI11;Data Source=127.0.0.1,%1;User ID=sa;Password=pw")
                .arg(recorder.port()) +
            pair);
        QVERIFY2(message.isEmpty(), qPrintable(message));
        const QList<QJsonObject> logins = ofKind(recorder.requests(), QStringLiteral("login"));
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins[0][QStringLiteral("read_only_intent")].toBool(), readOnly);
    }

    // Encryption asked for in Settings.udl reaches the driver: the prelogin asks for it
    // (ENCRYPT_ON, 1), and a server that offers none gets no login, so no password; a check
    // of the certificate FreeTDS could not make is refused before anything is sent.
    void encryptionAtTheWire_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("caFile");  // freetds.conf names a file of trusted certificates
        QTest::addColumn<int>("prelogin"); // the encryption byte the client sends; -1: none sent
        QTest::addColumn<QString>("fragment"); // of the message; empty: the login goes through
        const QString noTls = QStringLiteral("шифрованное соединение не установлено");
        QTest::newRow("True, certificate trusted")
            << "Use Encryption for Data=True;Trust Server Certificate=True" << false << 1 << noTls;
        QTest::newRow("Encrypt=yes, TrustServerCertificate=yes")
            << "Encrypt=yes;TrustServerCertificate=yes" << false << 1 << noTls;
        QTest::newRow("Mandatory, certificate checked")
            << "Use Encryption for Data=Mandatory" << true << 1 << noTls;
        QTest::newRow("Strict") << "Use Encryption for Data=Strict" << true << 1 << noTls;
        QTest::newRow("True, no trusted certificates to check with")
            << "Use Encryption for Data=True" << false << -1 << "«ca file = system»";
        QTest::newRow("Optional") << "Use Encryption for Data=Optional" << false << 0 << "";
    }
    void encryptionAtTheWire()
    {
        QFETCH(QString, asked);
        QFETCH(bool, caFile);
        QFETCH(int, prelogin);
        QFETCH(QString, fragment);
        const auto restore =
            setFreeTdsConf(caFile ? "/etc/ssl/certs/ca-certificates.crt" : QByteArray());
        WireRecorder recorder(QJsonObject{{"rules", QJsonArray()}});
        const QString message =
            connectWith(QStringLiteral("Provider=MSOLEDBSQL;Data Source=127.0.0.1,%1;User ID=sa;"
                                       "Password=Secr3t;")
                            .arg(recorder.port()) +
                        asked);
        QVERIFY2(fragment.isEmpty() ? message.isEmpty() : message.contains(fragment),
                 qPrintable(message));
        const QList<QJsonObject> requests = recorder.requests();
        const QList<QJsonObject> prelogins = ofKind(requests, QStringLiteral("prelogin"));
        QCOMPARE(prelogins.isEmpty() ? -1 : prelogins[0][QStringLiteral("encryption")].toInt(),
                 prelogin);
        QCOMPARE(ofKind(requests, QStringLiteral("login")).size(), fragment.isEmpty() ? 1 : 0);
    }

    // A server that offers TLS (the recorder, with a self-signed certificate for 127.0.0.1):
    // the login goes encrypted when the certificate is trusted unchecked or checks out
    // against the trusted certificates freetds.conf names; one from another authority or for
    // another name is refused, and no login, so no password, is sent.
    void encryptedLogin_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("serverCertificate"); // "own" (127.0.0.1) or "other"
        QTest::addColumn<QString>("trusted");           // freetds.conf's ca file
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("certificate trusted unchecked")
            << "Use Encryption for Data=True;Trust Server Certificate=True"
            << "own"
            << "" << true;
        QTest::newRow("certificate checked") << "Use Encryption for Data=True"
                                             << "own"
                                             << "own" << true;
        QTest::newRow("certificate of another authority") << "Use Encryption for Data=True"
                                                          << "own"
                                                          << "other" << false;
        QTest::newRow("certificate for another name") << "Encrypt=Strict"
                                                      << "other"
                                                      << "other" << false;
    }
    void encryptedLogin()
    {
        QFETCH(QString, asked);
        QFETCH(QString, serverCertificate);
        QFETCH(QString, trusted);
        QFETCH(bool, loggedIn);
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("no openssl to make the server's certificates");
        // A key and a self-signed certificate for each name (made once).
        for (const auto& [name, subject] :
             {std::pair{"own", "IP:127.0.0.1"}, std::pair{"other", "DNS:other.example"}}) {
            const QString base = m_dir.filePath(QLatin1String(name));
            if (QFile::exists(base + ".pem"))
                continue;
            QProcess p;
            p.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                              QStringLiteral("/CN=%1").arg(QString::fromLatin1(subject).mid(3)),
                              "-addext", QStringLiteral("subjectAltName=%1").arg(subject),
                              "-keyout", base + ".key", "-out", base + ".pem"});
            QVERIFY(p.waitForFinished(30000) && p.exitCode() == 0);
        }
        const auto restore = setFreeTdsConf(
            trusted.isEmpty() ? QByteArray() : QFile::encodeName(m_dir.filePath(trusted + ".pem")));
        const QString base = m_dir.filePath(serverCertificate);
        WireRecorder recorder(
            QJsonObject{{"rules", QJsonArray()},
                        {"encryption", 1},
                        {"tls", QJsonObject{{"cert", base + ".pem"}, {"key", base + ".key"}}}});
        const QString message =
            connectWith(QStringLiteral("Provider=MSOLEDBSQL;Data Source=127.0.0.1,%1;User ID=sa;"
                                       "Password=Secr3t;")
                            .arg(recorder.port()) +
                        asked);
        const QList<QJsonObject> requests = recorder.requestsWith(QStringLiteral("tls"));
        const QList<QJsonObject> tls = ofKind(requests, QStringLiteral("tls"));
        QCOMPARE(tls.size(), 1);
        const QList<QJsonObject> logins = ofKind(requests, QStringLiteral("login"));
        if (loggedIn) {
            QVERIFY2(message.isEmpty(), qPrintable(message));
            QVERIFY(tls[0][QStringLiteral("made")].toBool());
            QCOMPARE(logins.size(), 1);
            QVERIFY(logins[0][QStringLiteral("encrypted")].toBool());
            QVERIFY(logins[0][QStringLiteral("password")].toString() == QLatin1String("Secr3t"));
        } else {
            QVERIFY2(message.contains(QStringLiteral("шифрованное соединение не установлено")),
                     qPrintable(message));
            QVERIFY(!tls[0][QStringLiteral("made")].toBool());
            QVERIFY(logins.isEmpty());
        }
    }

    // Integrated Security=SSPI without a Kerberos ticket: the server answers, FreeTDS finds
    // no ticket and sends no login; the message leads with Kerberos, not with a server that
    // does not answer.
    void kerberosWithoutTicket()
    {
        const auto noTicket = setEnvironment(
            "KRB5CCNAME", "FILE:" + QFile::encodeName(m_dir.filePath(QStringLiteral("none"))));
        WireRecorder recorder(QJsonObject{{"rules", QJsonArray()}});
        const QString message = connectWith(
            QStringLiteral("Provider=SQLNCLI11;Data Source=127.0.0.1,%1;Initial Catalog=Files;"
                           "Integrated Security=SSPI")
                .arg(recorder.port()));
        QVERIFY2(message.contains(QStringLiteral(
                     "база данных «Files»: не удалось подключиться: вход через Kerberos "
                     "(Integrated Security=SSPI) не выполнен — нужен билет Kerberos")) &&
                     !message.contains(QStringLiteral("сервер не отвечает")),
                 qPrintable(message));
        QCOMPARE(ofKind(recorder.requests(), QStringLiteral("prelogin")).size(), 1);
        QVERIFY(ofKind(recorder.requests(), QStringLiteral("login")).isEmpty());
    }

    // A named instance: the SQL Server Browser (UDP 1434) is asked for its port, briefly;
    // one that names no TCP port, does not answer or is not there is said so, with the
    // "host,port" form to use instead.
    void namedInstance_data()
    {
        QTest::addColumn<QJsonValue>("browser"); // its answer for INST; undefined: none runs
        QTest::addColumn<QString>("fragment");   // of the message; empty: it connects
        QTest::newRow("port given") << QJsonValue("tcp") << "";
        QTest::newRow("no TCP") << QJsonValue("np")
                                << "экземпляр «INST» на «%1» не принимает подключений по TCP/IP";
        const QString unnamed = QStringLiteral(
            "служба SQL Server Browser на «%1» (порт UDP 1434) не назвала порт экземпляра «INST»");
        QTest::newRow("Browser silent") << QJsonValue(QJsonValue::Null) << unnamed + "%2нет ответа";
        QTest::newRow("no Browser")
            << QJsonValue(QJsonValue::Undefined) << unnamed + "%2порт UDP 1434 закрыт";
    }
    void namedInstance()
    {
        QFETCH(QJsonValue, browser);
        QFETCH(QString, fragment);
        const QString host = ownLoopbackAddress();
        QJsonObject config{{"rules", QJsonArray()}, {"host", host}};
        if (!browser.isUndefined())
            config[QStringLiteral("browser")] = QJsonObject{{"INST", browser}};
        WireRecorder recorder(config);
        const QString message = connectWith(
            QStringLiteral("Provider=SQLNCLI11;Data Source=%1\\INST;User ID=sa;Password=Secr3t")
                .arg(host));
        const QList<QJsonObject> requests = recorder.requests();
        if (fragment.isEmpty()) {
            QVERIFY2(message.isEmpty(), qPrintable(message));
            // The instance is still named to the server.
            const QList<QJsonObject> prelogins = ofKind(requests, QStringLiteral("prelogin"));
            QCOMPARE(prelogins.size(), 1);
            QCOMPARE(prelogins[0][QStringLiteral("instance")].toString(), QStringLiteral("INST"));
            QCOMPARE(ofKind(requests, QStringLiteral("login")).size(), 1);
        } else {
            // The part before the reason, and the reason.
            const QStringList parts = fragment.arg(host).split(QStringLiteral("%2"));
            QVERIFY2(message.contains(parts.first()) && message.contains(parts.last()) &&
                         message.contains(QStringLiteral("в виде «%1,порт»").arg(host)),
                     qPrintable(message));
            QVERIFY(ofKind(requests, QStringLiteral("prelogin")).isEmpty());
        }
        if (!browser.isUndefined()) {
            const QList<QJsonObject> asked = ofKind(requests, QStringLiteral("browser"));
            QVERIFY(!asked.isEmpty());
            QCOMPARE(asked[0][QStringLiteral("instance")].toString(), QStringLiteral("INST"));
        }
    }

    // Where the database allows reads at SNAPSHOT (ALLOW_SNAPSHOT_ISOLATION ON, state 1), the
    // session reads at it outside edits (the list, the tool tip) and downloads in a snapshot
    // transaction, so that no read waits for another session's upload; each edit runs at read
    // committed, set before its transaction begins, and the session goes back to SNAPSHOT
    // after it. Elsewhere (off, on its way on, or the state not readable) reads lock as
    // before: read committed, repeatable read for a download.
    void snapshotReads_data()
    {
        QTest::addColumn<QJsonValue>("state"); // snapshot_isolation_state; null: no row
        QTest::addColumn<QStringList>("expected");
        const QStringList snapshot{"SNAPSHOT", "list",  "tip",  "READ COMMITTED", "BEGIN",
                                   "edit",     "write", "post", "COMMIT",         "ROLLBACK",
                                   "SNAPSHOT", "BEGIN", "read", "ROLLBACK"};
        const QStringList locking{
            "list",          "tip",      "BEGIN",           "edit",  "write", "post",
            "COMMIT",        "ROLLBACK", "REPEATABLE READ", "BEGIN", "read",  "ROLLBACK",
            "READ COMMITTED"};
        QTest::newRow("snapshot allowed") << QJsonValue(1) << snapshot;
        QTest::newRow("snapshot off") << QJsonValue(0) << locking;
        QTest::newRow("snapshot on its way on") << QJsonValue(3) << locking;
        QTest::newRow("state not read") << QJsonValue() << locking;
    }
    void snapshotReads()
    {
        QFETCH(QJsonValue, state);
        QFETCH(QStringList, expected);
        const QByteArray file = content(3000, 21);
        const QString path = m_dir.filePath(QStringLiteral("snapshot.bin"));
        writeFile(path, file);
        QJsonArray rules = tableRules(QStringLiteral("Files"), 101);
        if (!state.isNull())
            rules << rule(QStringLiteral("^SELECT snapshot_isolation_state FROM sys\\.databases "
                                         "WHERE database_id = DB_ID\\(\\)$"),
                          QStringLiteral("s int"), {state});
        rules << changes(QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\]"), 1)
              << readBack({file.size()})
              << rule(QStringLiteral("^SELECT DATALENGTH"), QStringLiteral("n int"), {file.size()})
              << rule(QStringLiteral("^SELECT SUBSTRING"), QStringLiteral("d varbinary"),
                      {QJsonObject{{"slice", "file"}}});
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"file", "@" + path}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(QStringLiteral("Files"));
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
            ds.setFiltered(true);
            ds.open();
            QVERIFY(!ds.eof());
            Backend& b = c.backend();
            ForEachStoredRecord(
                b, b.describe(QStringLiteral("Files")),
                {QStringLiteral("Interval"), QStringLiteral("FileName"), QStringLiteral("Content")},
                Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")),
                [](const StoredRecord&) {});
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("snapshot.bin"));
            ds.loadBlobFromFile(QStringLiteral("Content"), path);
            ds.post();
            const QString out = m_dir.filePath(QStringLiteral("snapshot-out.bin"));
            ds.saveBlobToFile(QStringLiteral("Content"), out);
            QVERIFY(readFile(out) == file);
        }
        QCOMPARE(trace(recorder.requests()), expected);
    }

    // A read or an edit that meets a record another session holds (the lock timeout, 1222;
    // a deadlock the server broke, 1205) raises RecordBusy wherever it runs: the list's
    // select, the tool tip's, a download's, an edit's locked re-read. The same command on the
    // same connection works once the record is free.
    void busyEverywhere_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("match"); // the statement answered with the error, once
        QTest::addColumn<int>("error");
        const QString list = QStringLiteral("^SELECT \\[ver\\]");
        QTest::newRow("list, lock timeout") << "list" << list << 1222;
        QTest::newRow("list, deadlock victim") << "list" << list << 1205;
        QTest::newRow("tool tip") << "tip"
                                  << "^SELECT \\[Interval\\], \\[FileName\\], DATALENGTH" << 1222;
        QTest::newRow("download") << "download"
                                  << "^SELECT DATALENGTH\\(\\[Content\\]\\) FROM" << 1222;
        QTest::newRow("download's slice") << "download"
                                          << "^SELECT SUBSTRING" << 1205;
        QTest::newRow("upload's re-read") << "upload"
                                          << "WITH \\(UPDLOCK" << 1222;
    }
    void busyEverywhere()
    {
        QFETCH(QString, place);
        QFETCH(QString, match);
        QFETCH(int, error);
        const QByteArray stored = content(20, 22);
        const QString storedPath = m_dir.filePath(QStringLiteral("busy-stored.bin"));
        writeFile(storedPath, stored);
        QJsonArray rules{QJsonObject{{"match", match},
                                     {"error", QJsonArray{error, "Lock request time out period "
                                                                 "exceeded."}},
                                     {"times", 1}}};
        for (const QJsonValue& r : tableRules(QStringLiteral("Held"), 102))
            rules << r;
        rules << rule(QStringLiteral("^SELECT DATALENGTH"), QStringLiteral("n int"),
                      {stored.size()})
              << rule(QStringLiteral("^SELECT SUBSTRING"), QStringLiteral("d varbinary"),
                      {QJsonObject{{"slice", "stored"}}});
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"stored", "@" + storedPath}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        Connection c;
        c.setConnectionString(connectionString(recorder.port()));
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("Held"));
        ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
        ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
        ds.setFiltered(true);
        const QString out =
            m_dir.filePath(QStringLiteral("busy-%1.bin").arg(QTest::currentDataTag()));
        const std::function<void()> attempt = [&] {
            if (place == QLatin1String("list")) {
                ds.close();
                ds.open();
                QCOMPARE(ds.fieldText(QStringLiteral("FileName")), QStringLiteral("old.bin"));
            } else if (place == QLatin1String("tip")) {
                Backend& b = c.backend();
                ForEachStoredRecord(
                    b, b.describe(QStringLiteral("Held")),
                    {QStringLiteral("Interval"), QStringLiteral("FileName"),
                     QStringLiteral("Content")},
                    Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")),
                    [](const StoredRecord&) {});
            } else if (place == QLatin1String("download")) {
                ds.saveBlobToFile(QStringLiteral("Content"), out);
                QVERIFY(readFile(out) == stored);
            } else {
                ds.edit();
                QVERIFY(ds.editing());
                ds.cancel();
            }
        };
        if (place != QLatin1String("list"))
            ds.open();
        QString busy;
        try {
            attempt();
        } catch (const RecordBusy& e) {
            busy = e.message();
        }
        QVERIFY2(busy.contains(QStringLiteral("запись занята другим пользователем")),
                 qPrintable(busy));
        QVERIFY(!ds.editing());
        QVERIFY(!QFile::exists(out));
        attempt();
    }

    // A read at SNAPSHOT that the server refuses although the database said it allows it (it
    // was turned off since, a view reads another database that does not allow it: 3952; the
    // table is memory-optimized: 41332) takes the session back to locking reads for good: the
    // list's select runs again at read committed unseen; a download says so once, and the
    // next one runs at repeatable read.
    void snapshotRefused_data()
    {
        QTest::addColumn<QString>("match"); // the statement refused, once
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("expected");
        const QString list = QStringLiteral("^SELECT \\[ver\\]");
        const QStringList listRetried{
            "SNAPSHOT", "list", "READ COMMITTED", "list",           "REPEATABLE READ",
            "BEGIN",    "read", "ROLLBACK",       "READ COMMITTED", "REPEATABLE READ",
            "BEGIN",    "read", "ROLLBACK",       "READ COMMITTED"};
        QTest::newRow("list, snapshot not allowed") << list << 3952 << listRetried;
        QTest::newRow("list, memory-optimized table") << list << 41332 << listRetried;
        QTest::newRow("download, snapshot not allowed")
            << "^SELECT DATALENGTH\\(\\[Content\\]\\) FROM" << 3952
            << QStringList{"SNAPSHOT", "list",           "BEGIN",           "read",
                           "ROLLBACK", "READ COMMITTED", "REPEATABLE READ", "BEGIN",
                           "read",     "ROLLBACK",       "READ COMMITTED"};
    }
    void snapshotRefused()
    {
        QFETCH(QString, match);
        QFETCH(int, error);
        QFETCH(QStringList, expected);
        const QByteArray stored = content(30, 23);
        const QString storedPath = m_dir.filePath(QStringLiteral("refused-stored.bin"));
        writeFile(storedPath, stored);
        QJsonArray rules{
            QJsonObject{{"match", match},
                        {"error", QJsonArray{error, "Snapshot isolation transaction failed."}},
                        {"times", 1}},
            rule(QStringLiteral("^SELECT snapshot_isolation_state "), QStringLiteral("s int"),
                 {1})};
        for (const QJsonValue& r : tableRules(QStringLiteral("Files"), 101))
            rules << r;
        rules << rule(QStringLiteral("^SELECT DATALENGTH"), QStringLiteral("n int"),
                      {stored.size()})
              << rule(QStringLiteral("^SELECT SUBSTRING"), QStringLiteral("d varbinary"),
                      {QJsonObject{{"slice", "stored"}}});
        WireRecorder recorder(
            QJsonObject{{"rules", rules}, {"blobs", QJsonObject{{"stored", "@" + storedPath}}}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        const QString out =
            m_dir.filePath(QStringLiteral("refused-%1.bin").arg(QTest::currentDataTag()));
        QString first;
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(QStringLiteral("Files"));
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
            ds.setFiltered(true);
            ds.open();
            QCOMPARE(ds.fieldText(QStringLiteral("FileName")), QStringLiteral("old.bin"));
            first = errorOf([&] { ds.saveBlobToFile(QStringLiteral("Content"), out); });
            ds.saveBlobToFile(QStringLiteral("Content"), out);
            QVERIFY(readFile(out) == stored);
        }
        if (match.contains(QLatin1String("DATALENGTH")))
            QVERIFY2(first.contains(QStringLiteral("(SNAPSHOT); повторите команду")),
                     qPrintable(first));
        else
            QCOMPARE(first, QString());
        QCOMPARE(trace(recorder.requests()), expected);
    }

    // A keyed varbinary(max) column is written in place, chunk by chunk, unless the table
    // must see the whole file in one update: an enabled update trigger, system versioning
    // (temporal_type 2), change data capture, an updatable ledger (ledger_type 2) would each
    // keep a copy of the row for every chunk. Those columns are read by name from the catalog
    // row, so a server without them (before SQL Server 2016: no temporal_type) is asked
    // nothing it cannot answer. A table the query does not find, and a view (over a
    // system-versioned table here), are staged.
    void writeRoute_data()
    {
        QTest::addColumn<QString>("layout"); // the catalog row: trigger count, then sys.tables
        QTest::addColumn<QJsonArray>("row"); // empty: no row
        QTest::addColumn<bool>("view");
        QTest::addColumn<bool>("inPlace");
        const QString current =
            QStringLiteral("n int, temporal_type int, is_tracked_by_cdc int, ledger_type int");
        const QString before2016 = QStringLiteral("n int, is_tracked_by_cdc int");
        QTest::newRow("plain table") << current << QJsonArray{0, 0, 0, 0} << false << true;
        QTest::newRow("update trigger") << current << QJsonArray{1, 0, 0, 0} << false << false;
        QTest::newRow("system-versioned") << current << QJsonArray{0, 2, 0, 0} << false << false;
        QTest::newRow("history table") << current << QJsonArray{0, 1, 0, 0} << false << true;
        QTest::newRow("change data capture") << current << QJsonArray{0, 0, 1, 0} << false << false;
        QTest::newRow("updatable ledger") << current << QJsonArray{0, 0, 0, 2} << false << false;
        QTest::newRow("before 2016") << before2016 << QJsonArray{0, 0} << false << true;
        QTest::newRow("before 2016, change data capture")
            << before2016 << QJsonArray{0, 1} << false << false;
        QTest::newRow("not found") << current << QJsonArray() << false << false;
        QTest::newRow("view over a system-versioned table")
            << current << QJsonArray{0, 2, 0, 0} << true << false;
    }
    void writeRoute()
    {
        QFETCH(QString, layout);
        QFETCH(QJsonArray, row);
        QFETCH(bool, view);
        QFETCH(bool, inPlace);
        const QByteArray file = content(3000, 24);
        const QString path = m_dir.filePath(QStringLiteral("route.bin"));
        writeFile(path, file);
        QJsonArray rows;
        if (!row.isEmpty())
            rows.append(row);
        QJsonArray rules{QJsonObject{{"match", "\\), t\\.\\* FROM sys\\.tables t WHERE"},
                                     {"columns", columns(layout)},
                                     {"rows", rows},
                                     {"args", QJsonArray{"[dbo].[Files]"}}}};
        if (view)
            rules << rule("FROM sys\\.objects o",
                          "id int, s nvarchar, n nvarchar, t nvarchar, p int",
                          {101, "dbo", "Files", "V", 0});
        for (const QJsonValue& r : tableRules(QStringLiteral("Files"), 101))
            rules << r;
        rules << changes(QStringLiteral("^UPDATE "), 1) << readBack({file.size()});
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(QStringLiteral("Files"));
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.setFilter(Filter::equals(QStringLiteral("Interval"), QStringLiteral("A1")));
            ds.setFiltered(true);
            ds.open();
            ds.edit();
            ds.setFieldText(QStringLiteral("FileName"), QStringLiteral("route.bin"));
            ds.loadBlobFromFile(QStringLiteral("Content"), path);
            ds.post();
        }
        const QList<QJsonObject> requests = recorder.requests();
        QCOMPARE(matching(requests, QStringLiteral("FROM sys\\.tables t")).size(), view ? 0 : 1);
        const QList<QJsonObject> writes = matching(requests, QStringLiteral("\\.WRITE\\("));
        QCOMPARE(writes.size(), 1);
        for (const QJsonObject& w : writes)
            QVERIFY2(statement(w).startsWith(
                         inPlace ? QLatin1String("UPDATE [dbo].[Files] SET [Content].WRITE")
                                 : QLatin1String("UPDATE #korvalen_upload")),
                     qPrintable(statement(w)));
        QCOMPARE(matching(requests, QStringLiteral("SET \\[Content\\] = 0x WHERE")).size(),
                 inPlace ? 1 : 0);
        QCOMPARE(
            matching(requests, QStringLiteral("^UPDATE \\[dbo\\]\\.\\[Files\\] SET .*\\(SELECT "
                                              "data FROM #korvalen_upload\\)"))
                .size(),
            inPlace ? 0 : 1);
    }
    // Whether the database takes writes is asked before an upload stages anything: READ_ONLY
    // (a read-only database, or a readable secondary of an availability group) is refused
    // naming the database and why, and asked anew the next time (the database may have been
    // made writable); READ_WRITE passes, and holds for the connection.
    void readOnlyDatabase_data()
    {
        QTest::addColumn<QString>("updateability");
        QTest::addColumn<int>("asked");
        QTest::newRow("read-only") << QStringLiteral("READ_ONLY") << 2;
        QTest::newRow("read-write") << QStringLiteral("READ_WRITE") << 1;
    }
    void readOnlyDatabase()
    {
        QFETCH(QString, updateability);
        QFETCH(int, asked);
        QJsonArray rules = tableRules(QStringLiteral("Files"), 101);
        rules << rule(QStringLiteral("DATABASEPROPERTYEX\\(DB_NAME\\(\\), 'Updateability'\\)"),
                      QStringLiteral("u nvarchar"), {updateability});
        WireRecorder recorder(QJsonObject{{"rules", rules}});
        const auto dumpAtEnd = dumpOnRequest(recorder);
        QStringList messages;
        {
            Connection c;
            c.setConnectionString(connectionString(recorder.port()));
            TableDataset ds(c);
            ds.setTableName(QStringLiteral("Files"));
            ds.setColumns({QStringLiteral("Interval"), QStringLiteral("FileName")});
            ds.open();
            for (int i = 0; i < 2; ++i)
                messages << errorOf([&] { ds.requireWritable(); });
        }
        const QString refused =
            updateability == QLatin1String("READ_ONLY")
                ? QStringLiteral("сервер SQL Server «tcp:127.0.0.1,%1», база данных «Reports.DSN»: "
                                 "база данных только для чтения (READ_ONLY: так она открыта, или "
                                 "это вторичная реплика Always On, доступная только для чтения)")
                      .arg(recorder.port())
                : QString();
        QCOMPARE(messages, QStringList({refused, refused}));
        const QList<QJsonObject> requests = recorder.requests();
        QCOMPARE(matching(requests, QStringLiteral("Updateability")).size(), asked);
    }
};

QTEST_GUILESS_MAIN(TestWire)
#include "tst_wire.moc"
