// korvalen-cli run as a user runs it: arguments, exit codes, output, and the files and rows
// afterwards, on SQLite, PostgreSQL and through the ODBC drivers.

#include "data/DataRoutes.h"

#include <csignal>
#include <map>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <zlib.h>

using korvalen::testing::Route;
using korvalen::testing::routes;

namespace {

struct Run
{
    int code = -1;
    QString out;
    QString err;

    QList<QJsonObject> json() const
    {
        QList<QJsonObject> objects;
        for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            objects << QJsonDocument::fromJson(line.toUtf8()).object();
        return objects;
    }
    QStringList lines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

QByteArray zlibOf(const QByteArray& data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()), 1);
    out.resize(qsizetype(size));
    return out;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(12);
    rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write test file");
}

QString PostgreSqlRouteUser()
{
    return qEnvironmentVariable("KORVALEN_TEST_PG_USER");
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::map<QString, std::unique_ptr<Route>> m_routes;
    std::map<QString, QString> m_skipped;
    int m_tables = 0;

    Route& route()
    {
        QFETCH_GLOBAL(QString, routeName);
        return *m_routes.at(routeName);
    }
    bool ready()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (m_skipped.count(routeName))
            return false;
        if (!m_routes.count(routeName)) {
            for (auto& r : routes()) {
                if (r->name() != routeName)
                    continue;
                if (const QString why = r->unavailable(); !why.isEmpty()) {
                    m_skipped[routeName] = why;
                    return false;
                }
                const QString folder = m_dir.filePath(routeName);
                QDir().mkpath(folder);
                r->setUp(folder);
                m_routes[routeName] = std::move(r);
                break;
            }
        }
        return true;
    }

    // The configuration folder of one case: Settings.udl, Settings.ini on a table of its
    // own (id, "filter", fname, content), and temp.
    QString m_config;
    QString m_table;

    QString makeConfig(bool compress = true)
    {
        Route& r = route();
        m_table = QStringLiteral("files_%1").arg(++m_tables);
        r.run(QStringLiteral("CREATE TABLE \"%1\" (id %2 PRIMARY KEY, \"filter\" %3, fname %3, "
                             "content %4)")
                  .arg(m_table, r.type(QStringLiteral("int")), r.type(QStringLiteral("text")),
                       r.type(QStringLiteral("blob"))));
        m_config = m_dir.filePath(QStringLiteral("%1/config_%2").arg(r.name()).arg(m_tables));
        QDir().mkpath(m_config + QStringLiteral("/temp"));
        r.writeUdl(m_config);
        writeFile(m_config + QStringLiteral("/Settings.ini"),
                  QStringLiteral("[Table]\nTable=%1\nFields=content\nFiltr=filter\nDef=fname\n"
                                 "FlagCompress=%2\n")
                      .arg(m_table)
                      .arg(compress ? 1 : 0)
                      .toUtf8());
        return m_config;
    }
    void insert(int id, const QVariant& filter, const QVariant& name = {},
                const QVariant& content = QVariant(QMetaType::fromType<QByteArray>()))
    {
        route().run(QStringLiteral("INSERT INTO \"%1\" (id, \"filter\", fname, content) VALUES "
                                   "(?, ?, ?, ?)")
                        .arg(m_table),
                    {id, filter, name, content});
    }
    QPair<QVariant, QByteArray> stored(int id)
    {
        QSqlQuery q = route().run(
            QStringLiteral("SELECT fname, content FROM \"%1\" WHERE id = ?").arg(m_table), {id});
        if (!q.next())
            return {};
        return {q.value(0), q.value(1).toByteArray()};
    }
    int rowCount()
    {
        QSqlQuery q = route().run(QStringLiteral("SELECT COUNT(*) FROM \"%1\"").arg(m_table));
        return q.next() ? q.value(0).toInt() : -1;
    }
    QStringList tempEntries() const
    {
        return QDir(m_config + QStringLiteral("/temp"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    static QProcess* start(const QStringList& args, const QString& workDir = {})
    {
        auto* p = new QProcess;
        p->setProgram(QStringLiteral(KORVALEN_CLI));
        p->setArguments(args);
        if (!workDir.isEmpty())
            p->setWorkingDirectory(workDir);
        p->start();
        return p;
    }
    static Run finish(QProcess* p, int timeoutMs = 300000)
    {
        std::unique_ptr<QProcess> owned(p);
        Run r;
        if (!p->waitForFinished(timeoutMs) || p->exitStatus() != QProcess::NormalExit) {
            p->kill();
            p->waitForFinished();
            r.err = QStringLiteral("<did not finish>");
            return r;
        }
        r.code = p->exitCode();
        r.out = QString::fromUtf8(p->readAllStandardOutput());
        r.err = QString::fromUtf8(p->readAllStandardError());
        return r;
    }
    // The command with --config of the case.
    Run cli(QStringList args, const QString& workDir = {})
    {
        args << QStringLiteral("--config") << m_config;
        return finish(start(args, workDir));
    }

private Q_SLOTS:
    void initTestCase_data()
    {
        QTest::addColumn<QString>("routeName");
        for (const auto& r : routes())
            QTest::newRow(qPrintable(r->name())) << r->name();
    }
    void init()
    {
        if (!ready()) {
            QFETCH_GLOBAL(QString, routeName);
            QSKIP(qPrintable(m_skipped[routeName]));
        }
    }
    void cleanupTestCase()
    {
        for (auto& [name, r] : m_routes)
            r->tearDown();
    }

    // Usage and configuration errors exit with 2 and say why; --help and --version with 0.
    void usage()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("needs no database: runs once");
        const struct
        {
            QStringList args;
            int code;
            QString says;
        } cases[] = {
            {{"--help"}, 0, "Использование: korvalen-cli"},
            {{"import", "--help"}, 0, "--map"},
            {{"--version"}, 0, "korvalen-cli 2.0.0.0"},
            {{}, 2, "не указана команда"},
            {{"frobnicate"}, 2, "неизвестная"},
            {{"upload", "v"}, 2, "число аргументов"},
            {{"list", "x"}, 2, "число аргументов"},
            {{"list", "--force"}, 2, "--force"},
            {{"upload", "v", "f", "--compress", "--no-compress"}, 2, "исключают"},
            {{"import", "d", "--map"}, 2, "нужно значение"},
            {{"list", "--json", "--json"}, 2, "дважды"},
            {{"list", "--config", "/nonexistent/korvalen"}, 2, "не найдена"},
        };
        for (const auto& c : cases) {
            const Run r = finish(start(c.args));
            QVERIFY2(r.code == c.code && (r.out + r.err).contains(c.says),
                     qPrintable(c.args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                                QString::number(r.code) + QLatin1Char(' ') + r.out + r.err));
        }
    }

    // Settings that name no table, a missing Data Link or temp folder: configuration errors.
    void configuration()
    {
        makeConfig();
        QFile::remove(m_config + QStringLiteral("/Settings.ini"));
        writeFile(m_config + QStringLiteral("/Settings.ini"), "[Table]\nTable=x\n");
        Run r = cli({QStringLiteral("list")});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("проведите необходимые настройки")),
                 qPrintable(r.err));

        makeConfig();
        writeFile(m_config + QStringLiteral("/Settings.ini"),
                  QStringLiteral("[Table]\nTable=%1\nFields=content\nFiltr=nosuch\nDef=fname\n")
                      .arg(m_table)
                      .toUtf8());
        r = cli({QStringLiteral("list")});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("nosuch")), qPrintable(r.err));

        // A file-name column that an upload would damage is refused like the window does.
        makeConfig();
        writeFile(m_config + QStringLiteral("/Settings.ini"),
                  QStringLiteral("[Table]\nTable=%1\nFields=content\nFiltr=filter\nDef=filter\n")
                      .arg(m_table)
                      .toUtf8());
        r = cli({QStringLiteral("upload"), QStringLiteral("v"),
                 m_config + QStringLiteral("/Settings.ini")});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("совпадает с полем фильтр")), qPrintable(r.err));

        makeConfig();
        QDir(m_config + QStringLiteral("/temp")).removeRecursively();
        r = cli({QStringLiteral("download"), QStringLiteral("v")});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("temp")), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(m_config + QStringLiteral("/temp"))); // never created

        // A refused login: a configuration error that never shows the password.
        if (auto* pg = dynamic_cast<korvalen::testing::PostgreSqlRoute*>(&route())) {
            makeConfig();
            const QString password = QStringLiteral("Wr0ng;'pass\"word");
            writeFile(m_config + QStringLiteral("/Settings.udl"),
                      (QStringLiteral("[oledb]\n; Everything after this line is an OLE DB "
                                      "initstring\n") +
                       pg->initStringFor(PostgreSqlRouteUser(), password) + QLatin1Char('\n'))
                          .toUtf8());
            r = cli({QStringLiteral("list")});
            QCOMPARE(r.code, 2);
            QVERIFY2(!r.err.isEmpty() && !r.err.contains(password) &&
                         !r.err.contains(QStringLiteral("Wr0ng")),
                     "the message is empty or shows the password");
        }

        makeConfig();
        QFile::remove(m_config + QStringLiteral("/Settings.udl"));
        r = cli({QStringLiteral("list")});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("Settings.udl")), qPrintable(r.err));
    }

    // list: sizes and forms from the server, the content filter, the list's order; upload
    // and download as the window does them, with their exit codes.
    void listUploadDownload()
    {
        makeConfig();
        const QByteArray text = "plain text, not compressed";
        insert(1, QStringLiteral("Пласт Ю-1"));
        insert(2, QStringLiteral("raw"), QStringLiteral("notes.txt"), text);
        insert(3, QStringLiteral("empty"), QStringLiteral("пусто.bin"), QByteArray(""));
        insert(4, QStringLiteral("twice"));
        insert(5, QStringLiteral("twice"));
        insert(6, QVariant(QMetaType::fromType<QString>())); // a null value is not listed

        const QByteArray content = randomBytes(300000) + QByteArray(200000, 'a');
        const QString file = m_dir.filePath(QStringLiteral("Разрез 1.csv"));
        writeFile(file, content);
        Run r = cli({QStringLiteral("upload"), QStringLiteral("Пласт Ю-1"), file});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(stored(1).first.toString(), QStringLiteral("Разрез 1.csv"));
        const QByteArray compressed = stored(1).second;
        QVERIFY(compressed.startsWith("\x78\x01"));
        r = cli({QStringLiteral("upload"), QStringLiteral("twice"), file,
                 QStringLiteral("--no-compress")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(stored(4).second, content);         // the first of equal values, as the window
        QVERIFY(!r.err.contains(QLatin1Char('\r'))); // no progress line when not a terminal
        QVERIFY(stored(5).first.isNull());
        QVERIFY(tempEntries().isEmpty());

        r = cli({QStringLiteral("list")});
        QCOMPARE(r.code, 0);
        QCOMPARE(
            r.lines(),
            (QStringList{QStringLiteral("Пласт Ю-1\tРазрез 1.csv\t%1\tzlib").arg(compressed.size()),
                         QStringLiteral("raw\tnotes.txt\t%1\traw").arg(text.size()),
                         QStringLiteral("empty\tпусто.bin\t0\tempty"),
                         QStringLiteral("twice\tРазрез 1.csv\t%1\traw").arg(content.size()),
                         QStringLiteral("twice\t\t\tnone")}));
        r = cli(
            {QStringLiteral("list"), QStringLiteral("--without-file"), QStringLiteral("--json")});
        QCOMPARE(r.code, 0);
        const QList<QJsonObject> objects = r.json();
        QCOMPARE(objects.size(), 2);
        QCOMPARE(objects[0][QStringLiteral("value")].toString(), QStringLiteral("twice"));
        QVERIFY(objects[0][QStringLiteral("form")].isNull());
        QVERIFY(objects[0][QStringLiteral("size")].isNull());
        QCOMPARE(objects[1][QStringLiteral("records")].toInt(), 1);
        QVERIFY(objects[1][QStringLiteral("summary")].toBool());

        // download: into a folder under the stored name, to a file, replaced only with --force.
        const QString out =
            m_dir.filePath(QStringLiteral("%1-out-%2").arg(route().name()).arg(m_tables));
        QDir().mkpath(out);
        r = cli({QStringLiteral("download"), QStringLiteral("Пласт Ю-1"), out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/Разрез 1.csv")), content);
        r = cli({QStringLiteral("download"), QStringLiteral("raw")}, out);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/notes.txt")), text);
        QVERIFY2(r.out.contains(QStringLiteral("без распаковки")), qPrintable(r.out));
        writeFile(out + QStringLiteral("/mine.txt"), "keep me");
        r = cli(
            {QStringLiteral("download"), QStringLiteral("raw"), out + QStringLiteral("/mine.txt")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("--force")), qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/mine.txt")), QByteArray("keep me"));
        r = cli({QStringLiteral("download"), QStringLiteral("raw"),
                 out + QStringLiteral("/mine.txt"), QStringLiteral("--force")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/mine.txt")), text);
        r = cli({QStringLiteral("download"), QStringLiteral("empty"), out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/пусто.bin")), QByteArray());
        QVERIFY(tempEntries().isEmpty());

        // Nothing matched: 3, nothing inserted, nothing written.
        const int rows = rowCount();
        r = cli({QStringLiteral("upload"), QStringLiteral("нет такого"), file});
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains(QStringLiteral("Нет записи")), qPrintable(r.err));
        QCOMPARE(rowCount(), rows);
        insert(7, QStringLiteral("без файла"));
        r = cli(
            {QStringLiteral("download"), QStringLiteral("без файла"), out + QStringLiteral("/x")});
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains(QStringLiteral("не сопоставлен файл")), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(out + QStringLiteral("/x")));
        // A file that cannot be read: 1, the record as it was.
        r = cli({QStringLiteral("upload"), QStringLiteral("raw"),
                 m_dir.filePath(QStringLiteral("missing.txt"))});
        QCOMPARE(r.code, 1);
        QCOMPARE(stored(2).second, text);
        QVERIFY(tempEntries().isEmpty());
    }

    // import of a folder of 200 files with Cyrillic names, files matching no record, a value
    // two records hold and a file that cannot be read; then export of the table.
    void importExport()
    {
        makeConfig();
        const QString dir =
            m_dir.filePath(QStringLiteral("%1-import-%2").arg(route().name()).arg(m_tables));
        QDir().mkpath(dir);
        std::map<QString, QByteArray> contents;
        for (int i = 0; i < 200; ++i) {
            const QString value =
                QStringLiteral("Интервал %1").arg(1000 + i, 4, 10, QLatin1Char('0'));
            insert(i + 1, value, i == 7 ? QVariant(QStringLiteral("old.txt")) : QVariant(),
                   i == 7 ? QVariant(QByteArray("old"))
                          : QVariant(QMetaType::fromType<QByteArray>()));
            const QByteArray bytes = QByteArray::number(i).repeated(100 * i + 1);
            contents[value] = bytes;
            writeFile(QStringLiteral("%1/%2.Разрез.xlsx").arg(dir, value), bytes);
        }
        // Files that do not go in: no record, a value held twice, one that cannot be read.
        insert(201, QStringLiteral("Дубль"));
        insert(202, QStringLiteral("Дубль"));
        insert(203, QStringLiteral("Нечитаемый"), QStringLiteral("прежний.txt"),
               QByteArray("прежний"));
        insert(204, QStringLiteral("a/b:c"), QStringLiteral("..\\..\\x.txt"),
               QByteArray("slashes"));
        insert(205, QStringLiteral(".."), QStringLiteral("dots.txt"), QByteArray("dots"));
        insert(206, QStringLiteral(""), QStringLiteral("empty.txt"), QByteArray("empty value"));
        writeFile(dir + QStringLiteral("/Нет записи.txt"), "orphan");
        writeFile(dir + QStringLiteral("/Дубль.txt"), "dup");
        QVERIFY(
            QFile::link(dir + QStringLiteral("/nowhere"), dir + QStringLiteral("/Нечитаемый.txt")));
        // Names without the last extension: "Интервал 1000.Разрез" does not match; a map does.
        const QString map = dir + QStringLiteral(".map");
        {
            QByteArray lines;
            for (const auto& [value, bytes] : contents)
                lines += (value + QStringLiteral("\t%1.Разрез.xlsx\n").arg(value)).toUtf8();
            lines += "Нечитаемый\tНечитаемый.txt\nНет записи\tНет записи.txt\nДубль\tДубль.txt\n";
            writeFile(map, lines);
        }
        const int rows = rowCount();

        Run r = cli({QStringLiteral("import"), dir, QStringLiteral("--json")});
        QCOMPARE(r.code, 1); // the unreadable file failed
        QList<QJsonObject> objects = r.json();
        const QJsonObject summary = objects.takeLast();
        QCOMPARE(summary[QStringLiteral("done")].toInt(), 0);
        QCOMPARE(summary[QStringLiteral("failed")].toInt(), 1);
        QCOMPARE(summary[QStringLiteral("skipped")].toInt(), 202);

        r = cli({QStringLiteral("import"), dir, QStringLiteral("--map"), map});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("загружено 200, пропущено 2, ошибок 1")),
                 qPrintable(r.err));
        QVERIFY2(r.out.contains(QStringLiteral("пропущен\tДубль\t")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("пропущен\tНет записи\t")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("ошибка\tНечитаемый\t")), qPrintable(r.out));
        QCOMPARE(rowCount(), rows); // nothing inserted
        QCOMPARE(stored(203).second, QByteArray("прежний"));
        QVERIFY(stored(201).first.isNull() && stored(202).first.isNull());
        QCOMPARE(stored(8).first.toString(), QStringLiteral("Интервал 1007.Разрез.xlsx"));
        QVERIFY(tempEntries().isEmpty());

        // --stop-on-error ends at the failed file; the files before it are stored.
        {
            QByteArray lines =
                "Интервал 1000\tИнтервал 1000.Разрез.xlsx\nНечитаемый\tНечитаемый.txt\n"
                "Интервал 1001\tНет записи.txt\n";
            writeFile(map, lines);
        }
        r = cli({QStringLiteral("import"), dir, QStringLiteral("--map"), map,
                 QStringLiteral("--stop-on-error"), QStringLiteral("--no-compress")});
        QCOMPARE(r.code, 1);
        QCOMPARE(stored(1).second, contents[QStringLiteral("Интервал 1000")]); // raw now
        QVERIFY(stored(2).second != QByteArray("orphan"));

        // export: every stored file, names made safe, the value held twice skipped.
        const QString out = dir + QStringLiteral("-export");
        r = cli({QStringLiteral("export"), out, QStringLiteral("--with-file")});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        for (const auto& [value, bytes] : contents)
            QCOMPARE(readFile(QStringLiteral("%1/%2/%2.Разрез.xlsx").arg(out, value)), bytes);
        QCOMPARE(readFile(out + QStringLiteral("/Нечитаемый/прежний.txt")), QByteArray("прежний"));
        QCOMPARE(readFile(out + QStringLiteral("/a%2Fb%3Ac/x.txt")), QByteArray("slashes"));
        QCOMPARE(readFile(out + QStringLiteral("/%2E%2E/dots.txt")), QByteArray("dots"));
        QCOMPARE(readFile(out + QStringLiteral("/%/empty.txt")), QByteArray("empty value"));
        QCOMPARE(QDir(out).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 204);
        QVERIFY(tempEntries().isEmpty());
        // Again: existing files are kept without --force.
        r = cli({QStringLiteral("export"), out, QStringLiteral("--json")});
        QCOMPARE(r.code, 1);
        objects = r.json();
        QCOMPARE(objects.last()[QStringLiteral("failed")].toInt(), 204);
        QCOMPARE(objects.last()[QStringLiteral("skipped")].toInt(), 2); // the two "Дубль"
        r = cli({QStringLiteral("export"), out, QStringLiteral("--with-file"),
                 QStringLiteral("--force")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
    }

    // verify: damaged streams and names that disagree with the content are reported.
    void verify()
    {
        makeConfig();
        const QByteArray good = zlibOf(QByteArray(50000, 'x') + randomBytes(5000));
        insert(1, QStringLiteral("good"), QStringLiteral("good.txt"), good);
        insert(2, QStringLiteral("raw"), QStringLiteral("raw.txt"), QByteArray("just bytes"));
        insert(3, QStringLiteral("truncated"), QStringLiteral("t.txt"), good.left(good.size() / 2));
        QByteArray flipped = good;
        flipped[flipped.size() - 2] = char(flipped[flipped.size() - 2] ^ 0x55);
        insert(4, QStringLiteral("bad adler"), QStringLiteral("b.txt"), flipped);
        insert(5, QStringLiteral("trailing"), QStringLiteral("tr.txt"), good + "xx");
        insert(6, QStringLiteral("empty"), QStringLiteral("e.txt"), QByteArray(""));
        insert(7, QStringLiteral("no name"), {}, QByteArray("orphan content"));
        insert(8, QStringLiteral("nothing"));
        Run r = cli({QStringLiteral("verify")});
        QCOMPARE(r.code, 1);
        QStringList values;
        for (const QString& line : r.lines())
            values << line.section(QLatin1Char('\t'), 0, 0);
        QCOMPARE(values, (QStringList{"truncated", "bad adler", "trailing", "empty", "no name"}));
        QVERIFY2(r.err.contains(QStringLiteral("Проверено записей: 8, с ошибками: 5")),
                 qPrintable(r.err));

        route().run(QStringLiteral("DELETE FROM \"%1\" WHERE id > 2").arg(m_table));
        r = cli({QStringLiteral("verify"), QStringLiteral("--json")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.json().size(), 1);
        QCOMPARE(r.json()[0][QStringLiteral("checked")].toInt(), 2);
    }

    // On a terminal the transfer draws its progress line on standard error.
    void progressOnTerminal()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("the same on every route: runs once");
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("no script(1) to run the program on a terminal");
        makeConfig();
        insert(1, QStringLiteral("v"));
        const QString file = m_dir.filePath(QStringLiteral("tty.bin"));
        writeFile(file, randomBytes(4 << 20));
        const auto quoted = [](const QString& s) {
            return QLatin1Char('\'') +
                   QString(s).replace(QLatin1String("'"), QLatin1String("'\\''")) +
                   QLatin1Char('\'');
        };
        const QString command = QStringList{quoted(QStringLiteral(KORVALEN_CLI)),
                                            QStringLiteral("upload"),
                                            QStringLiteral("v"),
                                            quoted(file),
                                            QStringLiteral("--config"),
                                            quoted(m_config)}
                                    .join(QLatin1Char(' '));
        auto* p = new QProcess;
        p->setProgram(script);
        p->setArguments({QStringLiteral("-qfec"), command, QStringLiteral("/dev/null")});
        p->start();
        const Run r = finish(p);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QStringLiteral("файл 1 из 1 [")) &&
                     r.out.contains(QStringLiteral("100%")),
                 qPrintable(r.out));
        QCOMPARE(stored(1).first.toString(), QStringLiteral("tty.bin"));
    }

    // Ctrl+C in the middle of a large upload: while compressing into temp, and while the
    // content travels inside the record's transaction. The record keeps its old name and
    // content, temp is left empty, the summary says what happened.
    // "held statement": the update that posts the record waits in a trigger for a lock the
    // test holds (PostgreSQL): Ctrl+C stops the statement on the server, since the program's
    // main thread waits for it with events going on (through ODBC too).
    void interrupt_data()
    {
        QTest::addColumn<bool>("inTransaction");
        QTest::addColumn<bool>("held");
        QTest::newRow("staging") << false << false;
        QTest::newRow("database") << true << false;
        QTest::newRow("held statement") << true << true;
    }
    void interrupt()
    {
        QFETCH(bool, inTransaction);
        QFETCH(bool, held);
        Route& r = route();
        if (held && r.engine() != QLatin1String("postgresql"))
            QSKIP("a statement held on the server: PostgreSQL's advisory lock in a trigger");
        makeConfig();
        insert(1, QStringLiteral("big"), QStringLiteral("old.bin"), QByteArray("old content"));
        constexpr int LockKey = 913714;
        if (held) {
            r.run(
                QStringLiteral("CREATE FUNCTION \"%1_hold\"() RETURNS trigger LANGUAGE plpgsql "
                               "AS $$ BEGIN PERFORM pg_advisory_xact_lock(%2); RETURN NEW; END $$")
                    .arg(m_table)
                    .arg(LockKey));
            r.run(QStringLiteral("CREATE TRIGGER \"%1_hold\" BEFORE UPDATE ON \"%1\" FOR EACH ROW "
                                 "EXECUTE PROCEDURE \"%1_hold\"()")
                      .arg(m_table));
            r.run(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(LockKey));
        }
        const auto unheld = qScopeGuard([&] {
            if (held) {
                r.run(QStringLiteral("SELECT pg_advisory_unlock_all()"));
                r.run(QStringLiteral("DROP TRIGGER \"%1_hold\" ON \"%1\"").arg(m_table));
            }
        });
        // Large enough that the phase lasts well beyond the polling below. The SQLite ODBC
        // driver holds a value whole, so it gets less.
        const qsizetype size = held ? qsizetype(1 << 20) + 3
                                    : qsizetype(r.name() == QLatin1String("odbc-sqlite") ? 64 : 128)
                                          << 20;
        const QString file =
            m_dir.filePath(QStringLiteral("%1-big-%2.bin").arg(r.name()).arg(m_tables));
        writeFile(file, randomBytes(size));
        const QString staged = m_config + QStringLiteral("/temp/") + QFileInfo(file).fileName();

        QProcess* p =
            start({QStringLiteral("upload"), QStringLiteral("big"), file,
                   inTransaction ? QStringLiteral("--no-compress") : QStringLiteral("--compress"),
                   QStringLiteral("--json"), QStringLiteral("--config"), m_config});
        const auto waitFor = [&](const std::function<bool()>& condition) {
            QElapsedTimer timer;
            timer.start();
            while (!condition()) {
                if (timer.hasExpired(60000) || p->state() == QProcess::NotRunning)
                    return false;
                QThread::usleep(500);
            }
            return true;
        };
        bool reached = false;
        if (held) {
            reached = waitFor([&] {
                QSqlQuery q = r.run(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = "
                                                   "'advisory' AND NOT granted AND objid = %1")
                                        .arg(LockKey));
                return q.next() && q.value(0).toInt() > 0;
            });
        } else if (!inTransaction) {
            reached = waitFor([&] { return QFileInfo(staged).size() > (1 << 20); });
        } else {
            reached = waitFor([&] { return QFileInfo(staged).size() == size; });
            if (reached && r.engine() == QLatin1String("postgresql")) {
                // A transaction of the program's that has written something.
                reached = waitFor([&] {
                    QSqlQuery q = r.run(
                        QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                       "current_database() AND pid <> pg_backend_pid() AND "
                                       "backend_xid IS NOT NULL"));
                    return q.next() && q.value(0).toInt() > 0;
                });
            } else if (reached && !r.viaOdbc()) {
                // SQLite's rollback journal exists while the write transaction runs.
                const QString db = r.initString().section(QLatin1Char('"'), 1, 1);
                reached =
                    waitFor([&] { return QFileInfo::exists(db + QStringLiteral("-journal")); });
            }
            // The SQLite ODBC driver writes nothing before it has the whole value: the
            // interrupt lands while the chunks are handed to it.
        }
        QVERIFY2(reached, "the upload did not reach the phase");
        ::kill(pid_t(p->processId()), SIGINT);
        const Run run = finish(p, 120000);
        QCOMPARE(run.code, 1);
        const QList<QJsonObject> objects = run.json();
        QVERIFY2(objects.size() == 2, qPrintable(run.out + run.err));
        QCOMPARE(objects[0][QStringLiteral("status")].toString(), QStringLiteral("cancelled"));
        QVERIFY(objects[1][QStringLiteral("cancelled")].toBool());
        QCOMPARE(stored(1).first.toString(), QStringLiteral("old.bin"));
        QCOMPARE(stored(1).second, QByteArray("old content"));
        QVERIFY2(tempEntries().isEmpty(), qPrintable(tempEntries().join(QLatin1Char(' '))));
        // The next upload works.
        if (held)
            r.run(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(LockKey));
        const QString small = m_dir.filePath(QStringLiteral("small.txt"));
        writeFile(small, "small");
        const Run next = cli({QStringLiteral("upload"), QStringLiteral("big"), small});
        QVERIFY2(next.code == 0, qPrintable(next.err));
        QCOMPARE(stored(1).first.toString(), QStringLiteral("small.txt"));
        QFile::remove(file);
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
