// Test helper: the program's upload and download (ExportFile, ImportFile on the data layer,
// file dialogs answered in advance) in a process of its own, so that a test can kill it,
// stop the server under it, or run several at once.
//
//   transfer_child <exe folder> <table>
//
// The exe folder holds Settings.udl and temp/; the table has the columns Interval, FileName
// and Content. Commands come on stdin, one a line, fields separated by tabs:
//
//   upload <filter value> <file> <compress 0|1> [<hold>]
//   download <filter value> <destination> [<hold>]
//
// A command prints each phase as it reaches it, "phase <name>" (upload: staging, streaming,
// posting; download: reading, asked, writing), and ends with one line: "ok", "error <text>"
// or "message <text>" (a message box). With a hold, it stops at that phase after printing
// "held <name>" and goes on once a line arrives on stdin. As the program does, the list is
// read at start and again after every transfer that ended without an error. End of input
// ends the program.

#include "common/Error.h"
#include "common/MessageBox.h"
#include "common/Paths.h"
#include "data/Connection.h"
#include "data/TableDataset.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <QCoreApplication>
#include <string>
#include <utility>

namespace {

using korvalen::data::Filter;
using korvalen::data::TableDataset;

void Say(const QString& line)
{
    std::printf("%s\n", QString(line).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8().data());
    std::fflush(stdout);
}

bool ReadLine(QString& line)
{
    std::string text;
    if (!std::getline(std::cin, text))
        return false;
    line = QString::fromStdString(text);
    return true;
}

// The phases of one command: each is announced once, and the held one waits for a line.
class Phases
{
public:
    void start(QString hold)
    {
        m_hold = std::move(hold);
        m_seen.clear();
    }
    void reach(const QString& phase)
    {
        if (m_seen.contains(phase))
            return;
        m_seen << phase;
        Say(QStringLiteral("phase ") + phase);
        if (phase == m_hold) {
            Say(QStringLiteral("held ") + phase);
            QString ignored;
            ReadLine(ignored);
        }
    }

private:
    QString m_hold;
    QStringList m_seen;
};

class Panels : public StatusPanels
{
public:
    void setPanelText(int, const QString&) override {}
    QString panelText(int) const override { return {}; }
};

class Dialog : public FileDialog
{
public:
    explicit Dialog(std::function<void()> asked) : m_asked(std::move(asked)) {}
    bool execute() override
    {
        m_asked();
        return true;
    }
    QString fileName() const override { return m_path; }
    void setFileName(const QString& name) override { m_path = name; }
    void setFilter(const QString&) override {}
    QString filter() const override { return {}; }

private:
    QString m_path;
    std::function<void()> m_asked;
};

// The progress bar: its positions tell the phase (upload: content on its way above 70,
// posting at 90; download: content arriving above 30, the destination written from 50).
class Progress : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int Min READ zero WRITE ignore)
    Q_PROPERTY(int Max READ zero WRITE ignore)
    Q_PROPERTY(int Position READ zero WRITE setPosition)

public:
    std::function<void(int)> onPosition;
    int zero() const { return 0; }
    void ignore(int) {}
    void setPosition(int value)
    {
        if (onPosition)
            onPosition(value);
    }
};

// What the main window does on start and after a transfer: read the filter values.
void ReloadList(TableDataset& table)
{
    const QStringList columns{QStringLiteral("Interval")};
    if (table.columns() != columns) {
        table.close();
        table.setColumns(columns);
    }
    table.setFilter(Filter::none());
    table.setFiltered(true);
    table.open();
    for (table.first(); !table.eof(); table.next()) {
    }
    table.setFiltered(false);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: transfer_child <exe folder> <table>, commands on stdin\n");
        return 2;
    }
    korvalen::SetExeFolderForTesting(args[1]);
    korvalen::data::Connection connection;
    connection.setConnectionString(QStringLiteral("FILE NAME=") + korvalen::ExeFolder() +
                                   QStringLiteral("Settings.udl"));
    TableDataset table(connection);
    table.setTableName(args[2]);

    QString message;
    korvalen::MessageBox::setPresenter(
        [&](const korvalen::MessageBox::Message& m) { message = m.text; });
    const auto reload = [&] {
        try {
            ReloadList(table);
        } catch (const korvalen::Error& e) {
            std::fprintf(stderr, "list: %s\n", e.message().toUtf8().constData());
        }
    };
    reload();

    Phases phases;
    bool upload = true;
    Dialog dialog(
        [&] { phases.reach(upload ? QStringLiteral("staging") : QStringLiteral("asked")); });
    Progress progress;
    progress.onPosition = [&](int value) {
        if (upload && value > 70 && value < 90)
            phases.reach(QStringLiteral("streaming"));
        else if (upload && value == 90)
            phases.reach(QStringLiteral("posting"));
        else if (!upload && value > 30 && value < 40)
            phases.reach(QStringLiteral("reading"));
        else if (!upload && value >= 50)
            phases.reach(QStringLiteral("writing"));
    };
    Panels panels;
    const QString filter = QStringLiteral("Interval");
    const QString name = QStringLiteral("FileName");
    const QString content = QStringLiteral("Content");

    QString line;
    while (ReadLine(line)) {
        const QStringList f = line.split(QLatin1Char('\t'));
        upload = f[0] == QLatin1String("upload");
        if (!(upload && f.size() >= 4) && !(f[0] == QLatin1String("download") && f.size() >= 3)) {
            Say(QStringLiteral("error unknown command: ") + line);
            continue;
        }
        phases.start(f.value(upload ? 4 : 3));
        dialog.setFileName(f[2]);
        message.clear();
        try {
            if (upload)
                korvalen::ExportFile(f[1], filter, name, content, table, panels, dialog, &progress,
                                     f[3] == QLatin1String("1"));
            else
                korvalen::ImportFile(f[1], filter, name, content, table, panels, dialog, &progress);
        } catch (const korvalen::Error& e) {
            Say(QStringLiteral("error ") + e.message());
            continue;
        }
        reload();
        Say(message.isEmpty() ? QStringLiteral("ok") : QStringLiteral("message ") + message);
    }
    return 0;
}

#include "transfer_child.moc"
