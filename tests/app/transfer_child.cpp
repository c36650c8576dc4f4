// Test helper: runs one real upload (ExportFile on the data layer) and, as soon as the
// content is travelling to the database, prints "streaming" and waits to be killed.
//
//   transfer_child <exe folder> <table> <filter value> <file> <compress 0|1>
//
// The exe folder holds Settings.udl and temp/; the table has the columns Interval,
// FileName and Content. Exits 0 if the upload finished without being killed.

#include "common/Error.h"
#include "common/Paths.h"
#include "data/Connection.h"
#include "data/TableDataset.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <cstdio>
#include <QCoreApplication>
#include <unistd.h>
#include <utility>

namespace {

class Panels : public StatusPanels
{
public:
    void setPanelText(int, const QString&) override {}
    QString panelText(int) const override { return {}; }
};

class OneAnswer : public FileDialog
{
public:
    explicit OneAnswer(QString path) : m_path(std::move(path)) {}
    bool execute() override { return true; }
    QString fileName() const override { return m_path; }
    void setFileName(const QString& name) override { m_path = name; }
    void setFilter(const QString&) override {}
    QString filter() const override { return {}; }

private:
    QString m_path;
};

// Between 70 and 90 the content is on its way into the record's transaction.
class Progress : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int Min READ zero WRITE ignore)
    Q_PROPERTY(int Max READ zero WRITE ignore)
    Q_PROPERTY(int Position READ zero WRITE setPosition)

public:
    int zero() const { return 0; }
    void ignore(int) {}
    void setPosition(int value)
    {
        if (value <= 70 || value >= 90)
            return;
        std::printf("streaming\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: transfer_child <folder> <table> <value> <file> <0|1>\n");
        return 2;
    }
    korvalen::SetExeFolderForTesting(args[1]);
    try {
        korvalen::data::Connection connection;
        connection.setConnectionString(QStringLiteral("FILE NAME=") + korvalen::ExeFolder() +
                                       QStringLiteral("Settings.udl"));
        korvalen::data::TableDataset table(connection);
        table.setTableName(args[2]);
        Panels panels;
        OneAnswer dialog(args[4]);
        Progress progress;
        korvalen::ExportFile(args[3], QStringLiteral("Interval"), QStringLiteral("FileName"),
                             QStringLiteral("Content"), table, panels, dialog, &progress,
                             args[5] == QLatin1String("1"));
    } catch (const korvalen::Error& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

#include "transfer_child.moc"
