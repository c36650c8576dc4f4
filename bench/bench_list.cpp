// The main window's filter-value list over many records: reloading it, switching the content
// filter, completing typed text and opening the drop-down; the longest time the window's event
// loop did not run during the first three; the peak memory.
//
//   bench_list [records...]
//       for each count (default 100000 and 1000000) makes a SQLite table of that many records
//       (every other one with a file name) and runs the window over it in a child process.
//       Prints, for N records:
//         "list N records reload ms"         Reloadcombobox with all records listed
//         "list N records stall ms"          the longest time in which a 10 ms timer on the
//                                            window's thread did not fire during the reload
//         "list N records reading alone ms"  the same records read without the list
//         "list N records content filter ms" the slowest of the three switches of the content
//                                            filter (with a file, without, all again)
//         "list N records content filter stall ms"
//         "list N records typing ms"         one typed letter completed to the last record's
//                                            value (the whole list searched), its tool tip read
//         "list N records typing stall ms"
//         "list N records typing no match ms" one more letter that makes the text begin no
//                                            entry (the same search, no record read)
//         "list N records drop-down ms"      opening the drop-down list the first time
//         "list N records seconds"           the child's whole run (start and all of the above)
//         "list N records peak memory MiB"   the child's peak resident set (as the other
//                                            benchmarks measure it): Qt, the window, the
//                                            connection with SQLite's page cache and the list,
//                                            loaded five times, each load after the last one's
//                                            entries were freed
//   bench_list window <folder> <records>
//       the child: the window on <folder>/Settings.udl and Settings.ini

#include "app/Controls.h"
#include "app/Project1.h"
#include "app/U_Dm.h"
#include "app/Unit1.h"
#include "BenchSupport.h"
#include "common/Paths.h"
#include "data/Backend.h"

#include <algorithm>
#include <cstdio>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

namespace {

QString Value(int i)
{
    return QStringLiteral("Интервал %1-%2").arg(i).arg(i + 50);
}

bool MakeFolder(const QString& folder, int records)
{
    {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(folder + QStringLiteral("/bench.sqlite"));
        if (!db.open())
            return false;
        QSqlQuery q(db);
        q.exec(QStringLiteral("CREATE TABLE Maps (Id INTEGER PRIMARY KEY, Interval varchar(100), "
                              "FileName varchar(255), Content BLOB)"));
        db.transaction();
        q.prepare(QStringLiteral("INSERT INTO Maps (Interval, FileName) VALUES (?, ?)"));
        for (int i = 0; i < records; ++i) {
            q.addBindValue(Value(i));
            q.addBindValue(i % 2 ? QVariant(QStringLiteral("f.txt")) : QVariant());
            if (!q.exec())
                return false;
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));

    QFile udl(folder + QStringLiteral("/Settings.udl"));
    QFile ini(folder + QStringLiteral("/Settings.ini"));
    if (!udl.open(QIODevice::WriteOnly) || !ini.open(QIODevice::WriteOnly))
        return false;
    udl.write("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
              "Provider=SQLite;Data Source=bench.sqlite\r\n");
    ini.write(
        "[Table]\nTable=Maps\nFields=Content\nFiltr=Interval\nDef=FileName\nFlagCompress=1\n");
    return true;
}

// The longest time between two ticks of a 10 ms timer on the window's thread since start().
class StallMeter
{
public:
    StallMeter()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(10);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_longest = 0;
        m_tick.start();
    }
    qint64 stop()
    {
        tick();
        m_tick.stop();
        return m_longest;
    }

private:
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

int Window(const QString& folder, int records)
{
    korvalen::SetExeFolderForTesting(folder);
    const QByteArray label = QStringLiteral("list %1 records").arg(records).toUtf8();
    const auto print = [&label](const char* what, qint64 value) {
        std::printf("%s %s: %lld\n", label.constData(), what, static_cast<long long>(value));
    };

    // The window as the program starts it; the timer's own load is left out.
    Project1 project;
    TForm1& form = project.Form1();
    form.Timer1->stop();
    form.show();
    while (!form.activated())
        QCoreApplication::processEvents();
    form.Reloadcombobox(); // warm-up: opens the connection
    StallMeter stall;
    QElapsedTimer t;

    stall.start();
    t.start();
    form.Reloadcombobox();
    print("reload ms", t.elapsed());
    print("stall ms", stall.stop());
    if (form.ComboBox1->count() != records) {
        std::fprintf(stderr, "%d entries listed, not %d\n", form.ComboBox1->count(), records);
        return 1;
    }
    // The same records read through the working table as the reload reads them, no list.
    korvalen::data::TableDataset& table = project.DM().ADOTable1;
    const QString column = project.DM().settings.Filtr();
    t.start();
    for (table.first(); !table.eof(); table.next())
        (void)korvalen::data::valueText(table.fieldValue(column));
    print("reading alone ms", t.elapsed());

    qint64 filter = 0;
    qint64 filterStall = 0;
    for (const int option : {1, 2, 0}) {
        stall.start();
        t.start();
        form.RadioGroup1->setItemIndex(option);
        form.RadioGroup1Click();
        filter = std::max(filter, t.elapsed());
        filterStall = std::max(filterStall, stall.stop());
    }
    print("content filter ms", filter);
    print("content filter stall ms", filterStall);

    // The last letter of the last record's number: the completion searches every entry.
    const QString last = Value(records - 1);
    const QString typed = last.left(last.indexOf(QLatin1Char('-')));
    QLineEdit* edit = form.ComboBox1->lineEdit();
    edit->setFocus();
    edit->setText(typed.chopped(1));
    QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, typed.right(1));
    stall.start();
    t.start();
    QApplication::sendEvent(edit, &key);
    print("typing ms", t.elapsed());
    print("typing stall ms", stall.stop());
    if (form.FilterValue != last) {
        std::fprintf(stderr, "typing picked \"%s\"\n", qPrintable(form.FilterValue));
        return 1;
    }
    // A letter that makes the text begin no entry: the same search, no record to read.
    QKeyEvent miss(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("x"));
    t.start();
    QApplication::sendEvent(edit, &miss);
    print("typing no match ms", t.elapsed());
    if (!form.FilterValue.isEmpty()) {
        std::fprintf(stderr, "\"%s\" picked\n", qPrintable(edit->text()));
        return 1;
    }

    t.start();
    form.ComboBox1->showPopup();
    print("drop-down ms", t.elapsed());
    form.ComboBox1->hidePopup();
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && QByteArray(argv[1]) == "window") {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Korvalen"));
        return Window(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    }
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (int i = 1; i < argc; ++i)
        counts << std::atoi(argv[i]);
    if (counts.isEmpty())
        counts = {100000, 1000000};
    for (const int records : counts) {
        QTemporaryDir dir;
        if (records < 1 || !dir.isValid() || !MakeFolder(dir.path(), records)) {
            std::fprintf(stderr, "cannot make a table of %d records\n", records);
            return 1;
        }
        if (korvalen::bench::MeasureChild(
                argv[0], QStringLiteral("list %1 records").arg(records),
                {QStringLiteral("window"), dir.path(), QString::number(records)}) != 0)
            return 1;
    }
    return 0;
}
