// Hostile input through the real windows: settings naming tables and columns that look
// like SQL, filter values of every awkward kind, a Settings.ini that is no settings file,
// and a wrong password, which no message box may show.

#include "app/Controls.h"
#include "app/Project1.h"
#include "app/Unit1.h"
#include "AppFixture.h"
#include "settings/IniFile.h"
#include "settings/U_Settings.h"

#include <QApplication>
#include <QComboBox>
#include <QRadioButton>
#include <QtTest>

namespace {

QString quoted(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Korvalen")); }

    // Settings.ini names a table and columns that would drop another table if they ever
    // became SQL. The window lists the values as stored, the content filter works on the
    // file-name column, and the other table is still there.
    void hostileNamesAndValues_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("names"); // table, filter, file-name, BLOB column
        for (const char* backend : {"sqlite", "postgresql"}) {
            const QString b = QString::fromLatin1(backend);
            QTest::addRow("%s: statements", backend)
                << b
                << QStringList{"x\"; DROP TABLE %1; --", "f'); DROP TABLE %1; --",
                               "n\" = NULL; DROP TABLE %1; --", "b]; DROP TABLE %1; --"};
            QTest::addRow("%s: quotes, placeholders, Cyrillic", backend)
                << b
                << QStringList{"Карты \"O'Brien\" [?]", "Интервал $1 :v", "Имя 'файла'", "a]b"};
        }
    }
    void hostileNamesAndValues()
    {
        QFETCH(QString, backend);
        QFETCH(QStringList, names);
        if (backend == QLatin1String("postgresql") && !TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        TestFolder folder;
        TestDatabase db(backend, folder.path());
        ResetSettings();
        MessageRecorder recorder;
        folder.writeUdl(db.initString());

        const QString sentinel = db.table(QStringLiteral("sentinel"));
        db.exec(QStringLiteral("CREATE TABLE %1 (id integer)").arg(quoted(sentinel)));
        db.exec(QStringLiteral("INSERT INTO %1 VALUES (1)").arg(quoted(sentinel)));
        for (QString& n : names)
            n.replace(QStringLiteral("%1"), sentinel);
        const QString table = db.table(names[0]);
        const QString &filter = names[1], &fileName = names[2], &blob = names[3];
        db.exec(QStringLiteral("CREATE TABLE %1 (%2 %3, %4 varchar(100), %5 varchar(100), %6 %7)")
                    .arg(quoted(table), quoted(QStringLiteral("Id")), db.keyType(), quoted(filter),
                         quoted(fileName), quoted(blob), db.blobType()));
        const QStringList values{
            QStringLiteral("O'Brien"),     QStringLiteral("a\"b\\c"),
            QStringLiteral("две\nстроки"), QStringLiteral("😀 𝔘𝔫𝔦"),
            QStringLiteral("' OR '1'='1"), QStringLiteral("x'); DROP TABLE t; --")};
        for (int i = 0; i < values.size(); ++i)
            db.exec(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (?, ?)")
                        .arg(quoted(table), quoted(filter), quoted(fileName)),
                    {values[i], i % 2 == 0 ? QVariant(QStringLiteral("file.bin"))
                                           : QVariant(QMetaType::fromType<QString>())});

        korvalen::IniFile ini(folder.file(QStringLiteral("Settings.ini")));
        ini.writeString(QStringLiteral("Table"), QStringLiteral("Table"), table);
        ini.writeString(QStringLiteral("Table"), QStringLiteral("Fields"), blob);
        ini.writeString(QStringLiteral("Table"), QStringLiteral("Filtr"), filter);
        ini.writeString(QStringLiteral("Table"), QStringLiteral("Def"), fileName);
        ini.writeBool(QStringLiteral("Table"), QStringLiteral("FlagCompress"), true);

        Project1 project;
        TForm1& form = project.Form1();
        form.show();
        const auto loaded = [&] {
            return form.StatusBar1->panelText(0) == QStringLiteral("Загрузка данных завершена...");
        };
        const auto items = [&] {
            QStringList texts;
            for (int i = 0; i < form.ComboBox1->count(); ++i)
                texts << form.ComboBox1->itemText(i);
            return texts;
        };
        QTRY_VERIFY(loaded());
        QCOMPARE(recorder.texts(), QStringList());
        QCOMPARE(items(), values);
        QCOMPARE(form.StatusBar1->panelText(1),
                 QStringLiteral("Таблица:%1; Фильтр:%2").arg(table, filter));
        QVERIFY(!project.Settings().CheckListBox1->findItems(table, Qt::MatchExactly).isEmpty());

        const auto options = form.RadioGroup1->findChildren<QRadioButton*>();
        options.at(1)->click();
        QTRY_VERIFY(loaded());
        QCOMPARE(items(), QStringList({values[0], values[2], values[4]}));
        options.at(2)->click();
        QTRY_VERIFY(loaded());
        QCOMPARE(items(), QStringList({values[1], values[3], values[5]}));
        QCOMPARE(recorder.texts(), QStringList());

        // The settings window lists the table's columns under their names.
        project.Settings().ADOTable1.setTableName(table);
        project.Settings().ShowFields();
        QCOMPARE(project.Settings().NameBox->findItems(blob, Qt::MatchExactly).size(), 1);
        QCOMPARE(project.Settings().fieltrbox->findItems(filter, Qt::MatchExactly).size(), 1);
        QCOMPARE(project.Settings().DefBox->findItems(fileName, Qt::MatchExactly).size(), 1);

        // Fails the test (a fatal fixture error) when the table is gone.
        db.exec(QStringLiteral("SELECT count(*) FROM %1").arg(quoted(sentinel)));
    }

    // A Settings.ini that is no settings file is named in an error; it is left as it
    // was, and the window stays usable.
    void settingsFileThatIsNotText()
    {
        TestFolder folder;
        TestDatabase db(QStringLiteral("sqlite"), folder.path());
        ResetSettings();
        MessageRecorder recorder;
        folder.writeUdl(db.initString());
        const QByteArray binary("\x89PNG\r\n\x1A\n\0\0\0\rIHDR[Table]\nTable=x\n", 31);
        folder.writeIni(binary);
        Project1 project;
        project.Form1().show();
        QTRY_VERIFY(recorder.errors() >= 1);
        const QString text = recorder.messages.first().text;
        QVERIFY2(text.contains(folder.file(QStringLiteral("Settings.ini"))) &&
                     text.contains(QStringLiteral("нулевые байты")),
                 qPrintable(text));
        QTest::qWait(1200); // past the timer's tick
        QCOMPARE(folder.readIni(), binary);
        QVERIFY(!project.Settings().isVisible());
        QVERIFY(project.Form1().close());
    }

    // A password the server refuses, given as the user name too: the error names the
    // server and says why, and the server's text, which names the user, reaches the box
    // with the password masked. (The server logs the user it refused: this password is
    // not one of tests/test-passwords.txt, which the server's log must never hold.)
    void wrongPasswordNeverShown()
    {
        if (!TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        TestFolder folder;
        ResetSettings();
        MessageRecorder recorder;
        const QString password = QStringLiteral("Ech0;'user\"pw");
        const QString quoted = QStringLiteral("\"Ech0;'user\"\"pw\"");
        folder.writeUdl(
            QStringLiteral("Provider=PostgreSQL;Data Source=%1:%2;Initial Catalog=%3;User "
                           "ID=%4;Password=%5")
                .arg(qEnvironmentVariable("KORVALEN_TEST_PG_HOST"),
                     qEnvironmentVariable("KORVALEN_TEST_PG_PORT"),
                     qEnvironmentVariable("KORVALEN_TEST_PG_DB"), quoted, quoted));
        folder.writeIni("[Table]\nTable=t\nFields=c\nFiltr=f\nDef=d\nFlagCompress=1\n");
        Project1 project;
        project.Form1().show();
        QTRY_VERIFY(recorder.errors() >= 1);
        QTest::qWait(1200);
        for (const auto& m : std::as_const(recorder.messages)) {
            QVERIFY2(!m.text.contains(password) && !m.text.contains(QStringLiteral("Ech0")),
                     qPrintable(m.text));
        }
        QVERIFY2(recorder.messages.first().text.contains(
                     QStringLiteral("password authentication failed for user \"***\"")),
                 qPrintable(recorder.messages.first().text));
        QVERIFY(project.Form1().close());
    }
};

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
