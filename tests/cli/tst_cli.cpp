// korvalen-cli run as a user runs it: arguments, exit codes, output, and the files and rows
// afterwards, on SQLite, PostgreSQL and through the ODBC drivers.

#include "cli/CommandLine.h"
#include "data/DataRoutes.h"
#include "support/Standby.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// A parsed command line in one line: the action, and for a command what differs from the
// defaults.
QString describe(const korvalen::cli::CommandLine& line)
{
    using Action = korvalen::cli::CommandLine::Action;
    const korvalen::cli::Invocation& inv = line.invocation;
    switch (line.action) {
    case Action::Help:
        return QStringLiteral("help");
    case Action::Version:
        return QStringLiteral("version config=") + inv.configFolder;
    case Action::Usage:
        return QStringLiteral("usage %1: %2").arg(inv.command, line.error);
    case Action::Run:
        break;
    }
    QStringList parts{inv.command,
                      QLatin1Char('[') + inv.arguments.join(QLatin1Char('|')) + QLatin1Char(']')};
    const auto flag = [&parts](bool on, const char* name) {
        if (on)
            parts << QLatin1String(name);
    };
    flag(inv.json, "json");
    flag(inv.withFile, "with-file");
    flag(inv.withoutFile, "without-file");
    flag(inv.force, "force");
    flag(inv.stopOnError, "stop-on-error");
    if (!inv.configFolder.isEmpty())
        parts << QStringLiteral("config=") + inv.configFolder;
    if (inv.compress)
        parts << QStringLiteral("compress=%1").arg(int(*inv.compress));
    if (!inv.mapFile.isEmpty())
        parts << QStringLiteral("map=") + inv.mapFile;
    if (inv.record)
        parts << QStringLiteral("record=") + *inv.record;
    if (inv.waitSeconds != korvalen::cli::DefaultWaitSeconds)
        parts << QStringLiteral("wait=%1").arg(inv.waitSeconds);
    return parts.join(QLatin1Char(' '));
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

// Holds a folder as a copy of Korvalen that takes the whole staging folder does.
class HeldFolder
{
public:
    explicit HeldFolder(const QString& path)
        // Not inherited: a command started meanwhile would hold the lock with it.
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("cannot hold the folder");
    }
    ~HeldFolder() { release(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    void release()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd;
};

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

    // filterType: the abstract type of the filter column (text, int).
    QString makeConfig(bool compress = true, const QString& filterType = QStringLiteral("text"))
    {
        Route& r = route();
        m_table = QStringLiteral("files_%1").arg(++m_tables);
        r.run(QStringLiteral("CREATE TABLE \"%1\" (id %2 PRIMARY KEY, \"filter\" %3, fname %4, "
                             "content %5)")
                  .arg(m_table, r.type(QStringLiteral("int")), r.type(filterType),
                       r.type(QStringLiteral("text")), r.type(QStringLiteral("blob"))));
        m_config = m_dir.filePath(QStringLiteral("%1/config_%2").arg(r.name()).arg(m_tables));
        QDir().mkpath(m_config + QStringLiteral("/temp"));
        r.writeUdl(m_config);
        useTable(m_table, QStringLiteral("filter"), compress);
        return m_config;
    }
    // Points the case's Settings.ini at a table or view with the columns fname and content.
    void useTable(const QString& table, const QString& filter, bool compress = true)
    {
        writeFile(m_config + QStringLiteral("/Settings.ini"),
                  QStringLiteral("[Table]\nTable=%1\nFields=content\nFiltr=%2\nDef=fname\n"
                                 "FlagCompress=%3\n")
                      .arg(table, filter)
                      .arg(compress ? 1 : 0)
                      .toUtf8());
    }
    // A folder of the case's own for files.
    QString caseFolder(const QString& what)
    {
        const QString folder =
            m_dir.filePath(QStringLiteral("%1-%2-%3").arg(route().name(), what).arg(m_tables));
        QDir().mkpath(folder);
        return folder;
    }
    // The filter values and keys list shows, in its order.
    QList<QPair<QString, QString>> listed()
    {
        QList<QPair<QString, QString>> records;
        const Run r = cli({QStringLiteral("list"), QStringLiteral("--json")});
        for (const QJsonObject& o : r.json()) {
            if (!o.contains(QStringLiteral("summary")))
                records.append({o[QStringLiteral("value")].toString(),
                                o[QStringLiteral("record")].toString()});
        }
        return records;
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
    // Reads standard error of a running command until it holds text; false when it ends or
    // a minute passes first. seen keeps what was read (finish adds it back).
    static bool awaitErr(QProcess* p, QString& seen, const QString& text)
    {
        QElapsedTimer timer;
        timer.start();
        p->setReadChannel(QProcess::StandardError);
        while (!seen.contains(text)) {
            if (timer.hasExpired(60000) || p->state() == QProcess::NotRunning)
                return false;
            p->waitForReadyRead(50);
            seen += QString::fromUtf8(p->readAllStandardError());
        }
        return true;
    }
    static Run finish(QProcess* p, int timeoutMs = 300000, const QString& errSeen = {})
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
        r.err = errSeen + QString::fromUtf8(p->readAllStandardError());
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
            // A build's folder is writable: the files are next to the executable.
            {{"--version"},
             0,
             "Settings.ini, Settings.udl и temp: " + QFileInfo(KORVALEN_CLI).absolutePath() +
                 "/ (папка программы)"},
            {{"--version", "--config", "/nonexistent/k"},
             0,
             "temp: /nonexistent/k/ (указана параметром --config)"},
            {{}, 2, "korvalen-cli: Не указана команда"},
            {{"frobnicate"}, 2, "Неизвестная команда"},
            {{"upload", "--record", "7", "v", "f"}, 2, "число аргументов"},
            {{"download", "--record", "7", "v", "dest"}, 2, "число аргументов"},
            {{"list", "--record", "7"}, 2, "--record"},
            {{"list", "--wait", "soon"}, 2, "--wait"},
            {{"list", "--wait", "-1"}, 2, "--wait"},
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

    // The command line taken apart without a process: what each option sets, values after
    // "=" or as the next argument, everything after "--" an argument, the command kept for
    // the summary of a usage error, and --json found before the line is checked.
    void commandLine()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("needs no database: runs once");
        const struct
        {
            QStringList args;
            QString parsed;
        } cases[] = {
            {{"upload", "v", "f", "--compress", "--json"}, "upload [v|f] json compress=1"},
            {{"upload", "--record=7", "f", "--no-compress", "--wait", "0"},
             "upload [f] compress=0 record=7 wait=0"},
            {{"download", "v", "d", "--force", "--config=/c"}, "download [v|d] force config=/c"},
            {{"import", "d", "--map", "m.txt", "--stop-on-error", "--wait=86400"},
             "import [d] stop-on-error map=m.txt wait=86400"},
            {{"list", "--without-file"}, "list [] without-file"},
            {{"export", "--", "--force"}, "export [--force]"},
            {{"download", "-", "-"}, "download [-|-]"},
            {{"--version", "--config", "/x"}, "version config=/x"},
            {{"--version", "--help"}, "help"},
            {{"list", "--bogus", "--help"}, "help"},
            {{}, "usage : Не указана команда"},
            {{"frobnicate"}, "usage : Неизвестная команда «frobnicate»"},
            {{"upload", "v"}, "usage upload: Неверное число аргументов команды upload"},
            {{"export", "d", "--stop-on-error"},
             "usage export: Команда export не знает параметра --stop-on-error"},
            {{"list", "--force=1"}, "usage list: Параметр --force не принимает значения"},
            {{"list", "--wait", "86401"},
             "usage list: Параметру --wait нужно число секунд от 0 до 86400, а не «86401»"},
            {{"list", "--config="}, "usage list: Параметру --config нужна папка"},
            {{"list", "--with-file", "--without-file"},
             "usage list: Параметры --with-file и --without-file исключают друг друга"},
        };
        for (const auto& c : cases)
            QCOMPARE(describe(korvalen::cli::ParseCommandLine(c.args)), c.parsed);

        using korvalen::cli::WantsJson;
        QVERIFY(WantsJson({"frobnicate", "--json"}));
        QVERIFY(!WantsJson({"list", "--config", "--json"}));
        QVERIFY(!WantsJson({"list", "--", "--json"}));
    }

    // A copy in a folder its user may not write keeps its files in ~/.config/korvalen:
    // --version names that folder and creates nothing; the first command creates it and its
    // temp for this user only and says where Settings.udl goes; then the files there are
    // used, a relative SQLite path taken from there; --config still wins. When the tests run
    // as root, who may write anywhere, the copy runs as nobody.
    void installedCopy()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("needs no server: runs once");
        const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
        if (::geteuid() == 0 && !nobody)
            QSKIP("run as root, and there is no user nobody to run the copy as");
        const auto own = [&](const QString& path) {
            QVERIFY(!nobody || ::chown(QFile::encodeName(path).constData(), nobody->pw_uid,
                                       nobody->pw_gid) == 0);
        };
        QTemporaryDir dir;
        const QString bin = dir.filePath(QStringLiteral("bin"));
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString folder = home + QStringLiteral("/.config/korvalen/");
        const QString other = dir.filePath(QStringLiteral("other"));
        for (const QString& d : {bin, home, other})
            QVERIFY(QDir().mkdir(d));
        QVERIFY(QFile::copy(QStringLiteral(KORVALEN_CLI), bin + QStringLiteral("/korvalen-cli")));
        const auto readAndEnter = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                  QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(dir.path(), readAndEnter | QFile::WriteOwner));
        QVERIFY(QFile::setPermissions(bin, readAndEnter));
        const auto writableAgain =
            qScopeGuard([&] { QFile::setPermissions(bin, readAndEnter | QFile::WriteOwner); });
        own(home);
        own(other);

        const auto run = [&](const QStringList& args) {
            auto* p = new QProcess;
            p->setProgram(bin + QStringLiteral("/korvalen-cli"));
            p->setArguments(args);
            p->setWorkingDirectory(home);
            QProcessEnvironment env;
            env.insert(QStringLiteral("HOME"), home); // no XDG_CONFIG_HOME: ~/.config
            env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
            env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
            p->setProcessEnvironment(env);
            if (nobody) {
                const uid_t uid = nobody->pw_uid;
                const gid_t gid = nobody->pw_gid;
                p->setChildProcessModifier([uid, gid] {
                    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                        ::_exit(127);
                });
            }
            p->start();
            return finish(p);
        };

        Run r = run({QStringLiteral("--version")});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QStringLiteral("temp: %1 (папка пользователя: программа "
                                               "установлена в «%2»)")
                                    .arg(folder, bin)),
                 qPrintable(r.out + r.err));
        QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.config")));

        r = run({QStringLiteral("list")});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("Нет файла подключения «%1Settings.udl». Положите "
                                               "Settings.udl в папку «%1»")
                                    .arg(folder)),
                 qPrintable(r.err));
        for (const QString& made : {folder, folder + QStringLiteral("temp")}) {
            const QFileInfo info(made);
            QVERIFY2(info.isDir(), qPrintable(made));
            QCOMPARE(info.ownerId(), nobody ? nobody->pw_uid : ::geteuid());
            QCOMPARE(info.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }

        // The user's files: a database beside them with a table for each folder.
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("installed"));
            db.setDatabaseName(folder + QStringLiteral("files.sqlite"));
            QVERIFY(db.open());
            for (const char* table : {"mine", "theirs"}) {
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY, "
                                              "\"filter\" TEXT, fname TEXT, content BLOB)")
                                   .arg(QLatin1String(table))));
                QVERIFY(q.exec(QStringLiteral("INSERT INTO %1 VALUES (1, '%1', 'x.txt', x'616263')")
                                   .arg(QLatin1String(table))));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("installed"));
        const auto settings = [&](const QString& where, const QString& source, const char* table) {
            writeFile(where + QStringLiteral("/Settings.udl"),
                      ("[oledb]\n; Everything after this line is an OLE DB initstring\n"
                       "Provider=SQLite;Data Source=" +
                       source + "\n")
                          .toUtf8());
            writeFile(where + QStringLiteral("/Settings.ini"),
                      QByteArray("[Table]\nTable=") + table +
                          "\nFields=content\nFiltr=filter\nDef=fname\nFlagCompress=1\n");
            own(where + QStringLiteral("/Settings.udl"));
            own(where + QStringLiteral("/Settings.ini"));
        };
        settings(folder, QStringLiteral("files.sqlite"), "mine");
        settings(other, folder + QStringLiteral("files.sqlite"), "theirs");
        own(folder + QStringLiteral("files.sqlite"));
        QVERIFY(QDir(other).mkdir(QStringLiteral("temp")));
        own(other + QStringLiteral("/temp"));

        r = run({QStringLiteral("list")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.lines(), QStringList{QStringLiteral("mine\tx.txt\t3\traw\t1")});
        r = run({QStringLiteral("list"), QStringLiteral("--config"), other});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.lines(), QStringList{QStringLiteral("theirs\tx.txt\t3\traw\t1")});
    }

    // The bash completion offers the commands, and for each exactly the options --help lists
    // for it besides the general ones; folders where a folder goes, files where a file does.
    void bashCompletion()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("needs no database: runs once");
        if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
            QSKIP("no bash");
        const QString help = finish(start({QStringLiteral("--help")})).out;
        // "  list [--with-file | --without-file]": a command and its options.
        QMap<QString, QStringList> commands;
        QStringList general;
        const QRegularExpression option(QStringLiteral("--[a-z-]+"));
        const QRegularExpression commandLine(QStringLiteral("^  ([a-z]+)(\\s.*)?$"));
        bool inGeneral = false;
        for (const QString& line : help.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1Char(' ')))
                inGeneral = line == QStringLiteral("Общие параметры:");
            if (inGeneral && line.startsWith(QStringLiteral("  --"))) {
                general << option.match(line).captured();
            } else if (const auto m = commandLine.match(line); m.hasMatch()) {
                QStringList& options = commands[m.captured(1)];
                for (const auto& o : option.globalMatch(m.captured(2)))
                    options << o.captured();
            }
        }
        QCOMPARE(commands.size(), 6);
        QCOMPARE(general.size(), 5);
        for (QStringList& options : commands) // a command may have two synopsis lines
            options.removeDuplicates();

        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a folder")));
        writeFile(dir.filePath(QStringLiteral("a file")), "x");
        const QString d = dir.path() + QLatin1Char('/');
        const auto offered = [](const QStringList& words) {
            QProcess bash;
            QString script = QStringLiteral(". \"$0\"; COMP_WORDS=(");
            for (const QString& w : words)
                script += QLatin1Char('\'') + w + QStringLiteral("' ");
            script += QStringLiteral(
                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _korvalen_cli; printf '%s\\n' "
                "\"${COMPREPLY[@]}\"");
            bash.start(
                QStringLiteral("bash"),
                {QStringLiteral("-c"), script,
                 QStringLiteral(KORVALEN_SOURCE_DIR "/packaging/korvalen-cli.bash-completion")});
            bash.waitForFinished();
            QStringList reply = QString::fromUtf8(bash.readAllStandardOutput())
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            reply.sort();
            return reply;
        };
        const auto sorted = [](QStringList words) {
            words.sort();
            return words;
        };
        QCOMPARE(offered({"korvalen-cli", ""}), sorted(commands.keys()));
        QCOMPARE(offered({"korvalen-cli", "--json", "ex"}), QStringList{"export"});
        for (auto it = commands.cbegin(); it != commands.cend(); ++it)
            QCOMPARE(offered({"korvalen-cli", "--config", d, it.key(), "--"}),
                     sorted(it.value() + general));
        const QStringList folderOnly{d + "a folder"};
        const QStringList both{d + "a file", d + "a folder"};
        const struct
        {
            QStringList words;
            QStringList offered;
        } cases[] = {
            {{"korvalen-cli", "--config", d}, folderOnly},
            {{"korvalen-cli", "import", "--map", d}, both},
            {{"korvalen-cli", "import", d}, folderOnly},
            {{"korvalen-cli", "export", "--with-file", d}, folderOnly},
            {{"korvalen-cli", "upload", "value", d}, both},
            {{"korvalen-cli", "download", "value", d}, both},
            {{"korvalen-cli", "upload", "--record", "7", d}, both},
            {{"korvalen-cli", "download", "--record", "7", d}, both},
            {{"korvalen-cli", "--wait", "5", "export", d}, folderOnly},
            {{"korvalen-cli", "upload", d}, {}},             // a filter value: not guessed
            {{"korvalen-cli", "upload", "--record", d}, {}}, // nor a key
            {{"korvalen-cli", "list", d}, {}},
        };
        for (const auto& c : cases)
            QVERIFY2(offered(c.words) == c.offered, qPrintable(c.words.join(QLatin1Char(' '))));
    }

    // The manual page made from --help holds all of it: its sections, and every word in
    // order, as groff renders the page (a line taken for a heading or a request would show).
    void manualPage()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("needs no database: runs once");
        if (QStandardPaths::findExecutable(QStringLiteral("groff")).isEmpty())
            QSKIP("no groff (Debian package groff-base)");
        QProcess groff;
        groff.start(QStringLiteral("groff"),
                    {QStringLiteral("-k"), QStringLiteral("-man"), QStringLiteral("-Tutf8"),
                     QStringLiteral("-P-cbou"), QStringLiteral("-rLL=300n"),
                     QStringLiteral("-rHY=0"), QStringLiteral(KORVALEN_MANPAGE)});
        QVERIFY(groff.waitForFinished());
        QCOMPARE(groff.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(groff.readAllStandardError()), QString());
        // groff prints a minus for "\-"; a colon ending a heading is dropped.
        const auto words = [](QString text) {
            QStringList list =
                text.replace(QChar(0x2212), QLatin1Char('-'))
                    .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            for (QString& w : list)
                if (w.endsWith(QLatin1Char(':')))
                    w.chop(1);
            return list;
        };
        const QString rendered = QString::fromUtf8(groff.readAllStandardOutput());
        // Sections start at the margin, everything else is indented: a line of running text
        // taken for a heading would show here.
        QStringList headings;
        for (const QString& line : rendered.split(QLatin1Char('\n')))
            if (!line.isEmpty() && !line.front().isSpace())
                headings << line;
        headings = headings.mid(1, headings.size() - 2); // the page's header and footer
        QCOMPARE(headings, QStringList({"ИМЯ", "ОБЗОР", "ОПИСАНИЕ", "Команды", "Общие параметры",
                                        "Коды завершения", "СМ. ТАКЖЕ"}));
        const QStringList page = words(rendered);
        QStringList help = words(finish(start({QStringLiteral("--help")})).out);
        help.removeFirst(); // "Использование:" is the page's synopsis heading
        qsizetype at = 0;
        for (const QString& word : help) {
            at = page.indexOf(word, at);
            QVERIFY2(at >= 0,
                     qPrintable(QStringLiteral("the page lacks «%1» in its place").arg(word)));
            ++at;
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

    // What korvalen-cli says begins with a capital letter: its messages and the message of a
    // record, in text and in JSON. A folder it cannot create is named with the system's reason.
    void messagesBeginWithCapital()
    {
        makeConfig();
        const QString dir = m_dir.filePath(QStringLiteral("%1-messages").arg(route().name()));
        QDir().mkpath(dir);
        writeFile(dir + QStringLiteral("/Нет записи.txt"), "orphan");
        Run r = cli({QStringLiteral("import"), dir});
        QCOMPARE(r.code, 3);
        QStringList fields;
        for (const QString& line : r.lines()) {
            if (line.startsWith(QStringLiteral("пропущен\tНет записи\t")))
                fields = line.split(QLatin1Char('\t'));
        }
        QVERIFY2(fields.size() == 4 && fields.last().front().isUpper(), qPrintable(r.out));
        r = cli({QStringLiteral("import"), dir, QStringLiteral("--json")});
        const QString message = r.json().value(0).value(QStringLiteral("message")).toString();
        QVERIFY2(!message.isEmpty() && message.front().isUpper(), qPrintable(r.out));

        const QString tooLong = dir + QLatin1Char('/') + QString(300, QLatin1Char('n'));
        r = cli({QStringLiteral("export"), tooLong});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("korvalen-cli: Не удалось создать папку «%1»: "
                                               "слишком длинное имя файла")
                                    .arg(tooLong)),
                 qPrintable(r.err));
    }

    // list: sizes and forms from the server, the content filter, the list's order; upload
    // and download as the window does them, with their exit codes.
    // list: each record's form comes from its own first bytes, whatever the records before it
    // hold (the SQLite ODBC driver types an expression by the select's first row).
    void listFormAfterNull()
    {
        makeConfig();
        const QByteArray packed = zlibOf("some text");
        insert(1, QStringLiteral("none"), QStringLiteral("n.txt"));
        insert(2, QStringLiteral("packed"), QStringLiteral("p.txt"), packed);
        const Run r = cli({QStringLiteral("list")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.lines(),
                 (QStringList{QStringLiteral("none\tn.txt\t\tnone\t1"),
                              QStringLiteral("packed\tp.txt\t%1\tzlib\t2").arg(packed.size())}));
    }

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
        QCOMPARE(r.lines(),
                 (QStringList{
                     QStringLiteral("Пласт Ю-1\tРазрез 1.csv\t%1\tzlib\t1").arg(compressed.size()),
                     QStringLiteral("raw\tnotes.txt\t%1\traw\t2").arg(text.size()),
                     QStringLiteral("empty\tпусто.bin\t0\tempty\t3"),
                     QStringLiteral("twice\tРазрез 1.csv\t%1\traw\t4").arg(content.size()),
                     QStringLiteral("twice\t\t\tnone\t5")}));
        r = cli(
            {QStringLiteral("list"), QStringLiteral("--without-file"), QStringLiteral("--json")});
        QCOMPARE(r.code, 0);
        const QList<QJsonObject> objects = r.json();
        QCOMPARE(objects.size(), 2);
        QCOMPARE(objects[0][QStringLiteral("value")].toString(), QStringLiteral("twice"));
        QCOMPARE(objects[0][QStringLiteral("record")].toString(), QStringLiteral("5"));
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
        // Compressed content that is not one whole stream is written as stored, with the
        // warning the window shows, naming the file written.
        const QByteArray damaged = zlibOf(text).chopped(4);
        insert(8, QStringLiteral("damaged"), QStringLiteral("damaged.bin"), damaged);
        r = cli({QStringLiteral("download"), QStringLiteral("damaged"), out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/damaged.bin")), damaged);
        QVERIFY2(r.out.contains(QStringLiteral("повреждены. Файл «%1/damaged.bin» записан без "
                                               "распаковки")
                                    .arg(out)),
                 qPrintable(r.out));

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
        // A value no record holds: the download says so, as the upload does.
        r = cli(
            {QStringLiteral("download"), QStringLiteral("нет такого"), out + QStringLiteral("/x")});
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains(QStringLiteral("Нет записи, у которой поле «filter» равно «нет "
                                               "такого»; файл не выгружен")),
                 qPrintable(r.err));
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

    // Records that share a filter value (sheet numbers reused across revisions, in an integer
    // filter column): list shows each record's key, upload and download reach any of them by
    // --record with the checks a value gets, and export writes every record's file: those of a
    // shared value each in a folder named by its key, none over another's. Import by name
    // takes "102.dwg" for 102 and says what to do with the files it cannot place.
    void sharedValues()
    {
        makeConfig(false, QStringLiteral("int"));
        insert(1, 101, QStringLiteral("sheet.dwg"), QByteArray("rev A"));
        insert(2, 101, QStringLiteral("sheet.dwg"), QByteArray("rev B"));
        insert(3, 101);
        insert(4, 102, QStringLiteral("plan.dwg"), QByteArray("plan"));
        insert(5, 103);
        QCOMPARE(listed(),
                 (QList<QPair<QString, QString>>{
                     {"101", "1"}, {"101", "2"}, {"101", "3"}, {"102", "4"}, {"103", "5"}}));
        const QString out = caseFolder(QStringLiteral("shared"));

        Run r = cli({QStringLiteral("download"), QStringLiteral("--record"), QStringLiteral("2"),
                     out + QStringLiteral("/b.dwg")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/b.dwg")), QByteArray("rev B"));
        const QString revC = out + QStringLiteral("/rev C.dwg");
        writeFile(revC, "rev C");
        r = cli({QStringLiteral("upload"), QStringLiteral("--record"), QStringLiteral("3"), revC,
                 QStringLiteral("--json")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.json().first()[QStringLiteral("record")].toString(), QStringLiteral("3"));
        QCOMPARE(stored(3), (QPair<QVariant, QByteArray>{QStringLiteral("rev C.dwg"), "rev C"}));
        QCOMPARE(stored(1).second, QByteArray("rev A"));
        QCOMPARE(stored(2).second, QByteArray("rev B"));
        // By value, the first record, as the window takes it; the message names the way to
        // the others.
        r = cli(
            {QStringLiteral("download"), QStringLiteral("101"), out + QStringLiteral("/a.dwg")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/a.dwg")), QByteArray("rev A"));
        QVERIFY2(r.err.contains(QStringLiteral("есть у 3 записей")) &&
                     r.err.contains(QStringLiteral("--record")),
                 qPrintable(r.err));

        // The checks of a value hold for a key.
        const int rows = rowCount();
        const struct
        {
            QStringList args;
            int code;
            QString says;
        } refused[] = {
            {{"download", "--record", "99", out + "/x"}, 3, "Нет записи с ключом «99»"},
            {{"upload", "--record", "99", revC}, 3, "Нет записи с ключом «99»"},
            {{"download", "--record", "5", out + "/x"}, 3, "не сопоставлен файл"},
            {{"download", "--record", "2", out + "/b.dwg"}, 1, "--force"},
            // Files there belong to transfers: another may be staging one of that name.
            {{"download", "--record", "2", m_config + "/temp/b.dwg"}, 1, "промежуточной папке"},
        };
        for (const auto& c : refused) {
            r = cli(c.args);
            QVERIFY2(r.code == c.code && r.err.contains(c.says),
                     qPrintable(c.args.join(QLatin1Char(' ')) + QStringLiteral(": ") + r.err));
        }
        QCOMPARE(rowCount(), rows);
        QVERIFY(!QFileInfo::exists(out + QStringLiteral("/x")));
        QVERIFY(tempEntries().isEmpty());

        const QString exported = caseFolder(QStringLiteral("shared-export"));
        r = cli({QStringLiteral("export"), exported, QStringLiteral("--json")});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        QCOMPARE(readFile(exported + QStringLiteral("/101/1/sheet.dwg")), QByteArray("rev A"));
        QCOMPARE(readFile(exported + QStringLiteral("/101/2/sheet.dwg")), QByteArray("rev B"));
        QCOMPARE(readFile(exported + QStringLiteral("/101/3/rev C.dwg")), QByteArray("rev C"));
        QCOMPARE(readFile(exported + QStringLiteral("/102/plan.dwg")), QByteArray("plan"));
        const QJsonObject summary = r.json().last();
        QCOMPARE(summary[QStringLiteral("done")].toInt(), 4);
        QCOMPARE(summary[QStringLiteral("skipped")].toInt(), 1); // 103 holds no file
        QCOMPARE(r.json()[1][QStringLiteral("record")].toString(), QStringLiteral("2"));

        // Import by name: the integer value's text; what it cannot place is skipped with the
        // way to place it.
        const QString dir = caseFolder(QStringLiteral("shared-import"));
        writeFile(dir + QStringLiteral("/102.dwg"), "plan 2");
        writeFile(dir + QStringLiteral("/101.dwg"), "which one?");
        writeFile(dir + QStringLiteral("/лист 103.dwg"), "sheet 103");
        r = cli({QStringLiteral("import"), dir, QStringLiteral("--json")});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        QMap<QString, QString> said;
        for (const QJsonObject& o : r.json())
            said[QFileInfo(o[QStringLiteral("file")].toString()).fileName()] =
                o[QStringLiteral("message")].toString();
        QCOMPARE(stored(4).second, QByteArray("plan 2"));
        QVERIFY2(said[QStringLiteral("101.dwg")].contains(QStringLiteral("upload --record")),
                 qPrintable(said[QStringLiteral("101.dwg")]));
        QVERIFY2(said[QStringLiteral("лист 103.dwg")].contains(QStringLiteral("--map")),
                 qPrintable(said[QStringLiteral("лист 103.dwg")]));
        writeFile(dir + QStringLiteral(".map"), "103\tлист 103.dwg\n");
        r = cli(
            {QStringLiteral("import"), dir, QStringLiteral("--map"), dir + QStringLiteral(".map")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(stored(5),
                 (QPair<QVariant, QByteArray>{QStringLiteral("лист 103.dwg"), "sheet 103"}));
        QCOMPARE(rowCount(), rows);
        QVERIFY(tempEntries().isEmpty());

        // --with-file exports only records with a file, but a value is shared by every record
        // that holds it: 104's one file still goes into its record's folder.
        insert(6, 104, QStringLiteral("only.dwg"), QByteArray("only"));
        insert(7, 104);
        const QString withFile = caseFolder(QStringLiteral("shared-with-file"));
        r = cli({QStringLiteral("export"), withFile, QStringLiteral("--with-file")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(withFile + QStringLiteral("/104/6/only.dwg")), QByteArray("only"));
        QCOMPARE(readFile(withFile + QStringLiteral("/101/3/rev C.dwg")), QByteArray("rev C"));
    }

    // The key of a table with a composite primary key, of a table without a key and of a view
    // without one: what list shows is what --record takes back. A key that no longer names the
    // record (a PostgreSQL row has moved) is refused, never taken for another record's; records
    // of a view that nothing tells apart are refused rather than one written over the other.
    void recordKeys()
    {
        Route& r = route();
        makeConfig();
        const QString table = m_table;
        const QString blob = r.type(QStringLiteral("blob"));
        const QString text = r.type(QStringLiteral("text"));
        const QString integer = r.type(QStringLiteral("int"));
        const QString out = caseFolder(QStringLiteral("keys"));
        const auto download = [&](const QString& key) {
            QFile::remove(out + QStringLiteral("/got"));
            const Run run = cli({QStringLiteral("download"), QStringLiteral("--record"), key,
                                 out + QStringLiteral("/got")});
            return run.code == 0 ? readFile(out + QStringLiteral("/got"))
                                 : QByteArray::number(run.code) + ' ' + run.err.toUtf8();
        };

        // A composite key, a part holding the separator and a percent sign.
        r.run(QStringLiteral("CREATE TABLE \"%1_k\" (sheet %2 NOT NULL, rev %3 NOT NULL, fname %3, "
                             "content %4, PRIMARY KEY (sheet, rev))")
                  .arg(table, integer, text, blob));
        for (const auto& [rev, content] : {std::pair{"A", "A"}, std::pair{"B,1%", "B"}})
            r.run(QStringLiteral("INSERT INTO \"%1_k\" VALUES (101, ?, 'x.dwg', ?)").arg(table),
                  {QString::fromUtf8(rev), QByteArray(content)});
        useTable(table + QStringLiteral("_k"), QStringLiteral("sheet"));
        QCOMPARE(listed(),
                 (QList<QPair<QString, QString>>{{"101", "101,A"}, {"101", "101,B%2C1%25"}}));
        QCOMPARE(download(QStringLiteral("101,B%2C1%25")), QByteArray("B"));

        // No key: the row identity (SQLite's rowid; PostgreSQL's place and row version).
        r.run(QStringLiteral("CREATE TABLE \"%1_n\" (sheet %2, fname %3, content %4)")
                  .arg(table, integer, text, blob));
        for (const char* name : {"a.dwg", "b.dwg", "c.dwg"})
            r.run(QStringLiteral("INSERT INTO \"%1_n\" VALUES (101, ?, ?)").arg(table),
                  {QString::fromLatin1(name), QByteArray(name, 1)});
        useTable(table + QStringLiteral("_n"), QStringLiteral("sheet"));
        QList<QPair<QString, QString>> keys = listed();
        QCOMPARE(keys.size(), 3);
        QVERIFY2(keys[0].second != keys[1].second, qPrintable(keys[0].second));
        QCOMPARE(download(keys[1].second), QByteArray("b"));
        const QString file = out + QStringLiteral("/new.dwg");
        writeFile(file, "new");
        Run run = cli({QStringLiteral("upload"), QStringLiteral("--record"), keys[1].second, file,
                       QStringLiteral("--no-compress")});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        if (r.hasRowVersion()) {
            // The row has a new place and version: its old key names nothing any more.
            QVERIFY(download(keys[1].second).startsWith("3 "));
            QVERIFY(!listed().contains(keys[1]));
        } else {
            QCOMPARE(listed(), keys);
            QCOMPARE(download(keys[1].second), QByteArray("new"));
        }
        QCOMPARE(download(keys[0].second), QByteArray("a"));
        if (r.hasRowVersion()) {
            // VACUUM FULL packs the rows: c takes the place where a was. a's key is refused,
            // not taken for c's record.
            // A snapshot held elsewhere in the database (autovacuum's ANALYZE, say) keeps a's
            // deleted row, and its place, until it ends: pack again until it has.
            r.run(QStringLiteral("DELETE FROM \"%1_n\" WHERE fname = 'a.dwg'").arg(table));
            const QString place = keys[0].second.section(QLatin1Char(','), 0, 0);
            const auto firstPlace = [&] {
                return listed().first().second.section(QLatin1Char(','), 0, 0);
            };
            for (int attempt = 0; attempt < 100; ++attempt) {
                r.run(QStringLiteral("VACUUM FULL \"%1_n\"").arg(table));
                if (firstPlace() == place)
                    break;
                QTest::qWait(100);
            }
            QCOMPARE(firstPlace(), place);
            QVERIFY(download(keys[0].second).startsWith("3 "));
            r.run(QStringLiteral("INSERT INTO \"%1_n\" VALUES (101, 'a.dwg', 'a')").arg(table));
        }
        r.run(QStringLiteral("DELETE FROM \"%1_n\" WHERE fname = 'c.dwg'").arg(table));

        // A view: the values of its non-BLOB columns.
        r.run(QStringLiteral("CREATE VIEW \"%1_v\" AS SELECT sheet, fname, content FROM \"%1_n\"")
                  .arg(table));
        useTable(table + QStringLiteral("_v"), QStringLiteral("sheet"));
        keys = listed();
        std::sort(keys.begin(), keys.end());
        QCOMPARE(keys,
                 (QList<QPair<QString, QString>>{{"101", "101,a.dwg"}, {"101", "101,new.dwg"}}));
        QCOMPARE(download(QStringLiteral("101,new.dwg")), QByteArray("new"));
        r.run(QStringLiteral("INSERT INTO \"%1_n\" VALUES (101, 'a.dwg', ?)").arg(table),
              {QByteArray("a twin")});
        QVERIFY2(download(QStringLiteral("101,a.dwg")).contains("есть у 2 записей"),
                 qPrintable(download(QStringLiteral("101,a.dwg"))));
        const QString exported = caseFolder(QStringLiteral("keys-export"));
        run = cli({QStringLiteral("export"), exported, QStringLiteral("--json")});
        QCOMPARE(run.code, 1);
        QCOMPARE(run.json().last()[QStringLiteral("done")].toInt(), 1);
        QCOMPARE(run.json().last()[QStringLiteral("failed")].toInt(), 2);
        QCOMPARE(readFile(exported + QStringLiteral("/101/101,new.dwg/new.dwg")),
                 QByteArray("new"));
        QVERIFY(!QFileInfo::exists(exported + QStringLiteral("/101/101,a.dwg")));
        QVERIFY(tempEntries().isEmpty());
    }

    // Folders of different values that are one folder (a file system that ignores case; a
    // link stands for one here): export does not replace one record's file with another's,
    // --force or not.
    void exportKeepsOtherRecordsFile()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("the same on every route: runs once");
        makeConfig(false);
        insert(1, QStringLiteral("Лист"), QStringLiteral("x.dwg"), QByteArray("upper"));
        insert(2, QStringLiteral("лист"), QStringLiteral("x.dwg"), QByteArray("lower"));
        const QString exported = caseFolder(QStringLiteral("case"));
        QVERIFY(QDir(exported).mkdir(QStringLiteral("Лист")));
        QVERIFY(
            QFile::link(exported + QStringLiteral("/Лист"), exported + QStringLiteral("/лист")));
        const Run r = cli({QStringLiteral("export"), exported, QStringLiteral("--force"),
                           QStringLiteral("--json")});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.json()[0][QStringLiteral("status")].toString(), QStringLiteral("done"));
        QCOMPARE(r.json()[1][QStringLiteral("status")].toString(), QStringLiteral("failed"));
        QVERIFY2(r.json()[1][QStringLiteral("message")].toString().contains(
                     QStringLiteral("уже выгружен из другой записи")),
                 qPrintable(r.out));
        QCOMPARE(readFile(exported + QStringLiteral("/Лист/x.dwg")), QByteArray("upper"));
    }

    // With --json the last line on standard output is always the summary, with the exit
    // code and the message: also after a usage or configuration error, --version and --help.
    void jsonSummary()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("the same on every route: runs once");
        makeConfig();
        const QString broken = m_dir.filePath(QStringLiteral("no-udl"));
        QDir().mkpath(broken + QStringLiteral("/temp"));
        const QString aFile = m_config + QStringLiteral("/Settings.ini");
        const struct
        {
            QStringList args;
            int code;
            QString says; // in the summary's message; empty: none expected
        } cases[] = {
            {{"--json"}, 2, "Не указана команда"},
            {{"frobnicate", "--json"}, 2, "Неизвестная команда"},
            {{"upload", "v", "--json"}, 2, "число аргументов"},
            {{"list", "--json", "--wait"}, 2, "нужно значение"},
            {{"list", "--json", "--json"}, 2, "дважды"},
            {{"list", "--json", "--config", "/nonexistent/k"}, 2, "не найдена"},
            {{"list", "--json", "--config", broken}, 2, "Settings.udl"},
            {{"export", aFile, "--json", "--config", m_config}, 2, "Не удалось создать папку"},
            {{"list", "--json", "--config", m_config}, 3, ""},
            {{"--version", "--json"}, 0, ""},
            {{"--help", "--json"}, 0, ""},
        };
        for (const auto& c : cases) {
            const Run r = finish(start(c.args));
            const QString what =
                c.args.join(QLatin1Char(' ')) + QStringLiteral(": ") + r.out + r.err;
            QVERIFY2(r.code == c.code, qPrintable(what));
            const QJsonObject summary = QJsonDocument::fromJson(r.lines().last().toUtf8()).object();
            QVERIFY2(summary[QStringLiteral("summary")].toBool(), qPrintable(what));
            QVERIFY2(summary[QStringLiteral("exitCode")].toInt(-1) == c.code, qPrintable(what));
            QVERIFY2(summary[QStringLiteral("message")].toString().contains(c.says),
                     qPrintable(what));
            if (!c.says.isEmpty()) // said on standard error too
                QVERIFY2(r.err.contains(summary[QStringLiteral("message")].toString()),
                         qPrintable(what));
        }
        const Run version = finish(start({QStringLiteral("--version"), QStringLiteral("--json")}));
        QCOMPARE(version.lines().size(), 1);
        QCOMPARE(version.json().first()[QStringLiteral("version")].toString(),
                 QStringLiteral("2.0.0.0"));
    }

    // korvalen-cli's own messages begin with a capital letter: usage errors and what a
    // record's line says.
    void messagesBeginCapitalised()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("the same on every route: runs once");
        makeConfig();
        insert(1, QStringLiteral("twice"));
        insert(2, QStringLiteral("twice"));
        insert(3, QStringLiteral("named"), QStringLiteral("n.txt"));
        insert(4, QStringLiteral("raw"), QStringLiteral("r.txt"), QByteArray("raw"));
        const QString dir = caseFolder(QStringLiteral("capitals"));
        writeFile(dir + QStringLiteral("/twice.txt"), "x");
        writeFile(dir + QStringLiteral("/nobody.txt"), "x");
        QStringList messages;
        const auto collect = [&](const Run& r) {
            for (const QString& line : r.err.split(QLatin1Char('\n'))) {
                if (line.startsWith(QStringLiteral("korvalen-cli: ")))
                    messages << line.mid(14);
            }
            for (const QJsonObject& o : r.json())
                if (o.contains(QStringLiteral("message")))
                    messages << o[QStringLiteral("message")].toString();
        };
        for (const QStringList& args : {QStringList{"frobnicate"},
                                        {"list", "x"},
                                        {"list", "--force"},
                                        {"list", "--config"},
                                        {"upload", "v", "f", "--compress", "--no-compress"},
                                        {"list", "--wait=x"}})
            collect(finish(start(args)));
        for (const QStringList& args : {QStringList{"import", dir, "--json"},
                                        {"export", dir + "-out", "--json"},
                                        {"download", "nobody", "--json"},
                                        {"verify", "--json"},
                                        {"download", "raw", dir}})
            collect(cli(args));
        QVERIFY(messages.size() >= 12);
        for (const QString& m : messages)
            QVERIFY2(!m.isEmpty() && !m.front().isLower(), qPrintable(m));
    }

    // korvalen-cli waits for a staging folder that another copy holds (an older copy of
    // Korvalen holds all of it) and says so on standard error; --wait 0 fails at once, a limit
    // that passes fails naming it. A run cancelled while it waits counts the record as
    // cancelled, not as an error.
    void waitForStaging()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("the staging folder is the same on every route: runs once");
        makeConfig();
        insert(1, QStringLiteral("v"));
        const QString file = caseFolder(QStringLiteral("wait")) + QStringLiteral("/f.txt");
        writeFile(file, "content");
        const QString temp = m_config + QStringLiteral("/temp");
        HeldFolder held(temp);

        QElapsedTimer timer;
        timer.start();
        Run r = cli({QStringLiteral("upload"), QStringLiteral("v"), file, QStringLiteral("--wait"),
                     QStringLiteral("0")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("Папка «%1/» занята").arg(temp)), qPrintable(r.err));
        QVERIFY(timer.elapsed() < 1000);
        timer.restart();
        r = cli({QStringLiteral("upload"), QStringLiteral("v"), file, QStringLiteral("--wait=1")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("ожидание 1 с истекло")), qPrintable(r.err));
        QVERIFY(timer.elapsed() >= 1000);
        QVERIFY(stored(1).first.isNull());

        // By default it waits, and goes on once the folder is free.
        QProcess* p = start({QStringLiteral("upload"), QStringLiteral("v"), file,
                             QStringLiteral("--config"), m_config});
        QString seen;
        QVERIFY2(awaitErr(p, seen, QStringLiteral("не дольше 600 с")), qPrintable(seen));
        QVERIFY2(seen.contains(QStringLiteral("Папка «%1/» занята").arg(temp)), qPrintable(seen));
        held.release();
        r = finish(p, 60000, seen);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(stored(1).first.toString(), QStringLiteral("f.txt"));

        // Ctrl+C while it waits.
        HeldFolder again(temp);
        const QString dir = caseFolder(QStringLiteral("wait-import"));
        writeFile(dir + QStringLiteral("/v.txt"), "v");
        p = start({QStringLiteral("import"), dir, QStringLiteral("--config"), m_config});
        seen.clear();
        QVERIFY2(awaitErr(p, seen, QStringLiteral("Жду")), qPrintable(seen));
        ::kill(pid_t(p->processId()), SIGINT);
        r = finish(p, 60000, seen);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("загружено 0, пропущено 0, ошибок 0, отменено 1")),
                 qPrintable(r.err));
        QVERIFY2(r.out.startsWith(QStringLiteral("отменён\tv\t")), qPrintable(r.out));
        QCOMPARE(stored(1).first.toString(), QStringLiteral("f.txt"));
        QVERIFY(tempEntries().isEmpty());
    }

    // Ctrl+C ends a command that waits for another program's write lock on the SQLite file,
    // also at the connection's first statement, outside any transaction: the run ends
    // cancelled while that program still holds the lock.
    void interruptDuringLockWait()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("a wait for a SQLite file's lock in the library itself (the ODBC driver waits in "
                  "its own)");
        makeConfig();
        insert(1, QStringLiteral("v"));
        route().run(QStringLiteral("BEGIN EXCLUSIVE"));
        const auto release = qScopeGuard([&] { route().run(QStringLiteral("ROLLBACK")); });
        QProcess* p = start({QStringLiteral("list"), QStringLiteral("--config"), m_config});
        // Its Ctrl+C handler is in place once it has the database open.
        const QString fds = QStringLiteral("/proc/%1/fd").arg(p->processId());
        const auto opened = [&] {
            const QFileInfoList entries = QDir(fds).entryInfoList(QDir::System | QDir::Files);
            for (const QFileInfo& fd : entries) {
                if (fd.symLinkTarget().endsWith(QLatin1String(".db")))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(opened(), 30000);
        ::kill(pid_t(p->processId()), SIGINT);
        const Run r = finish(p, 60000);
        QVERIFY2(r.code == 1, qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("Операция отменена пользователем")),
                 qPrintable(r.err));
    }

    // Two transfers that stage different names run side by side; a third that stages a name
    // one of them holds fails at once with --wait 0, or waits for it. The database holds the
    // first two in their transaction meanwhile (a write lock the test keeps).
    void stagingSideBySide()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (routeName != QLatin1String("sqlite"))
            QSKIP("the staging folder is the same on every route: runs once");
        makeConfig();
        insert(1, QStringLiteral("a"));
        insert(2, QStringLiteral("b"));
        const QString dir = caseFolder(QStringLiteral("side"));
        QDir().mkpath(dir + QStringLiteral("/other"));
        writeFile(dir + QStringLiteral("/a.txt"), "a");
        writeFile(dir + QStringLiteral("/b.txt"), "b");
        writeFile(dir + QStringLiteral("/other/A.TXT"), "a again");
        const auto staged = [&](const QStringList& names) {
            QElapsedTimer timer;
            timer.start();
            while (!timer.hasExpired(30000)) {
                QStringList entries = tempEntries();
                entries.sort();
                if (entries == names)
                    return true;
                QThread::msleep(10);
            }
            return false;
        };

        route().run(QStringLiteral("BEGIN IMMEDIATE"));
        auto rollback = qScopeGuard([&] { route().run(QStringLiteral("ROLLBACK")); });
        QProcess* first =
            start({QStringLiteral("upload"), QStringLiteral("a"), dir + QStringLiteral("/a.txt"),
                   QStringLiteral("--config"), m_config});
        QVERIFY(staged({QStringLiteral("a.txt")}));
        QProcess* second = start({QStringLiteral("upload"), QStringLiteral("b"),
                                  dir + QStringLiteral("/b.txt"), QStringLiteral("--wait"),
                                  QStringLiteral("0"), QStringLiteral("--config"), m_config});
        QVERIFY(staged({QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
        // The same name, in other letters' case: one file on a file system that ignores case.
        Run r = cli({QStringLiteral("upload"), QStringLiteral("b"),
                     dir + QStringLiteral("/other/A.TXT"), QStringLiteral("--wait"),
                     QStringLiteral("0")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(
                     QStringLiteral("Промежуточный файл «%1/temp/A.TXT» занят").arg(m_config)),
                 qPrintable(r.err));
        QProcess* third =
            start({QStringLiteral("upload"), QStringLiteral("a"),
                   dir + QStringLiteral("/other/A.TXT"), QStringLiteral("--config"), m_config});
        QString seen;
        QVERIFY2(awaitErr(third, seen, QStringLiteral("Жду")), qPrintable(seen));

        rollback.dismiss();
        route().run(QStringLiteral("ROLLBACK"));
        for (QProcess* p : {first, second}) {
            r = finish(p, 60000);
            QVERIFY2(r.code == 0, qPrintable(r.err));
        }
        r = finish(third, 60000, seen);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(stored(1).first.toString(), QStringLiteral("A.TXT"));
        QCOMPARE(stored(2).first.toString(), QStringLiteral("b.txt"));
        QVERIFY(tempEntries().isEmpty());
    }

    // A file larger than the column holds (sparse here, so nothing of it is read) is refused
    // before it is copied, by upload and import alike: the message names the file, its size
    // and the database's limit; the record keeps its content, temp stays empty, and an import
    // goes on with the next file.
    void fileTooLarge()
    {
        makeConfig(false);
        insert(1, QStringLiteral("big"), QStringLiteral("old.txt"), QByteArray("old"));
        insert(2, QStringLiteral("small"));
        const QString engine = route().engine();
        const qint64 limit = engine == QLatin1String("sqlite")       ? 1000000000
                             : engine == QLatin1String("postgresql") ? 1073741819
                                                                     : 2147483647;
        const QString dir =
            m_dir.filePath(QStringLiteral("%1-large-%2").arg(route().name()).arg(m_tables));
        QDir().mkpath(dir);
        const QString big = dir + QStringLiteral("/big.bin");
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(limit + 1));
        }
        const auto removed = qScopeGuard([&big] { QFile::remove(big); });
        writeFile(dir + QStringLiteral("/small.txt"), "small");
        const QLocale russian(QLocale::Russian);
        const QStringList parts{QStringLiteral("Файл «%1» не загружен").arg(big),
                                russian.toString(limit + 1) + QStringLiteral(" байт"),
                                QStringLiteral("не больше ") + russian.toString(limit)};

        Run r = cli({QStringLiteral("upload"), QStringLiteral("big"), big});
        QCOMPARE(r.code, 1);
        for (const QString& part : parts)
            QVERIFY2(r.err.contains(part), qPrintable(r.err));
        QCOMPARE(stored(1).second, QByteArray("old"));
        QVERIFY(tempEntries().isEmpty());

        r = cli({QStringLiteral("import"), dir, QStringLiteral("--json")});
        QCOMPARE(r.code, 1);
        const QList<QJsonObject> objects = r.json();
        QCOMPARE(objects.size(), 3);
        QCOMPARE(objects[0][QStringLiteral("status")].toString(), QStringLiteral("failed"));
        for (const QString& part : parts)
            QVERIFY2(objects[0][QStringLiteral("message")].toString().contains(part),
                     qPrintable(r.out));
        QCOMPARE(objects[1][QStringLiteral("status")].toString(), QStringLiteral("done"));
        QCOMPARE(stored(1).second, QByteArray("old"));
        QCOMPARE(stored(2).second, QByteArray("small"));
        QVERIFY(tempEntries().isEmpty());
    }

    // On a hot standby everything that reads works; upload and import are refused before
    // anything is staged, saying why, and the primary keeps what it had.
    void standby()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (!routeName.endsWith(QLatin1String("postgresql")))
            QSKIP("needs the PostgreSQL test server's standby");
        if (korvalen::testing::standbyPort().isEmpty())
            QSKIP(korvalen::testing::noStandby());
        makeConfig();
        const QByteArray content = randomBytes(200000);
        insert(1, QStringLiteral("a"), QStringLiteral("map.bin"), zlibOf(content));
        insert(2, QStringLiteral("b"));
        QVERIFY(korvalen::testing::standbyCaughtUp(route().admin()));
        writeFile(m_config + QStringLiteral("/Settings.udl"),
                  ("[oledb]\n; Everything after this line is an OLE DB initstring\n" +
                   korvalen::testing::onStandby(route().initString()) + QStringLiteral("\n"))
                      .toUtf8());

        Run r = cli({QStringLiteral("list")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.lines().size(), 2);
        const QString out = caseFolder(QStringLiteral("standby-out"));
        r = cli({QStringLiteral("download"), QStringLiteral("a"), out});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/map.bin")), content);
        r = cli({QStringLiteral("export"), out + QStringLiteral("/all")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(readFile(out + QStringLiteral("/all/a/map.bin")), content);
        r = cli({QStringLiteral("verify")});
        QVERIFY2(r.code == 0, qPrintable(r.err));

        const QString in = caseFolder(QStringLiteral("standby-in"));
        const QString file = in + QStringLiteral("/b.txt");
        writeFile(file, "new");
        const QString reason = QStringLiteral("сервер только для чтения: это резервный сервер");
        const struct
        {
            QStringList args;
            QString says;
        } refused[] = {
            {{"upload", "b", file, "--json"}, QStringLiteral("Файл «%1» не загружен: ").arg(file)},
            {{"import", in, "--json"}, QStringLiteral("Файлы не загружены: ")},
        };
        for (const auto& c : refused) {
            r = cli(c.args);
            const QString what = c.args.first() + QStringLiteral(": ") + r.out + r.err;
            QVERIFY2(r.code == 1, qPrintable(what));
            const QJsonObject summary = r.json().last();
            QVERIFY2(summary[QStringLiteral("summary")].toBool(), qPrintable(what));
            QVERIFY2(summary[QStringLiteral("exitCode")].toInt() == 1, qPrintable(what));
            const QString message = summary[QStringLiteral("message")].toString();
            QVERIFY2(message.startsWith(c.says) && message.contains(reason), qPrintable(what));
            QVERIFY(tempEntries().isEmpty());
        }
        QCOMPARE(stored(1), qMakePair(QVariant(QStringLiteral("map.bin")), zlibOf(content)));
        QVERIFY(stored(2).first.isNull());
        QVERIFY(stored(2).second.isNull());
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

    // verify over more records than one batch of the select where a select blocks writers
    // (SQLite): every record in order, as ever. While verify waits to write a line (the test
    // keeps its output full), a writer on another connection commits, and the record it adds
    // after the batch under way is checked too.
    void verifyWhileWriting()
    {
        Route& r = route();
        if (r.engine() != QLatin1String("sqlite"))
            QSKIP("only a select that blocks writers is read in batches");
        makeConfig();
        const int records = 5000;
        // Named, without content: a line of output for each.
        r.run(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < %2) INSERT INTO \"%1\" (id, \"filter\", fname) SELECT i, "
                             "printf('v%04d', i), printf('f%04d.txt', i) FROM n")
                  .arg(m_table)
                  .arg(records));
        const auto line = [](const QString& value, const QString& name) {
            return value + QLatin1Char('\t') + name +
                   QStringLiteral("\t0\tИмя файла без содержимого");
        };

        // Standard output into a pipe of one page that the test reads only when it says so.
        const QByteArray fifo = QFile::encodeName(caseFolder(QStringLiteral("pipe")) + "/out");
        QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
        const int fd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const auto closed = qScopeGuard([fd] { ::close(fd); });
        ::fcntl(fd, F_SETPIPE_SZ, 4096);
        const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
        auto* p = new QProcess;
        const auto ended = qScopeGuard([p] {
            p->kill();
            p->waitForFinished();
            delete p;
        });
        p->setProgram(QStringLiteral(KORVALEN_CLI));
        p->setArguments({QStringLiteral("verify"), QStringLiteral("--config"), m_config});
        p->setStandardOutputFile(QString::fromLocal8Bit(fifo));
        p->start();
        // Full: the next line does not fit, verify waits to write it, within its first batch.
        const qsizetype lineBytes =
            line(QStringLiteral("v0001"), QStringLiteral("f0001.txt")).toUtf8().size() + 1;
        QVERIFY2(capacity / lineBytes < 2000, "the pipe holds more lines than a batch");
        QElapsedTimer timer;
        timer.start();
        int queued = 0;
        while (::ioctl(fd, FIONREAD, &queued) == 0 && queued <= capacity - lineBytes) {
            QVERIFY2(p->state() != QProcess::NotRunning, qPrintable(p->readAllStandardError()));
            QVERIFY(!timer.hasExpired(60000));
            QThread::msleep(5);
        }
        // No statement of the select is under way: the commit waits for no batch.
        r.run(QStringLiteral("INSERT INTO \"%1\" (id, \"filter\", fname) VALUES (?, 'added', "
                             "'added.txt')")
                  .arg(m_table),
              {records + 1});

        QByteArray out;
        const auto drain = [&] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                out.append(buffer, n);
        };
        while (p->state() != QProcess::NotRunning && !timer.hasExpired(300000)) {
            drain();
            p->waitForFinished(10);
        }
        drain();
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(p->exitCode() == 1, qPrintable(err));
        QStringList expected;
        for (int i = 1; i <= records; ++i)
            expected << line(QStringLiteral("v%1").arg(i, 4, 10, QLatin1Char('0')),
                             QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0')));
        expected << line(QStringLiteral("added"), QStringLiteral("added.txt"));
        QCOMPARE(QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
        QVERIFY2(
            err.contains(QStringLiteral("Проверено записей: %1, с ошибками: %1").arg(records + 1)),
            qPrintable(err));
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
