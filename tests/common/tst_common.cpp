#include "common/Aside.h"
#include "common/Cancel.h"
#include "common/Error.h"
#include "common/Guard.h"
#include "common/MessageBox.h"
#include "common/Paths.h"

#include <atomic>
#include <QtTest>
#include <thread>

using namespace korvalen;

class TestCommon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A blocking call runs on a thread of its own while this thread's timers fire: the call
    // ends only once a timer has let it. Its result and its exception come back here, and a
    // cancel requested meanwhile does not stop it.
    void runAsideKeepsEventsGoing()
    {
        std::atomic<bool> letGo{false};
        std::thread::id ranOn;
        QTimer::singleShot(30, [&] {
            RequestCancel();
            letGo = true;
        });
        const int result = RunAside([&] {
            ranOn = std::this_thread::get_id();
            for (int i = 0; i < 1000 && !letGo; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return letGo ? 42 : 0;
        });
        ClearCancelRequest();
        QCOMPARE(result, 42);
        QVERIFY(ranOn != std::this_thread::get_id());

        QVERIFY_THROWS_EXCEPTION(Error,
                                 RunAside([]() -> int { throw Error(QStringLiteral("x")); }));

        // Off the event thread there is nothing to keep going: the call runs right there.
        std::thread::id outer;
        std::thread::id inner;
        std::thread([&] {
            outer = std::this_thread::get_id();
            RunAside([&] { inner = std::this_thread::get_id(); });
        }).join();
        QVERIFY(inner == outer);
    }

    void bareName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("bare");
        QTest::newRow("windows path") << "C:\\data\\map.xlsx"
                                      << "map.xlsx";
        QTest::newRow("unix path") << "/home/u/map.xlsx"
                                   << "map.xlsx";
        QTest::newRow("mixed") << "..\\../x"
                               << "x";
        QTest::newRow("no folder") << "README"
                                   << "README";
        QTest::newRow("trailing separator") << "dir/"
                                            << "";
        QTest::newRow("cyrillic") << "/tmp/отчёт 1.txt"
                                  << "отчёт 1.txt";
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
        const auto previous =
            MessageBox::setPresenter([&](const MessageBox::Message& m) { shown << m; });
        MessageBox::show(QStringLiteral("Не выбрано фильтр-значение"), QStringLiteral("Ошибка"));
        MessageBox::setPresenter(previous);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Не выбрано фильтр-значение"));
        QCOMPARE(shown[0].caption, QStringLiteral("Ошибка"));
        QCOMPARE(shown[0].icon, MessageBox::Icon::None);
    }

    void exceptionText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Table not found"
                                << "Table not found.";
        QTest::newRow("cyrillic") << "Нет таблицы"
                                  << "Нет таблицы.";
        QTest::newRow("digit") << "code 5"
                               << "code 5.";
        QTest::newRow("colon") << "reason:"
                               << "reason:.";
        QTest::newRow("question") << "why?"
                                  << "why?.";
        QTest::newRow("full stop") << "done."
                                   << "done.";
        QTest::newRow("exclamation") << "stop!"
                                     << "stop!";
        QTest::newRow("bracket") << "(x)"
                                 << "(x)";
        QTest::newRow("quote") << "'t'"
                               << "'t'";
        QTest::newRow("blank") << "a "
                               << "a ";
        QTest::newRow("slash") << "a/"
                               << "a/.";
        QTest::newRow("emoji") << "x 😀"
                               << "x 😀.";
        QTest::newRow("empty") << ""
                               << "";
    }
    void exceptionText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ExceptionDisplayText(message), shown);
    }

    // Errors of every kind end the handler in one error box captioned with the title.
    void guardShowsErrors()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Korvalen"));
        QList<MessageBox::Message> shown;
        const auto previous =
            MessageBox::setPresenter([&](const MessageBox::Message& m) { shown << m; });
        guard([] { throw Error(QStringLiteral("Нет соединения")); });
        guard([] { throw std::runtime_error("plain"); });
        guard([] { throw 42; });
        guard([] {});
        MessageBox::setPresenter(previous);
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[0].text, QStringLiteral("Нет соединения."));
        QCOMPARE(shown[0].caption, QStringLiteral("Korvalen"));
        QCOMPARE(shown[0].icon, MessageBox::Icon::Error);
        QCOMPARE(shown[1].text, QStringLiteral("plain."));
        QCOMPARE(shown[2].icon, MessageBox::Icon::Error);
    }
};

QTEST_GUILESS_MAIN(TestCommon)
#include "tst_common.moc"
