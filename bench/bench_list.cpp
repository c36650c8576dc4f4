// Loading the filter-value list: what the message pump after every record costs
// next to reading the records and filling the combo box.
// Usage: bench_list [records]   (SQLite in a temporary folder, offscreen window)
#include "app/Project1.h"
#include "app/U_Dm.h"
#include "app/Unit1.h"
#include "common/Paths.h"

#include <cstdio>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir dir;
    korvalen::SetExeFolderForTesting(dir.path());
    {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(dir.filePath(QStringLiteral("bench.sqlite")));
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("CREATE TABLE Maps (Id INTEGER PRIMARY KEY, Interval varchar(100), "
                              "FileName varchar(255), Content BLOB)"));
        db.transaction();
        q.prepare(QStringLiteral("INSERT INTO Maps (Interval) VALUES (?)"));
        for (int i = 0; i < records; ++i) {
            q.addBindValue(QStringLiteral("Интервал %1-%2").arg(i).arg(i + 50));
            q.exec();
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));

    QFile udl(dir.filePath(QStringLiteral("Settings.udl")));
    udl.open(QIODevice::WriteOnly);
    udl.write("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
              "Provider=SQLite;Data Source=bench.sqlite\r\n");
    udl.close();
    QFile ini(dir.filePath(QStringLiteral("Settings.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(
        "[Table]\nTable=Maps\nFields=Content\nFiltr=Interval\nDef=FileName\nFlagCompress=1\n");
    ini.close();

    // The window as the program starts it; the timer's own load is left out.
    Project1 project;
    TForm1& form = project.Form1();
    form.Timer1->stop();
    form.show();
    while (!form.activated())
        QCoreApplication::processEvents();
    TDM& dm = project.DM();
    QElapsedTimer t;
    form.Reloadcombobox(); // warm-up: opens the connection
    t.start();
    form.Reloadcombobox();
    const qint64 reload = t.elapsed();

    auto& table = dm.ADOTable1;
    t.restart();
    table.first();
    while (!table.eof()) {
        (void)table.fieldText(dm.settings.Filtr());
        table.next();
    }
    const qint64 read = t.elapsed();

    t.restart();
    for (int i = 0; i < records; ++i)
        QCoreApplication::processEvents();
    const qint64 pump = t.elapsed();

    std::printf("list records: %d\n", form.ComboBox1->count());
    std::printf("list reload with a pump per record: %lld ms\n", static_cast<long long>(reload));
    std::printf("list reading the records alone: %lld ms\n", static_cast<long long>(read));
    std::printf("list pumps alone: %lld ms\n", static_cast<long long>(pump));
    std::printf("list pump per record: %.2f us\n", 1000.0 * double(pump) / records);
    return 0;
}
