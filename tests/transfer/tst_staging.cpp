#include "common/Error.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using korvalen::StagingPath;

// A stored or chosen file name becomes a staging path by its bare name only, always
// directly inside the staging folder; names that are no file name are refused.
class TestStaging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stagingPath_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // empty: refused
        const QString f = QStringLiteral("/exe/temp/");
        QTest::newRow("bare name") << f << "map.xlsx"
                                   << "/exe/temp/map.xlsx";
        QTest::newRow("windows path") << f << "C:\\data\\map.xlsx"
                                      << "/exe/temp/map.xlsx";
        QTest::newRow("windows dots") << f << "..\\..\\x"
                                      << "/exe/temp/x";
        QTest::newRow("unix dots") << f << "../../x"
                                   << "/exe/temp/x";
        QTest::newRow("mixed separators") << f << "a/b\\c.txt"
                                          << "/exe/temp/c.txt";
        QTest::newRow("network share") << f << "\\\\server\\share\\f"
                                       << "/exe/temp/f";
        QTest::newRow("three dots") << f << "..."
                                    << "/exe/temp/...";
        QTest::newRow("dots and blanks") << f << " .. "
                                         << "/exe/temp/ .. ";
        QTest::newRow("cyrillic") << f << "папка\\Карта.xlsx"
                                  << "/exe/temp/Карта.xlsx";
        QTest::newRow("folder without slash") << "/exe/temp"
                                              << "x"
                                              << "/exe/temp/x";
        for (const char* refused : {"", ".", "..", "dir/", "dir\\", "x/..", "x\\.", "..\\"})
            QTest::addRow("refused «%s»", refused) << f << QString::fromLatin1(refused) << "";
        QTest::newRow("refused NUL")
            << f << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << "";
    }
    void stagingPath()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QString result;
        QString error;
        try {
            result = StagingPath(folder, name);
        } catch (const korvalen::Error& e) {
            error = e.message();
        }
        QCOMPARE(result, expected);
        if (expected.isEmpty()) {
            QVERIFY2(error.startsWith(QStringLiteral("Имя файла «")), qPrintable(error));
            return;
        }
        QVERIFY(error.isEmpty());
        const QString inside = QDir::cleanPath(folder) + QLatin1Char('/');
        QVERIFY(result.startsWith(inside));
        const QString bare = result.mid(inside.size());
        QVERIFY(!bare.contains(QLatin1Char('/')) && !bare.contains(QLatin1Char('\\')));
        QVERIFY(bare != QLatin1String(".") && bare != QLatin1String(".."));
    }
};

QTEST_GUILESS_MAIN(TestStaging)
#include "tst_staging.moc"
