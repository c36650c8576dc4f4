/*
 * Runs the settings window against real test databases and checks that its lists, the settings in
 * memory and the ini file agree after each user action. Window builds the surroundings: a folder,
 * a database, a recorder for message boxes, and the program itself with its connection string
 * pointing at the test database. A typical test calls AllTables to fill the table list, toggles
 * entries as a user would, and then applies or closes. Toggling a table refills the three column
 * lists, so a test marks columns after it. Database tests that depend on the backend repeat for
 * each one by data rows.
 */
#include "app/Controls.h"
#include "app/Project1.h"
#include "app/U_Dm.h"
#include "app/Unit1.h"
#include "AppFixture.h"
#include "common/Paths.h"
#include "settings/U_Settings.h"

#include <memory>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

namespace {

// The settings window of a program whose main window is not started: the
// connection is set up as the activation would.
struct Window
{
    // The main form's timer is stopped so that it cannot fire in the middle of a test. The
    // connection file is written before the connection string names it.
    explicit Window(const QString& backend = QStringLiteral("sqlite")) : db(backend, folder.path())
    {
        ResetSettings();
        folder.writeUdl(db.initString());
        project.Form1().Timer1->stop();
        project.DM().ADOConnection1.setConnectionString(
            QStringLiteral("FILE NAME=") + folder.file(QStringLiteral("Settings.udl")));
    }
    TSettings& settings() { return project.Settings(); }
    korvalen::Settings& values() { return project.DM().settings; }
    // Table, Fields, Filtr and Def, in that order.
    QStringList names()
    {
        const korvalen::Settings& v = values();
        return {v.Table, v.Fields(), v.Filtr(), v.Def()};
    }
    // A plain text search that ignores sections and letter case and takes the first line starting
    // with the key. It splits at LF, so in a CRLF file the value keeps its carriage return and the
    // caller has to trim it. A missing key gives "<missing>", which differs from an empty value.
    QString iniValue(const QByteArray& key) const
    {
        for (const QByteArray& line : folder.readIni().split('\n')) {
            if (line.startsWith(key + '='))
                return QString::fromUtf8(line.mid(key.size() + 1));
        }
        return QStringLiteral("<missing>");
    }

    // The order matters: db is built from the folder's path, and members are destroyed in reverse,
    // so the program goes before the recorder, the database and the folder it uses.
    TestFolder folder;
    TestDatabase db;
    MessageRecorder recorder;
    Project1 project;
};

// Keeps the row order, so comparing with a fixed list also checks the order of the entries.
QStringList entries(const CheckListBox* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts << list->entryText(row);
    return texts;
}

QStringList checkedEntries(const CheckListBox* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) {
        if (list->checked(row))
            texts << list->entryText(row);
    }
    return texts;
}

// Toggles the entry's mark as a user's click does.
void toggle(CheckListBox* list, const QString& text)
{
    // Finds the entry by its exact text and changes the first match. Setting the state on the item
    // makes the list report a change, which the window handles like a click. A missing entry fails
    // the test but returns only from this helper.
    const auto found = list->findItems(text, Qt::MatchExactly);
    QVERIFY2(!found.isEmpty(), qPrintable(text));
    QListWidgetItem* item = found.first();
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

const QString Refusal = QStringLiteral("Произведены не все необходимые нестройки");

} // namespace

class TestSettingsWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Korvalen")); }

    // The choices of a user from an empty file to an applied set, on a table with
    // columns of every class.
    void choosingAndApplying_data() { KORVALEN_BACKEND_ROWS(); }
    void choosingAndApplying()
    {
        KORVALEN_FETCH_BACKEND();
        Window w(backend);
        const QString table = w.db.table(QStringLiteral("Mixed"));
        // A type the window should offer for the filter but not for the file name. It differs by
        // backend because PostgreSQL has no datetime type.
        const QString wide =
            w.db.isPostgres() ? QStringLiteral("char(10)") : QStringLiteral("datetime");
        w.db.exec(
            QStringLiteral("CREATE TABLE \"%1\" (\"Id\" %2, \"Code\" varchar(20), \"Data\" %3, "
                           "\"Title\" %4, \"Amount\" integer, \"Name\" varchar(255))")
                .arg(table, w.db.keyType(), w.db.blobType(), wide));
        // Two rows, one without a name. The main form's combo box is later expected to hold one
        // entry for each.
        w.db.exec(QStringLiteral(
                      "INSERT INTO \"%1\" (\"Code\", \"Name\") VALUES ('c1', 'n1'), ('c2', NULL)")
                      .arg(table));
        TSettings& s = w.settings();
        s.AllTables();
        // Only membership is checked, as the database may hold other tables.
        QVERIFY(entries(s.CheckListBox1).contains(table));
        QVERIFY(checkedEntries(s.CheckListBox1).isEmpty());
        s.show();

        // One toggle does three things: it stores the table name in memory, writes it to the file
        // and fills the column lists from the table.
        toggle(s.CheckListBox1, table);
        QCOMPARE(w.values().Table, table);
        QCOMPARE(w.iniValue("Table"), table);
        // The three lists divide the columns by type. The filter list takes those other than the
        // blob, NameBox takes the blob, and DefBox takes the varchar columns, leaving out the key,
        // the integer and the wide type.
        QCOMPARE(entries(s.fieltrbox), QStringList({"Id", "Code", "Title", "Amount", "Name"}));
        QCOMPARE(entries(s.NameBox), QStringList({"Data"}));
        QCOMPARE(entries(s.DefBox), QStringList({"Code", "Name"}));

        // Single choice, written at each click.
        toggle(s.fieltrbox, QStringLiteral("Code"));
        QCOMPARE(w.iniValue("Filtr"), QStringLiteral("Code"));
        toggle(s.fieltrbox, QStringLiteral("Title"));
        // Marking Title has to clear the mark on Code, since a list holds one choice.
        QCOMPARE(checkedEntries(s.fieltrbox), QStringList{QStringLiteral("Title")});
        QCOMPARE(w.values().Filtr(), QStringLiteral("Title"));
        QCOMPARE(w.iniValue("Filtr"), QStringLiteral("Title"));

        // Unchecking still takes the entry, and leaves the list unmarked.
        toggle(s.fieltrbox, QStringLiteral("Title"));
        // The stored name and the mark can differ from here on. Apply goes by the marks, which is
        // why it is refused below although names are stored.
        QCOMPARE(w.values().Filtr(), QStringLiteral("Title"));
        QVERIFY(checkedEntries(s.fieltrbox).isEmpty());

        // A double toggle stores the entry twice and ends with the mark it had.
        toggle(s.NameBox, QStringLiteral("Data"));
        toggle(s.NameBox, QStringLiteral("Data"));
        QCOMPARE(w.values().Fields(), QStringLiteral("Data"));
        QCOMPARE(w.iniValue("Fields"), QStringLiteral("Data"));
        QVERIFY(checkedEntries(s.NameBox).isEmpty());

        // Apply refuses until each of the four lists has a mark.
        for (const auto& [list, entry] : {std::pair{s.NameBox, QStringLiteral("Data")},
                                          std::pair{s.fieltrbox, QStringLiteral("Code")},
                                          std::pair{s.DefBox, QStringLiteral("Name")}}) {
            QTest::mouseClick(s.SpeedButton1, Qt::LeftButton);
            QCOMPARE(w.recorder.texts().last(), Refusal);
            QCOMPARE(w.recorder.messages.last().caption, QStringLiteral("Ошибка"));
            QVERIFY(s.isVisible());
            toggle(list, entry);
        }
        QCOMPARE(w.recorder.messages.size(), 3);
        QTest::mouseClick(s.SpeedButton1, Qt::LeftButton);
        QVERIFY(!s.isVisible());
        // Still 3, so the successful Apply showed no message.
        QCOMPARE(w.recorder.messages.size(), 3);
        // Applying opens the chosen table and refreshes the main form: the combo box gets the two
        // rows, and the second status panel names the table and the filter column.
        QCOMPARE(w.project.DM().ADOTable1.tableName(), table);
        QCOMPARE(w.project.Form1().ComboBox1->count(), 2);
        QCOMPARE(w.project.Form1().StatusBar1->panelText(1),
                 QStringLiteral("Таблица:%1; Фильтр:Code").arg(table));

        // Choosing a table again refills the column lists unmarked; the names stay stored.
        s.show();
        // The table was marked, so this toggle clears its mark, yet the column lists are filled
        // again all the same.
        toggle(s.CheckListBox1, table);
        QCOMPARE(checkedEntries(s.CheckListBox1), QStringList());
        QCOMPARE(entries(s.DefBox), QStringList({"Code", "Name"}));
        QVERIFY(checkedEntries(s.DefBox).isEmpty());
        QCOMPARE(w.iniValue("Def"), QStringLiteral("Name"));
        // Stored names are not enough: with no marks left, Apply refuses again.
        QTest::mouseClick(s.SpeedButton1, Qt::LeftButton);
        QCOMPARE(w.recorder.texts().last(), Refusal);
    }

    void findItem()
    {
        Window w;
        CheckListBox* list = w.settings().fieltrbox;
        // The duplicate "a" and the capital "A" show that FindItem marks each exact match and
        // respects letter case.
        for (const char* text : {"a", "A", "b", "a"})
            list->addEntry(QString::fromLatin1(text));
        TSettings::FindItem(QStringLiteral("zz"), list);
        QCOMPARE(TSettings::CheckedCount(list), 0);
        TSettings::FindItem(QStringLiteral("a"), list);
        QCOMPARE(TSettings::CheckedCount(list), 2);
        QVERIFY(list->checked(0) && !list->checked(1) && list->checked(3));
        // The current row moves to the last match, row 3, and not to the first.
        QCOMPARE(list->currentRow(), 3);
        QVERIFY(w.recorder.messages.isEmpty()); // marking from code is no click
    }

    void loadSettings_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("flag");
        QTest::newRow("complete")
            << QByteArray("[Table]\nTable=t\nFields=c\nFiltr=f\nDef=d\nFlagCompress=0\n") << true
            << QStringList({"t", "c", "f", "d"}) << false;
        // A missing name makes the result false but does not stop the loading: the other three
        // names and the flag are still taken.
        QTest::newRow("no Fields")
            << QByteArray("[Table]\nTable=t\nFiltr=f\nDef=d\nFlagCompress=1\n") << false
            << QStringList({"t", "", "f", "d"}) << true;
        // The names are stored as Windows-1251 bytes and must come out as readable Cyrillic. The
        // flag 0x0 is a hexadecimal zero and so means off.
        QTest::newRow("windows-1251")
            << QByteArray("[Table]\r\nTable=\xCA\xE0\xF0\xF2\xFB\r\nFields=\xD4\xE0\xE9\xEB\r\n"
                          "Filtr=\xC8\xED\xF2\xE5\xF0\xE2\xE0\xEB\r\nDef=\xC8\xEC\xFF\r\n"
                          "FlagCompress=0x0\r\n")
            << true << QStringList({"Карты", "Файл", "Интервал", "Имя"}) << false;
        // Text that is no number gives the flag's default, which is on.
        QTest::newRow("flag not a number") << QByteArray("[Table]\nFlagCompress=yes\n") << false
                                           << QStringList({"", "", "", ""}) << true;
    }
    void loadSettings()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, complete);
        QFETCH(QStringList, names);
        QFETCH(bool, flag);
        Window w;
        w.folder.writeIni(file);
        // The file is written after Window is built, so the names come from this call and start
        // out empty.
        QCOMPARE(w.settings().LoadSettings(), complete);
        QCOMPARE(w.names(), names);
        QCOMPARE(w.values().FlagCompress, flag);
        QCOMPARE(w.settings().CheckBox1->isChecked(), flag);
    }

    void loadSettingsWritesTheFlagOnlyWhenTheBoxChanges()
    {
        Window w;
        QCheckBox* box = w.settings().CheckBox1;
        // The box starts unchecked, and the test relies on it: with no flag in the file the
        // default is on, so loading has to change the box, and that change writes FlagCompress=1.
        QVERIFY(!box->isChecked());
        w.folder.writeIni("[Table]\nTable=t\n");
        QVERIFY(!w.settings().LoadSettings());
        QCOMPARE(w.folder.readIni(), QByteArray("[Table]\nTable=t\nFlagCompress=1\n"));
        QVERIFY(box->isChecked());
        QVERIFY(w.values().FlagCompress);

        // The box is checked by now and the default is on again, so nothing changes and the file
        // is left without a flag line.
        w.folder.writeIni("[Table]\nTable=t\n");
        QVERIFY(!w.settings().LoadSettings());
        QCOMPARE(w.folder.readIni(), QByteArray("[Table]\nTable=t\n"));
        // A name missing from the file keeps the value in memory.
        w.values().Table = QStringLiteral("kept");
        w.folder.writeIni("[Table]\nFields=x\n");
        w.settings().LoadSettings();
        QCOMPARE(w.values().Table, QStringLiteral("kept"));
    }

    void compressionCheckBox()
    {
        Window w;
        w.folder.writeIni("[Table]\nFlagCompress=1\n");
        w.settings().LoadSettings();
        TSettings& s = w.settings();
        s.show();
        // The check box is on the second page, which must be in front before a click can reach it.
        s.PageControl1->setCurrentIndex(1);
        // Aims at the square at the left edge, because a click in the middle of a wide check box
        // can miss its clickable area.
        const QPoint indicator(6, s.CheckBox1->height() / 2);
        QTest::mouseClick(s.CheckBox1, Qt::LeftButton, {}, indicator);
        QCOMPARE(w.folder.readIni(), QByteArray("[Table]\nFlagCompress=0\n"));
        QVERIFY(!w.values().FlagCompress);

        // A refused write is reported and the flag stays as it was.
        const QString gone = w.folder.file(QStringLiteral("gone/"));
        // Points the program at a folder that does not exist, so writing Settings.ini there must
        // fail.
        korvalen::SetExeFolderForTesting(gone);
        QTest::mouseClick(s.CheckBox1, Qt::LeftButton, {}, indicator);
        // The click would have turned the flag on. It stays off because the write failed.
        QVERIFY(!w.values().FlagCompress);
        // The window adds a full stop to the text of the error, and shows it once.
        QCOMPARE(w.recorder.texts(),
                 QStringList{QStringLiteral("Unable to write to %1Settings.ini.").arg(gone)});
        QCOMPARE(w.recorder.messages[0].icon, korvalen::MessageBox::Icon::Error);
        korvalen::SetExeFolderForTesting(w.folder.path());
    }

    // The window closes without applying, by Escape or its close box: the five settings
    // are back as they were, in memory and in the file to the byte.
    void closingWithoutApplying_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("escape") << true;
        QTest::newRow("close box") << false;
    }
    void closingWithoutApplying()
    {
        QFETCH(bool, escape);
        Window w;
        const QString maps = w.db.table(QStringLiteral("Maps"));
        w.db.createIntervals(maps, {"a"});
        const QString wells = w.db.table(QStringLiteral("Wells"));
        w.db.exec(QStringLiteral("CREATE TABLE \"%1\" (\"K\" varchar(20), \"Data\" %2, "
                                 "\"N\" varchar(50))")
                      .arg(wells, w.db.blobType()));
        // The comment line and the CRLF line ends are there to show a careless rewrite: losing
        // either would break the byte comparison at the end. The flag starts at 0 so that the
        // click below has something to change.
        const QByteArray ini = "; kept as it is\r\n[Table]\r\nTable=" + maps.toUtf8() +
                               "\r\nFields=Content\r\nFiltr=Interval\r\nDef=FileName\r\n"
                               "FlagCompress=0\r\n";
        w.folder.writeIni(ini);
        TSettings& s = w.settings();
        s.AllTables();
        // AllTables has to come first, since MarkStoredChoices can mark only entries that are
        // already in the list.
        QVERIFY(s.LoadSettings());
        s.MarkStoredChoices();
        QStringList changed;
        // Registered before exec, which blocks until the window closes; the steps run while it is
        // open. Capturing local variables by reference works because exec returns before they go
        // out of scope.
        WhenShown(&s, [&] {
            toggle(s.CheckListBox1, wells);
            toggle(s.fieltrbox, QStringLiteral("K"));
            toggle(s.NameBox, QStringLiteral("Data"));
            toggle(s.DefBox, QStringLiteral("N"));
            s.PageControl1->setCurrentIndex(1);
            QTest::mouseClick(s.CheckBox1, Qt::LeftButton, {},
                              QPoint(6, s.CheckBox1->height() / 2));
            // Taken before closing, because closing puts the old values back. Without this record
            // the test could pass even if the toggles had done nothing. The ini value is trimmed
            // because of the CRLF line ends.
            changed = w.names() << (w.values().FlagCompress ? "1" : "0")
                                << w.iniValue("Table").trimmed();
            if (escape)
                QTest::keyClick(&s, Qt::Key_Escape);
            else
                s.close();
        });
        s.exec();
        QVERIFY(!s.isVisible());
        // The first four are the names in memory, then the flag, then the table name from the
        // file, so both places are shown to have changed.
        QCOMPARE(changed, QStringList({wells, "Data", "K", "N", "1", wells}));
        QCOMPARE(w.names(), QStringList({maps, "Content", "Interval", "FileName"}));
        QVERIFY(!w.values().FlagCompress);
        QVERIFY(!s.CheckBox1->isChecked());
        QCOMPARE(w.folder.readIni(), ini);
        // An empty name shows that the table was never opened, so closing did not apply anything.
        QVERIFY(w.project.DM().ADOTable1.tableName().isEmpty());
        QVERIFY(w.recorder.messages.isEmpty());
    }

    // A file-name column that an upload would damage is refused when it is marked and
    // when the settings are applied: the table's key, a column of a unique constraint,
    // the filter column.
    void damagingFileNameColumn_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("def");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        const QString key = QStringLiteral("входит в первичный ключ или уникальное ограничение");
        // Builds the rows for both backends by hand, since each one is combined with five columns:
        // ten rows in all.
        for (const char* backend : {"sqlite", "postgresql"}) {
            // Fills in the backend and returns the row, so that the caller can append the other
            // two values.
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s, %s", backend, name) << QString::fromLatin1(backend);
            };
            row("key") << QStringLiteral("Code") << key;
            row("unique") << QStringLiteral("Serial") << key;
            // Part is unique only together with Side, yet it is refused like a column that is
            // unique by itself.
            row("part of a unique pair") << QStringLiteral("Part") << key;
            row("filter column") << QStringLiteral("Interval")
                                 << QStringLiteral("совпадает с полем фильтр");
            row("plain text column") << QStringLiteral("Title") << QString();
        }
    }
    void damagingFileNameColumn()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, def);
        QFETCH(QString, refusal);
        Window w(backend);
        const QString table = w.db.table(QStringLiteral("Keyed"));
        w.db.exec(QStringLiteral("CREATE TABLE \"%1\" (\"Code\" varchar(20) PRIMARY KEY, "
                                 "\"Interval\" varchar(50), \"Serial\" varchar(50) UNIQUE, "
                                 "\"Part\" varchar(20), \"Side\" varchar(20), \"Title\" "
                                 "varchar(100), \"Data\" %2, UNIQUE (\"Part\", \"Side\"))")
                      .arg(table, w.db.blobType()));
        TSettings& s = w.settings();
        s.AllTables();
        s.show();
        toggle(s.CheckListBox1, table);
        // The filter is chosen before the file-name column because the "filter column" row depends
        // on it: there, def is the same column.
        toggle(s.fieltrbox, QStringLiteral("Interval"));
        toggle(s.NameBox, QStringLiteral("Data"));
        toggle(s.DefBox, def);
        if (!refusal.isEmpty()) {
            // Exactly one message: the earlier toggles raised none, and taking the refused mark
            // off again raised none either.
            QCOMPARE(w.recorder.messages.size(), 1);
            QCOMPARE(w.recorder.messages[0].caption, QStringLiteral("Ошибка"));
            QVERIFY2(w.recorder.texts()[0].contains(refusal), qPrintable(w.recorder.texts()[0]));
            QVERIFY(w.recorder.texts()[0].contains(def));
            QVERIFY(checkedEntries(s.DefBox).isEmpty());
            QVERIFY(w.values().Def().isEmpty());
            QCOMPARE(w.iniValue("Def"), QStringLiteral("<missing>"));
            // The refused entry is unmarked, so Apply gives the general message about missing
            // choices and not the one about the column.
            QTest::mouseClick(s.SpeedButton1, Qt::LeftButton);
            QCOMPARE(w.recorder.texts().last(), Refusal);
            QVERIFY(s.isVisible());
            // The check at apply covers names stored before the window opened.
            w.values().Def() = def;
            // Sets the mark from code, which skips the check made on a click. All four lists are
            // marked now, so Apply gets past the count and reaches its own check of the column.
            TSettings::FindItem(def, s.DefBox);
            QTest::mouseClick(s.SpeedButton1, Qt::LeftButton);
            QVERIFY(w.recorder.texts().last().contains(refusal));
            QVERIFY(s.isVisible());
            s.close();
            return;
        }
        QCOMPARE(w.values().Def(), def);
        // The filter column cannot then become the file-name column either.
        toggle(s.fieltrbox, def);
        QCOMPARE(w.recorder.messages.size(), 1);
        QVERIFY(w.recorder.texts()[0].contains(QStringLiteral("совпадает с полем фильтр")));
        QCOMPARE(w.values().Filtr(), QStringLiteral("Interval"));
        // The refusal also brings back the earlier mark, so the list still agrees with the stored
        // name and the next Apply succeeds.
        QCOMPARE(checkedEntries(s.fieltrbox), QStringList{QStringLiteral("Interval")});
        QTest::mouseClick(s.SpeedButton1, Qt::LeftButton);
        QVERIFY(!s.isVisible());
        QCOMPARE(w.recorder.messages.size(), 1);
    }

    void tableWithoutBlobColumnSaysSoAtOnce()
    {
        Window w;
        const QString table = w.db.table(QStringLiteral("Plain"));
        w.db.exec(QStringLiteral("CREATE TABLE \"%1\" (\"Name\" varchar(20), \"Size\" integer)")
                      .arg(table));
        TSettings& s = w.settings();
        s.AllTables();
        s.show();
        toggle(s.CheckListBox1, table);
        // The message comes from choosing the table, before any column is marked or Apply is
        // clicked.
        QCOMPARE(w.recorder.messages.size(), 1);
        QCOMPARE(w.recorder.messages[0].caption, QStringLiteral("Ошибка"));
        QCOMPARE(w.recorder.texts()[0],
                 QStringLiteral("В таблице «%1» нет поля BLOB (bytea в PostgreSQL, varbinary(max) "
                                "или image в SQL Server): в ней нельзя хранить файлы. Выберите "
                                "другую таблицу")
                     .arg(table));
        s.close();
    }
};

// Unlike a test without a GUI, this one creates widgets and so needs a full QApplication.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
