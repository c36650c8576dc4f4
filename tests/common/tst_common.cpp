#include "common/MessageBox.h"
#include "common/Paths.h"

#include <QtTest>

using namespace korvalen;

class TestCommon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bareName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("bare");
        QTest::newRow("windows path") << "C:\\data\\map.xlsx" << "map.xlsx";
        QTest::newRow("unix path") << "/home/u/map.xlsx" << "map.xlsx";
        QTest::newRow("mixed") << "..\\../x" << "x";
        QTest::newRow("no folder") << "README" << "README";
        QTest::newRow("trailing separator") << "dir/" << "";
        QTest::newRow("cyrillic") << "/tmp/отчёт 1.txt" << "отчёт 1.txt";
    }
    void bareName()
    {
        QFETCH(QString, path);
        QFETCH(QString, bare);
        QCOMPARE(ExtractBareName(path), bare);
    }

    void exeFolderOverride()
    {
        SetExeFolderForTesting(QStringLiteral("/tmp/k"));
        QCOMPARE(ExeFolder(), QStringLiteral("/tmp/k/"));
        SetExeFolderForTesting({});
        QCOMPARE(ExeFolder(), QCoreApplication::applicationDirPath() + QLatin1Char('/'));
    }

    void messageBoxPresenter()
    {
        QList<MessageBox::Message> shown;
        const auto previous = MessageBox::setPresenter([&](const MessageBox::Message& m) { shown << m; });
        MessageBox::show(QStringLiteral("Не выбрано фильтр-значение"), QStringLiteral("Ошибка"));
        MessageBox::setPresenter(previous);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Не выбрано фильтр-значение"));
        QCOMPARE(shown[0].caption, QStringLiteral("Ошибка"));
        QCOMPARE(shown[0].icon, MessageBox::Icon::None);
    }
};

QTEST_GUILESS_MAIN(TestCommon)
#include "tst_common.moc"
