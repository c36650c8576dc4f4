#include "cli/CliCommands.h"

#include "cli/CliOutput.h"
#include "common/Cancel.h"
#include "common/Error.h"
#include "common/MessageBox.h"
#include "common/Paths.h"
#include "common/SystemError.h"
#include "data/Backend.h"
#include "data/Connection.h"
#include "data/TableDataset.h"
#include "settings/SettingsFile.h"
#include "transfer/StoredRecords.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <chrono>
#include <functional>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QJsonObject>
#include <QSet>
#include <QSqlRecord>
#include <sys/stat.h>

namespace korvalen::cli {

namespace {

using data::Filter;

// The status bar of the transfers: what happened comes from their outcome, so the steps they
// show are dropped.
class Panels : public StatusPanels
{
public:
    void setPanelText(int, const QString&) override {}
    QString panelText(int) const override { return {}; }
};

// The file dialog of the transfers, answered from the command line. The upload's dialog
// names the file; the download's picks the destination once it knows the stored name.
class ScriptedDialog : public FileDialog
{
public:
    using Choose = std::function<QString(const QString& storedName)>;

    explicit ScriptedDialog(Choose choose) : m_choose(std::move(choose)) {}

    bool execute() override
    {
        m_fileName = m_choose(m_storedName);
        return true;
    }
    QString fileName() const override { return m_fileName; }
    void setFileName(const QString& name) override { m_fileName = name; }
    void setFilter(const QString& filter) override { m_filter = filter; }
    QString filter() const override { return m_filter; }
    void setStoredName(const QString& bareName) override { m_storedName = bareName; }

private:
    Choose m_choose;
    QString m_fileName;
    QString m_filter;
    QString m_storedName;
};

// The message boxes a transfer shows ("no file stored", a damaged stream written as stored)
// are not shown: the command reports what they say with its record, from the transfer's
// outcome.
class SilencedMessages
{
public:
    SilencedMessages() : m_previous(MessageBox::setPresenter([](const MessageBox::Message&) {})) {}
    ~SilencedMessages() { MessageBox::setPresenter(std::move(m_previous)); }
    SilencedMessages(const SilencedMessages&) = delete;
    SilencedMessages& operator=(const SilencedMessages&) = delete;

private:
    MessageBox::Presenter m_previous;
};

// What became of one record of a command.
enum class Status
{
    Done,
    Skipped,
    Failed,
    Cancelled
};

// How a status is written: in the JSON objects, and as the first field of a record line.
struct StatusNames
{
    QString json;
    QString word;
};

StatusNames NamesOf(Status status)
{
    switch (status) {
    case Status::Done:
        return {QStringLiteral("done"), QStringLiteral("готово")};
    case Status::Skipped:
        return {QStringLiteral("skipped"), QStringLiteral("пропущен")};
    case Status::Failed:
        break;
    case Status::Cancelled:
        return {QStringLiteral("cancelled"), QStringLiteral("отменён")};
    }
    return {QStringLiteral("failed"), QStringLiteral("ошибка")};
}

// A configuration error: the command cannot start.
class ConfigError : public Error
{
public:
    using Error::Error;
};

// The settings, the connection and the working table of one run.
class Session
{
public:
    explicit Session(bool needsStaging)
    {
        const QString folder = ExeFolder();
        if (!QFileInfo(folder).isDir())
            throw ConfigError(QStringLiteral("Папка «%1» не найдена").arg(folder));
        const QString udl = folder + QStringLiteral("Settings.udl");
        if (!QFileInfo(udl).isFile())
            throw ConfigError(MissingConnectionFileText(folder));
        const QString ini = folder + QStringLiteral("Settings.ini");
        settings = ReadSettingsFile(ini);
        if (!settings.complete())
            throw ConfigError(QStringLiteral("В файле «%1» не заданы рабочая таблица и её поля; "
                                             "проведите необходимые настройки в окне программы")
                                  .arg(ini));
        if (needsStaging && !QFileInfo(StagingFolder()).isDir())
            throw ConfigError(
                QStringLiteral("Нет промежуточной папки «%1»; создайте её").arg(StagingFolder()));
        connection.setConnectionString(QStringLiteral("FILE NAME=") + udl);
        connection.setHashCheck(settings.CheckHash);
        connection.setBatch(true);
        // A Ctrl+C ends the run: it also stops a read (one that waits for another program's
        // lock on a SQLite file, say).
        connection.setReadsStoppable(true);
        try {
            connection.setConnected(true);
            // The table and its three columns as the database names them.
            info = connection.backend().tableInfo(settings.Table);
            for (QString* name : {&settings.Fields(), &settings.Filtr(), &settings.Def()})
                *name = data::findColumn(info, *name).name;
            if (const QString problem = FileNameColumnProblem(
                    connection.fields(settings.Table), info.name, settings.Filtr(), settings.Def());
                !problem.isEmpty())
                throw Error(problem);
            if (data::findColumn(info, settings.Fields()).kind != data::FieldKind::Blob)
                throw Error(QStringLiteral("Поле «%1» таблицы «%2» не является BLOB-полем")
                                .arg(settings.Fields(), info.name));
            table.setTableName(settings.Table);
        } catch (const Cancelled&) {
            throw;
        } catch (const Error& e) {
            throw ConfigError(e.message());
        }
    }

    // Another connection to the same database, for reading one record at a time: SQLite's
    // default page cache does for that.
    void connectAlso(data::Connection& other) const
    {
        other.setConnectionString(connection.connectionString());
        other.setHashCheck(settings.CheckHash);
        other.setReadsStoppable(true);
        other.setConnected(true);
    }

    Settings settings;
    data::Connection connection;
    data::TableInfo info;
    data::TableDataset table{connection};
};

// The records of the working table in the list's order, narrowed by the file-name column.
void ForEachRecord(Session& session, const Filter& filter,
                   const std::function<void(const StoredRecord&)>& each)
{
    const Settings& s = session.settings;
    ForEachStoredRecord(session.connection.backend(), session.info,
                        {s.Filtr(), s.Def(), s.Fields()}, filter, each);
}

// The records a command may act on, in the list's order: those of the filter whose filter
// value is not null (the list leaves the others out).
QList<StoredRecord> Records(Session& session, const Filter& filter)
{
    QList<StoredRecord> records;
    ForEachRecord(session, filter, [&](const StoredRecord& r) {
        if (!r.value.isNull())
            records.append(r);
    });
    return records;
}

// How many records of the table hold each filter value (as the list shows it) that values
// holds, and each value and key that keys holds (may be null); the others are not kept, so
// that memory follows what a batch acts on rather than the table.
void CountHolders(Session& session, QHash<QString, int>& values,
                  QHash<QPair<QString, QString>, int>* keys = nullptr)
{
    ForEachRecord(session, Filter::none(), [&](const StoredRecord& r) {
        const auto value = r.value.isNull() ? values.end() : values.find(r.valueText());
        if (value == values.end())
            return;
        ++*value;
        if (!keys)
            return;
        if (const auto key = keys->find({r.valueText(), r.key}); key != keys->end())
            ++*key;
    });
}

QString ListHint()
{
    return QStringLiteral("ключи записей показывает команда list");
}

QJsonValue JsonText(const QVariant& value)
{
    return value.isNull() ? QJsonValue() : QJsonValue(data::valueText(value));
}

// Tallies of a batch and its closing summary. A record whose transfer was cancelled counts
// as cancelled, not as failed.
struct Tally
{
    int done = 0;
    int skipped = 0;
    int failed = 0;
    int cancelledRecords = 0;
    bool cancelled = false; // the run was cancelled (Ctrl+C)

    void count(Status status)
    {
        switch (status) {
        case Status::Done:
            ++done;
            break;
        case Status::Skipped:
            ++skipped;
            break;
        case Status::Failed:
            ++failed;
            break;
        case Status::Cancelled:
            ++cancelledRecords;
            break;
        }
    }

    int exitCode() const
    {
        if (failed > 0 || cancelled)
            return SomeFailed;
        return done == 0 ? NothingMatched : AllDone;
    }

    // message: the summary's JSON message, in place of the text.
    void print(const Output& out, const QString& command, const QString& doneWord,
               const QString& message = {}) const
    {
        QString text = QStringLiteral("Итого: %1 %2, пропущено %3, ошибок %4")
                           .arg(doneWord)
                           .arg(done)
                           .arg(skipped)
                           .arg(failed);
        if (cancelledRecords > 0)
            text += QStringLiteral(", отменено %1 (Ctrl+C); остальное не выполнялось")
                        .arg(cancelledRecords);
        else if (cancelled)
            text += QStringLiteral("; отменено (Ctrl+C): остальное не выполнялось");
        out.summary(out.json() && !message.isEmpty() ? message : text,
                    QJsonObject{{QStringLiteral("command"), command},
                                {QStringLiteral("done"), done},
                                {QStringLiteral("skipped"), skipped},
                                {QStringLiteral("failed"), failed},
                                {QStringLiteral("cancelled"), cancelled},
                                {QStringLiteral("exitCode"), exitCode()}});
    }
};

// The outcome of one record of a batch, printed and counted; its message capitalised. key,
// when known, goes into the JSON object as "record".
void Report(const Output& out, Tally& tally, Status status, const QString& value,
            const QString& file, const QString& note = {}, const QString& key = {})
{
    const QString message = MessageText(note);
    const StatusNames names = NamesOf(status);
    tally.count(status);
    QStringList fields{names.word, value, file};
    if (!message.isEmpty())
        fields << message;
    QJsonObject object{{QStringLiteral("status"), names.json},
                       {QStringLiteral("value"), value.isNull() ? QJsonValue() : value},
                       {QStringLiteral("file"), file}};
    if (!message.isEmpty())
        object.insert(QStringLiteral("message"), message);
    if (!key.isNull())
        object.insert(QStringLiteral("record"), key);
    out.record(fields, object);
}

// How one transfer ended: its status, and what to say about it.
struct Outcome
{
    Status status;
    QString message;
};

// Runs one transfer. noRecord: what a transfer that found no record says; dialog: the one the
// transfer was given, which holds the file written.
Outcome Attempt(const std::function<TransferOutcome()>& transfer, const QString& noRecord,
                const FileDialog& dialog)
{
    TransferOutcome outcome = TransferOutcome::Done;
    try {
        outcome = transfer();
    } catch (const Cancelled& e) {
        return {Status::Cancelled, e.message()};
    } catch (const Error& e) {
        if (CancelRequested())
            return {Status::Cancelled, e.message()};
        return {Status::Failed, e.message()};
    }
    switch (outcome) {
    case TransferOutcome::Done:
        break;
    case TransferOutcome::DoneAsStored:
        return {Status::Done, QStringLiteral("Записан без распаковки: содержимое не поток zlib")};
    case TransferOutcome::DamagedAsStored:
        return {Status::Done, DamagedContentWrittenText(dialog.fileName())};
    case TransferOutcome::NoRecord:
        return {Status::Skipped, noRecord};
    case TransferOutcome::NoFile:
        return {Status::Skipped, NoStoredFileText()};
    case TransferOutcome::NotChosen:
        return {Status::Skipped, {}};
    }
    return {Status::Done, {}};
}

// The record line of a one-record command (upload, download), its summary with --json or
// its message otherwise; the exit code. A transfer that found no record matched nothing.
int ReportSingle(const Output& out, const QString& command, const Outcome& outcome,
                 const QString& value, const QString& file, const QString& key)
{
    Tally tally;
    tally.cancelled = outcome.status == Status::Cancelled;
    Report(out, tally, outcome.status, value, file, outcome.message, key);
    if (out.json())
        tally.print(out, command, QStringLiteral("выполнено"), outcome.message);
    else if (!outcome.message.isEmpty())
        out.message(outcome.message);
    return outcome.status == Status::Skipped ? NothingMatched : tally.exitCode();
}

// The record a one-record command acts on: the first whose filter value is the argument, as
// the window takes it, or the one record that --record names. When none can be chosen,
// refusal holds the outcome to report.
struct Choice
{
    QString value;
    QString key;                // the record's key (null when there is none)
    std::optional<QString> pin; // --record: the transfer takes that record only
    QString note;               // a value that several records hold
    std::optional<Outcome> refusal;
    QString noRecord; // what a transfer that finds no record says
};

// notDone: "файл не загружен" or "файл не выгружен".
Choice Choose(Session& session, const Invocation& inv, const QString& value, const QString& notDone)
{
    Choice choice;
    if (inv.record) {
        const QString& key = *inv.record;
        choice.key = key;
        choice.pin = key;
        choice.noRecord =
            QStringLiteral("Нет записи с ключом «%1»; %2 (%3)").arg(key, notDone, ListHint());
        const QList<StoredRecord> found = Records(session, Filter::none().withRecord(key));
        if (found.isEmpty())
            choice.refusal = Outcome{Status::Skipped, choice.noRecord};
        else if (found.size() > 1)
            choice.refusal =
                Outcome{Status::Failed,
                        QStringLiteral("Ключ «%1» есть у %2 записей: запись нельзя определить "
                                       "однозначно; %3")
                            .arg(key)
                            .arg(found.size())
                            .arg(notDone)};
        else
            choice.value = found.first().valueText();
        return choice;
    }
    choice.value = value;
    choice.noRecord = QStringLiteral("Нет записи, у которой поле «%1» равно «%2»; %3")
                          .arg(session.settings.Filtr(), value, notDone);
    const QList<StoredRecord> found =
        Records(session, Filter::equals(session.settings.Filtr(), value));
    if (found.isEmpty()) {
        choice.refusal = Outcome{Status::Skipped, choice.noRecord};
        return choice;
    }
    choice.key = found.first().key;
    if (found.size() > 1)
        choice.note = QStringLiteral("Значение «%1» есть у %2 записей; взята первая в порядке "
                                     "списка, с ключом «%3». Другую запись укажите параметром "
                                     "--record КЛЮЧ (%4)")
                          .arg(value)
                          .arg(found.size())
                          .arg(choice.key, ListHint());
    return choice;
}

// A done outcome carries the note of a value several records hold.
Outcome WithNote(Outcome outcome, const QString& note)
{
    if (outcome.status == Status::Done && !note.isEmpty())
        outcome.message =
            outcome.message.isEmpty() ? note : note + QStringLiteral("; ") + outcome.message;
    return outcome;
}

// The transfer's options for a command: its wait for the staging folder, said on standard
// error when it begins.
TransferOptions Options(const Invocation& inv, const Output& out)
{
    TransferOptions options;
    options.wait.limit = std::chrono::seconds(inv.waitSeconds);
    const int seconds = inv.waitSeconds;
    options.wait.waiting = [&out, seconds](const QString& held) {
        out.message(
            held +
            QStringLiteral(". Жду, пока она закончит, не дольше %1 с (--wait)").arg(seconds));
    };
    return options;
}

QString Absolute(const QString& path)
{
    return QFileInfo(path).absoluteFilePath();
}

bool Exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The destination of a download; an existing file is replaced only with --force.
QString CheckedDestination(const QString& path, bool force)
{
    if (!force && Exists(path))
        throw Error(QStringLiteral("Файл «%1» уже существует; чтобы заменить его, укажите --force")
                        .arg(path));
    return path;
}

bool Compress(const Invocation& inv, const Session& session)
{
    return inv.compress.value_or(session.settings.FlagCompress);
}

qint64 FileSize(const QString& path)
{
    return QFileInfo(path).size();
}

// One record of a batch as it is reported.
struct BatchItem
{
    Outcome outcome;
    QString value;
    QString file;
    QString key; // null: the record line names no key
};

// The loop of a batch command (import, export): item(i) checks and transfers the i-th of count
// records. A cancel ends the batch before the next record, or with the record it cancelled;
// a failure ends it with stopOnError. The summary follows; the result is the exit code.
int RunBatch(const Output& out, const QString& command, const QString& doneWord, qsizetype count,
             bool stopOnError, const std::function<BatchItem(qsizetype i)>& item)
{
    Tally tally;
    for (qsizetype i = 0; i < count; ++i) {
        if (CancelRequested()) {
            tally.cancelled = true;
            break;
        }
        const BatchItem done = item(i);
        Report(out, tally, done.outcome.status, done.value, done.file, done.outcome.message,
               done.key);
        if (done.outcome.status == Status::Cancelled) {
            tally.cancelled = true;
            break;
        }
        if (done.outcome.status == Status::Failed && stopOnError)
            break;
    }
    tally.print(out, command, doneWord);
    return tally.exitCode();
}

int List(const Invocation& inv, const Output& out)
{
    Session session(false);
    const Filter filter = inv.withFile      ? Filter::isNotNull(session.settings.Def())
                          : inv.withoutFile ? Filter::isNull(session.settings.Def())
                                            : Filter::none();
    int count = 0;
    ForEachRecord(session, filter, [&](const StoredRecord& r) {
        // A null filter value names no record a command could act on; the window skips it too.
        if (r.value.isNull())
            return;
        ++count;
        const QString form = r.form();
        out.record({r.valueText(), r.nameText(), r.size.isNull() ? QString() : r.size.toString(),
                    form.isEmpty() ? QStringLiteral("none") : form, r.key},
                   QJsonObject{{QStringLiteral("value"), r.valueText()},
                               {QStringLiteral("name"), JsonText(r.name)},
                               {QStringLiteral("size"),
                                r.size.isNull() ? QJsonValue() : QJsonValue(r.size.toLongLong())},
                               {QStringLiteral("form"), form.isEmpty() ? QJsonValue() : form},
                               {QStringLiteral("record"), r.key}});
    });
    const int code = count == 0 ? NothingMatched : AllDone;
    out.summary({}, QJsonObject{{QStringLiteral("command"), QStringLiteral("list")},
                                {QStringLiteral("records"), count},
                                {QStringLiteral("exitCode"), code}});
    return code;
}

int Upload(const Invocation& inv, const Output& out)
{
    Session session(true);
    const QString path = Absolute(inv.arguments.last());
    const Choice choice = Choose(session, inv, inv.record ? QString() : inv.arguments[0],
                                 QStringLiteral("файл не загружен"));
    if (choice.refusal)
        return ReportSingle(out, QStringLiteral("upload"), *choice.refusal, choice.value, path,
                            choice.key);
    SilencedMessages messages;
    Panels panels;
    ProgressLine progress;
    ScriptedDialog dialog([&](const QString&) { return path; });
    TransferOptions options = Options(inv, out);
    options.recordKey = choice.pin;
    progress.startItem(1, 1, ExtractBareName(path), FileSize(path));
    const Outcome outcome = Attempt(
        [&] {
            return ExportFile(choice.value, session.settings.Filtr(), session.settings.Def(),
                              session.settings.Fields(), session.table, panels, dialog, &progress,
                              Compress(inv, session), options);
        },
        choice.noRecord, dialog);
    progress.endItem();
    return ReportSingle(out, QStringLiteral("upload"), WithNote(outcome, choice.note), choice.value,
                        path, choice.key);
}

int Download(const Invocation& inv, const Output& out)
{
    Session session(true);
    const qsizetype destAt = inv.record ? 0 : 1;
    const QString dest =
        inv.arguments.size() > destAt ? Absolute(inv.arguments[destAt]) : QString();
    const bool intoFolder = dest.isEmpty() || QFileInfo(dest).isDir();
    const Choice choice = Choose(session, inv, inv.record ? QString() : inv.arguments[0],
                                 QStringLiteral("файл не выгружен"));
    if (choice.refusal)
        return ReportSingle(out, QStringLiteral("download"), *choice.refusal, choice.value, dest,
                            choice.key);
    SilencedMessages messages;
    Panels panels;
    ProgressLine progress;
    QString written;
    ScriptedDialog dialog([&](const QString& stored) {
        const QString folder = dest.isEmpty() ? QDir::currentPath() : dest;
        written = CheckedDestination(intoFolder ? QDir(folder).filePath(stored) : dest, inv.force);
        return written;
    });
    TransferOptions options = Options(inv, out);
    options.recordKey = choice.pin;
    progress.startItem(1, 1, choice.value, 0);
    const Outcome outcome = Attempt(
        [&] {
            if (!intoFolder)
                CheckedDestination(dest, inv.force); // before the content travels
            return ImportFile(choice.value, session.settings.Filtr(), session.settings.Def(),
                              session.settings.Fields(), session.table, panels, dialog, &progress,
                              options);
        },
        choice.noRecord, dialog);
    progress.endItem();
    return ReportSingle(out, QStringLiteral("download"), WithNote(outcome, choice.note),
                        choice.value, written.isEmpty() ? dest : written, choice.key);
}

// value<TAB>path lines; paths relative to dir. A malformed line is a usage error.
QList<QPair<QString, QString>> ReadMap(const QString& mapFile, const QDir& dir)
{
    QFile file(mapFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw ConfigError(
            QStringLiteral("Не удалось открыть файл «%1»: %2").arg(mapFile, SystemReason(file)));
    QList<QPair<QString, QString>> plan;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        QString line = QString::fromUtf8(file.readLine());
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        if (tab < 0 || line.mid(tab + 1).isEmpty())
            throw ConfigError(QStringLiteral("Файл «%1», строка %2: ожидается «значение<TAB>путь»")
                                  .arg(mapFile)
                                  .arg(number));
        plan.append({line.left(tab), dir.absoluteFilePath(line.mid(tab + 1))});
    }
    return plan;
}

int Import(const Invocation& inv, const Output& out)
{
    const QDir dir(Absolute(inv.arguments[0]));
    if (!dir.exists())
        throw ConfigError(QStringLiteral("Папка «%1» не найдена").arg(dir.path()));
    QList<QPair<QString, QString>> plan;
    if (!inv.mapFile.isEmpty()) {
        plan = ReadMap(inv.mapFile, dir);
    } else {
        const QFileInfoList files =
            dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo& f : files) {
            // Devices, pipes and sockets are no files to store; a link that leads nowhere
            // is one that cannot be read, and is reported as such.
            if (f.isFile() || f.isSymLink())
                plan.append({f.completeBaseName(), f.absoluteFilePath()});
        }
    }
    Session session(true);
    // A database that takes no writes refuses the batch once, before any file is staged.
    try {
        session.table.requireWritable();
    } catch (const Error& e) {
        throw Error(QStringLiteral("Файлы не загружены: %1").arg(e.message()));
    }
    QHash<QString, int> counts; // records holding each value of the plan
    for (const auto& [value, path] : plan)
        counts.insert(value, 0);
    CountHolders(session, counts);
    const bool compress = Compress(inv, session);
    TransferOptions options = Options(inv, out);
    options.after = TableAfter::Closed;
    SilencedMessages messages;
    Panels panels;
    ProgressLine progress;
    const auto item = [&](qsizetype i) -> BatchItem {
        const auto& [value, path] = plan[i];
        const int holders = counts.value(value);
        if (holders == 0)
            return {{Status::Skipped,
                     inv.mapFile.isEmpty()
                         ? QStringLiteral("Нет записи с таким значением (значение — имя файла без "
                                          "последнего расширения); сопоставьте файлы записям "
                                          "файлом --map")
                         : QStringLiteral("Нет записи с таким значением")},
                    value,
                    path,
                    {}};
        if (holders > 1)
            return {{Status::Skipped,
                     QStringLiteral("Значение есть у %1 записей; загрузите файл в нужную командой "
                                    "upload --record КЛЮЧ (%2)")
                         .arg(holders)
                         .arg(ListHint())},
                    value,
                    path,
                    {}};
        ScriptedDialog dialog([&](const QString&) { return path; });
        progress.startItem(int(i + 1), int(plan.size()), ExtractBareName(path), FileSize(path));
        const Outcome outcome = Attempt(
            [&] {
                return ExportFile(value, session.settings.Filtr(), session.settings.Def(),
                                  session.settings.Fields(), session.table, panels, dialog,
                                  &progress, compress, options);
            },
            QStringLiteral("Нет записи с таким значением"), dialog);
        progress.endItem();
        return {outcome, value, path, {}};
    };
    return RunBatch(out, QStringLiteral("import"), QStringLiteral("загружено"), plan.size(),
                    inv.stopOnError, item);
}

// The files an export has written, by device and inode: folders of different values may still
// be one folder (a file system that ignores case, a link), and one record's file must not
// replace another's.
class WrittenFiles
{
public:
    void add(const QString& path)
    {
        if (struct stat info{}; ::stat(QFile::encodeName(path).constData(), &info) == 0)
            m_files.insert({quint64(info.st_dev), quint64(info.st_ino)});
    }
    bool contains(const QString& path) const
    {
        struct stat info
        {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 &&
               m_files.contains({quint64(info.st_dev), quint64(info.st_ino)});
    }

private:
    QSet<QPair<quint64, quint64>> m_files;
};

int Export(const Invocation& inv, const Output& out)
{
    const QString root = Absolute(inv.arguments[0]);
    Session session(true);
    try {
        MakeFolder(root);
    } catch (const Error& e) {
        throw ConfigError(e.message());
    }
    // The records to export, read whole before the first download: the connection carries
    // one result at a time. With --with-file the server leaves out the others.
    const QList<StoredRecord> records =
        Records(session, inv.withFile ? Filter::isNotNull(session.settings.Def()) : Filter::none());
    // Records of the table holding each value exported, and each value and key: all of the
    // table's records count, also those --with-file leaves out.
    QHash<QString, int> counts;
    QHash<QPair<QString, QString>, int> keys;
    for (const StoredRecord& r : records) {
        counts.insert(r.valueText(), 0);
        keys.insert({r.valueText(), r.key}, 0);
    }
    CountHolders(session, counts, &keys);
    SilencedMessages messages;
    Panels panels;
    ProgressLine progress;
    TransferOptions options = Options(inv, out);
    WrittenFiles written; // no record's file replaces another's
    const auto item = [&](qsizetype i) -> BatchItem {
        const StoredRecord& r = records[i];
        const QString value = r.valueText();
        if (!r.hasName())
            return {{Status::Skipped, QStringLiteral("Файл не сопоставлен")}, value, {}, r.key};
        if (const int twins = keys.value({value, r.key}); twins > 1)
            return {{Status::Failed,
                     QStringLiteral("Ключ «%1» есть у %2 записей со значением «%3»: запись "
                                    "нельзя определить однозначно; файл не выгружен")
                         .arg(r.key)
                         .arg(twins)
                         .arg(value)},
                    value,
                    {},
                    r.key};
        // A value several records hold: each record's file in a folder of its own, named by
        // its key, under the value's folder.
        const bool shared = counts.value(value) > 1;
        QString folder = QDir(root).filePath(FolderNameFor(value));
        if (shared)
            folder = QDir(folder).filePath(FolderNameFor(r.key));
        QString dest = QDir(folder).filePath(ExtractBareName(r.nameText()));
        ScriptedDialog dialog([&](const QString& stored) {
            dest = QDir(folder).filePath(stored);
            if (written.contains(dest))
                throw Error(QStringLiteral("Файл «%1» уже выгружен из другой записи (папки разных "
                                           "значений совпали: файловая система не различает "
                                           "регистр букв, или папка — ссылка); файл не выгружен")
                                .arg(dest));
            return CheckedDestination(dest, inv.force);
        });
        options.recordKey = r.key;
        progress.startItem(int(i + 1), int(records.size()), ExtractBareName(r.nameText()),
                           r.size.toLongLong());
        const Outcome outcome = Attempt(
            [&] {
                CheckedDestination(dest, inv.force);
                MakeFolder(folder);
                return ImportFile(value, session.settings.Filtr(), session.settings.Def(),
                                  session.settings.Fields(), session.table, panels, dialog,
                                  &progress, options);
            },
            QStringLiteral("Нет записи с ключом «%1»: запись изменена или удалена после "
                           "чтения списка")
                .arg(r.key),
            dialog);
        progress.endItem();
        if (outcome.status == Status::Done)
            written.add(dest);
        return {outcome, value, dest, r.key};
    };
    return RunBatch(out, QStringLiteral("export"), QStringLiteral("выгружено"), records.size(),
                    inv.stopOnError, item);
}

// Takes the content as it streams from the database: its size, and whether it is one
// complete zlib stream when its first bytes say it is compressed.
class ContentProbe : public QIODevice
{
public:
    ContentProbe() { open(QIODevice::WriteOnly); }

    qint64 size() const override { return m_size; }
    bool looksCompressed() const { return LooksLikeZlibHeader(m_head); }
    bool completeStream() const { return m_check.complete(); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override
    {
        if (m_head.size() < 2)
            m_head.append(data, std::min<qint64>(2 - m_head.size(), length));
        if (looksCompressed())
            m_check.feed(QByteArrayView(data, length));
        m_size += length;
        return length;
    }

private:
    qint64 m_size = 0;
    QByteArray m_head;
    ZlibStreamCheck m_check;
};

int Verify(const Invocation&, const Output& out)
{
    Session session(false);
    const Settings& s = session.settings;
    data::TableDataset& table = session.table;
    table.close();
    table.setColumns({s.Filtr(), s.Def()});
    table.setFilter(Filter::none());
    // The contents are read through a connection of their own while the table's select
    // streams on the session's: on one connection the select is read to its end first, every
    // record of the table held in memory. Not where a select under way blocks writers
    // (SQLite's read lock): a writer (the window's upload) would wait for the whole run, then
    // fail at its busy timeout. There the select is read in batches, each let go before the
    // contents of its records are read on the session's connection.
    table.setWalkBatch(data::TableDataset::WalkBatch);
    table.setProbed(s.Fields());
    table.open();
    data::Connection reading;
    const bool streamed = !session.connection.backend().selectBlocksWriters();
    if (streamed)
        session.connectAlso(reading);
    ProgressLine progress;
    int checked = 0;
    int problems = 0;
    bool cancelled = false;
    for (table.first(); !table.eof(); table.next()) {
        if (CancelRequested()) {
            cancelled = true;
            break;
        }
        ++checked;
        const QVariant value = table.fieldValue(s.Filtr());
        const QString name = table.fieldText(s.Def());
        // Only a content that starts like a zlib stream is read: the server's size and first
        // bytes tell the rest. A head that did not come as the content's own bytes is no
        // sign: that content is read.
        const std::optional<data::StoredProbe> stored = table.probe();
        const bool read = !stored || (stored->size > 0 &&
                                      (stored->head.size() != std::min<qint64>(stored->size, 2) ||
                                       LooksLikeZlibHeader(stored->head)));
        ContentProbe probe;
        progress.startItem(checked, 0, name, 0);
        try {
            const auto shown = [&](qint64 done, qint64 total) {
                ThrowIfCancelRequested();
                if (total > 0)
                    progress.setPosition(int(100 * done / total));
            };
            if (read && streamed)
                table.saveBlobToDevice(s.Fields(), probe, reading, shown);
            else if (read)
                table.saveBlobToDevice(s.Fields(), probe, shown);
        } catch (const Cancelled&) {
            progress.endItem();
            --checked;
            cancelled = true;
            break;
        }
        progress.endItem();
        const qint64 size = read ? probe.size() : stored->size;
        QString problem;
        if (read && size > 0 && probe.looksCompressed() && !probe.completeStream())
            problem = QStringLiteral("Содержимое похоже на сжатое, но не один полный поток zlib");
        else if (!name.isEmpty() && size == 0)
            problem = QStringLiteral("Имя файла без содержимого");
        else if (name.isEmpty() && size > 0)
            problem = QStringLiteral("Содержимое без имени файла");
        if (problem.isEmpty())
            continue;
        ++problems;
        out.record({data::valueText(value), name, QString::number(size), problem},
                   QJsonObject{{QStringLiteral("value"), JsonText(value)},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("size"), size},
                               {QStringLiteral("problem"), problem}});
    }
    const int code = problems > 0 || cancelled ? SomeFailed : AllDone;
    QString text =
        QStringLiteral("Проверено записей: %1, с ошибками: %2").arg(checked).arg(problems);
    if (cancelled)
        text += QStringLiteral("; отменено (Ctrl+C): остальные записи не проверены");
    out.summary(text, QJsonObject{{QStringLiteral("command"), QStringLiteral("verify")},
                                  {QStringLiteral("checked"), checked},
                                  {QStringLiteral("problems"), problems},
                                  {QStringLiteral("cancelled"), cancelled},
                                  {QStringLiteral("exitCode"), code}});
    return code;
}

bool SafeInName(char16_t c)
{
    return c >= 0x20 && c != 0x7F && !QStringView(u"%/\\:*?\"<>|").contains(QChar(c));
}

} // namespace

QString FolderNameFor(const QString& value)
{
    if (value.isEmpty())
        return QStringLiteral("%");
    if (value == QLatin1String("."))
        return QStringLiteral("%2E");
    if (value == QLatin1String(".."))
        return QStringLiteral("%2E%2E");
    QString folder;
    for (const QChar c : value) {
        if (SafeInName(c.unicode())) {
            folder += c;
            continue;
        }
        for (const char byte : QString(c).toUtf8())
            folder += QStringLiteral("%%1")
                          .arg(uint(static_cast<unsigned char>(byte)), 2, 16, QLatin1Char('0'))
                          .toUpper();
    }
    return folder;
}

QString ValueOfFolderName(const QString& folder)
{
    if (folder == QLatin1String("%"))
        return {};
    return QString::fromUtf8(QByteArray::fromPercentEncoding(folder.toUtf8()));
}

FilesFolder FilesFolderOf(const QString& configFolder)
{
    if (configFolder.isEmpty())
        return ChooseFilesFolder(QCoreApplication::applicationDirPath());
    return {QFileInfo(configFolder).absoluteFilePath(), FilesFolder::Kind::Chosen};
}

int Run(const Invocation& inv, const Output& out)
{
    const FilesFolder folder = FilesFolderOf(inv.configFolder);
    UseFilesFolder(folder);
    try {
        PrepareFilesFolder(folder);
    } catch (const Error& e) {
        out.fail(inv.command, UsageError, e.message());
        return UsageError;
    }
    static const QHash<QString, std::function<int(const Invocation&, const Output&)>> commands{
        {QStringLiteral("list"), List},         {QStringLiteral("upload"), Upload},
        {QStringLiteral("download"), Download}, {QStringLiteral("import"), Import},
        {QStringLiteral("export"), Export},     {QStringLiteral("verify"), Verify}};
    try {
        return commands.value(inv.command)(inv, out);
    } catch (const ConfigError& e) {
        out.fail(inv.command, UsageError, e.message());
        return UsageError;
    } catch (const Error& e) { // Cancelled too
        out.fail(inv.command, SomeFailed, e.message());
        return SomeFailed;
    }
}

} // namespace korvalen::cli
