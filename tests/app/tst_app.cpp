/*
 * Drives the program's main and settings windows through Qt Test as a user would, with key presses
 * and clicks, and compares the filter list, status panels, recorded messages and files with what
 * is expected. A window test first creates a table and a settings file and then starts the
 * program, because the start reads both. Loading is asynchronous at the start, so the tests wait
 * for it with QTRY checks. What has to happen inside the settings window is registered with
 * WhenShown before the action that opens it. State lives in objects local to a slot, so a slot
 * does not depend on an earlier one having run.
 */
#include "app/Controls.h"
#include "app/FileDialogs.h"
#include "app/FilterValueList.h"
#include "app/Project1.h"
#include "app/U_Dm.h"
#include "app/Unit1.h"
#include "AppFixture.h"
#include "common/Paths.h"
#include "settings/U_Settings.h"
#include "TestFiles.h"

#include <memory>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using korvalen::MessageBox;

namespace {

using Run = ProgramRun;

// Marks the entry as a user's click would.
void toggle(CheckListBox* list, const QString& text)
{
    const auto found = list->findItems(text, Qt::MatchExactly);
    // Guards first() below, which must not be called on an empty list. A failed check returns from
    // this helper alone: the calling slot runs on, with the test already marked as failed.
    QVERIFY2(!found.isEmpty(), qPrintable(text));
    // The new state is the opposite of the present one, so calling this for an entry that is
    // already marked clears it.
    found.first()->setCheckState(found.first()->checkState() == Qt::Checked ? Qt::Unchecked
                                                                            : Qt::Checked);
}

// Texts of all rows in list order, whether marked or not.
QStringList entries(const CheckListBox* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts << list->entryText(row);
    return texts;
}

// The checked entries, joined.
QString checked(const CheckListBox* list)
{
    // With one mark the result is that entry's bare text, with two it is "a,b", with none it is
    // empty. Comparing it with a single name therefore also shows that no second entry is marked.
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) {
        if (list->checked(row))
            texts << list->entryText(row);
    }
    return texts.join(QLatin1Char(','));
}

// A password the messages must never show.
const QString Secret = QStringLiteral("Secret-Pass-4711");

// Another session holding the whole table, with the program's sessions giving up a wait for a
// lock after a short time: PostgreSQL's stand-in for a record an upload holds on SQL Server
// (where the program waits 10 s and meets error 1222; the window's handling is the same).
class HeldTable
{
public:
    // Build this before the program starts: libpq reads PGOPTIONS when a connection is opened, so
    // a session that is already open would keep waiting without the limit. The 200 is in
    // milliseconds. The database is kept by reference and must outlive this object.
    HeldTable(TestDatabase& db, const QString& table) : m_db(db), m_table(table)
    {
        qputenv("PGOPTIONS", "-c lock_timeout=200"); // the program's connections, made later
        hold();
    }
    // Ends the transaction while the database object still exists, which holds because the tests
    // declare this after their Run. Clearing the variable keeps the short timeout away from
    // connections of later tests.
    ~HeldTable()
    {
        release();
        qunsetenv("PGOPTIONS");
    }
    void hold()
    {
        // The explicit transaction is what keeps the lock: PostgreSQL frees a table lock at the
        // end of the transaction that took it. Access exclusive mode conflicts even with a plain
        // SELECT, so other sessions wait on reading as well as on writing.
        m_db.exec(QStringLiteral("BEGIN"));
        m_db.exec(QStringLiteral("LOCK TABLE \"%1\" IN ACCESS EXCLUSIVE MODE").arg(m_table));
        m_held = true;
    }
    void release()
    {
        // Clears the flag and tests its old value in one step, so an explicit release() followed
        // by the destructor sends a single ROLLBACK, and hold() can be used again afterwards.
        if (std::exchange(m_held, false))
            m_db.exec(QStringLiteral("ROLLBACK"));
    }

private:
    TestDatabase& m_db;
    QString m_table;
    bool m_held = false;
};

// Picks the entry as the user does from the drop-down list.
void pick(TForm1& form, int index)
{
    // setCurrentIndex() alone does not emit activated(), which Qt keeps for choices made by the
    // user, so the signal is sent by hand. This also lets a test pick the same entry twice: the
    // index does not change the second time, but the signal still arrives.
    form.ComboBox1->setCurrentIndex(index);
    Q_EMIT form.ComboBox1->activated(index);
}

// Types text key by key; QTest::keyClicks handles ASCII only.
void type(QWidget* widget, const QString& text)
{
    // One press and release is sent per UTF-16 unit, and the widget has dealt with it before the
    // next is sent. Completion therefore runs between the letters, as it does with real typing.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot whose name has a twin ending
// in _data runs once per row that the twin adds.
class TestApp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Later tests expect this name as the caption of failure messages and as the window title
    // after the activation.
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Korvalen")); }

    void startWithCompleteSettings_data() { KORVALEN_BACKEND_ROWS(); }
    // Follows a normal start through its two stages: the activation sets the title and names the
    // table in panel 1, then the timer's tick fills the list.
    void startWithCompleteSettings()
    {
        KORVALEN_FETCH_BACKEND();
        Run run(backend);
        const QString table = run.db.table(QStringLiteral("Maps"));
        // Six records are stored and five are expected in the list, as the null one is left out.
        // The apostrophe would break a statement that pasted the value in unquoted.
        run.db.createIntervals(table, {"Интервал 1000-1050", "b", QVariant(), "b", "O'Brien", ""});
        run.folder.writeIni(run.completeIni(table));
        run.start();
        TForm1& form = run.form();
        // These two checks have to come before the first QTRY check, whose event processing lets
        // the activation replace the design-time title.
        QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
        QVERIFY(!run.controlsEnabled());

        // The activation names the table before the timer loads the list.
        QTRY_COMPARE(run.panel(1), QStringLiteral("Таблица:%1; Фильтр:Interval").arg(table));
        QCOMPARE(form.windowTitle(), QStringLiteral("Korvalen"));
        if (form.Timer1->isActive()) { // not yet ticked (a very slow machine may be later)
            QCOMPARE(form.ComboBox1->count(), 0);
            QCOMPARE(run.panel(0), QStringLiteral("Соединяюсь с рабочим объектом БД..."));
        }

        // The timer's interval is one second, well within the five seconds QTRY_VERIFY waits by
        // default.
        QTRY_VERIFY(run.loaded());
        // Order kept, duplicates and empty text listed, the null value skipped.
        QCOMPARE(run.items(), QStringList({"Интервал 1000-1050", "b", "b", "O'Brien", ""}));
        QCOMPARE(run.panel(2), QStringLiteral("Записей: 5"));
        QVERIFY(run.controlsEnabled());
        QCOMPARE(form.RadioGroup1->itemIndex(), 0);
        // Index -1 means that nothing is selected. It is not the same as the empty entry, which is
        // a real choice at row 4 in this list.
        QCOMPARE(form.ComboBox1->currentIndex(), -1);
        QVERIFY(form.FilterValue.isEmpty());
        QVERIFY(!run.settings().isVisible());
        QVERIFY(run.recorder.messages.isEmpty());
        QVERIFY(run.values().FlagCompress);
    }

    void firstStartWithoutSettingsIni_data() { KORVALEN_BACKEND_ROWS(); }
    void firstStartWithoutSettingsIni()
    {
        KORVALEN_FETCH_BACKEND();
        Run run(backend);
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"x1", "x2", "x3"}, {"a.txt", QVariant(), QVariant()});
        // The project is built here instead of by run.start(), so that the settings window can be
        // reached and its callback registered before the main form is shown.
        run.project = std::make_unique<Project1>();
        TSettings& settings = run.settings();

        QByteArray iniWhenShown;
        QStringList messagesWhenShown;
        // A value no error count can have: if the callback never ran, the comparison with 0
        // further down fails.
        int errorsAfterTimer = -1;
        QString tabWhenShown;
        // The callback only collects values, and they are compared after the window has closed. A
        // QCOMPARE in here would return from the lambda alone and leave the window open.
        WhenShown(&settings, [&] {
            iniWhenShown = run.folder.readIni();
            messagesWhenShown = run.recorder.texts();
            tabWhenShown = settings.PageControl1->tabText(settings.PageControl1->currentIndex());
            // 1300 ms is longer than the timer's interval of 1000 ms, so one tick falls into this
            // wait, at a moment when no table is chosen yet.
            QTest::qWait(1300); // the timer ticks while the window is up
            errorsAfterTimer = run.recorder.errors();
            // The table is marked before the fields because the three field lists are about that
            // table's columns. toggle() fails if an entry is not there yet.
            toggle(settings.CheckListBox1, table);
            toggle(settings.NameBox, QStringLiteral("Content"));
            toggle(settings.fieltrbox, QStringLiteral("Interval"));
            toggle(settings.DefBox, QStringLiteral("FileName"));
            QTest::mouseClick(settings.SpeedButton1, Qt::LeftButton);
        });
        run.form().show();
        QTRY_VERIFY(run.loaded());
        QVERIFY(!settings.isVisible());

        // The start had already created the file with its one default before the window came up,
        // and had not yet named a table in it.
        QCOMPARE(iniWhenShown, QByteArray("[Table]\nFlagCompress=1\n"));
        QCOMPARE(messagesWhenShown, QStringList{QStringLiteral("Проведите необходимые настройки")});
        QCOMPARE(run.recorder.messages[0].caption, QStringLiteral("Предупреждение"));
        QCOMPARE(run.recorder.messages[0].icon, MessageBox::Icon::None);
        QCOMPARE(tabWhenShown, QStringLiteral("Таблица"));
        QCOMPARE(errorsAfterTimer, 0);
        // The request to make the settings is the one message of the whole run: neither the tick,
        // the apply nor the load added another. It carries no icon and is not counted as an error.
        QCOMPARE(run.recorder.messages.size(), 1);

        // Apply loads every record, with "Все" checked as after a normal start.
        QCOMPARE(run.items(), QStringList({"x1", "x2", "x3"}));
        QCOMPARE(run.form().RadioGroup1->itemIndex(), 0);
        QVERIFY(run.controlsEnabled());
        QCOMPARE(run.panel(1), QStringLiteral("Таблица:%1; Фильтр:Interval").arg(table));
        // The bytes are compared, which pins the order of the keys as well: the four choices are
        // added behind the flag that was there before.
        QCOMPARE(run.folder.readIni(), "[Table]\nFlagCompress=1\nTable=" + table.toUtf8() +
                                           "\nFields=Content\nFiltr=Interval\nDef=FileName\n");
    }

    void contentFilter_data() { KORVALEN_BACKEND_ROWS(); }
    // The option index follows the radio group: 0 lists all records, 1 those with a file, 2 those
    // without. A record counts as having a file when its file-name column is not null.
    void contentFilter()
    {
        KORVALEN_FETCH_BACKEND();
        Run run(backend);
        const QString table = run.db.table(QStringLiteral("Maps"));
        // The second list holds the file names by position: "with" has a.txt, "null" has none,
        // "empty" has an empty text and "with2" has b.txt. Option 1 should thus give three records
        // and option 2 one.
        run.db.createIntervals(table, {"with", "null", "empty", "with2"},
                               {"a.txt", QVariant(), "", "b.txt"});
        // The second file-name column is the reverse of the first for the records that matter: it
        // is filled for "null" alone and stays null for the other three. The last step of this
        // test switches to it.
        run.db.exec(
            QStringLiteral("ALTER TABLE \"%1\" ADD COLUMN \"OtherName\" varchar(50)").arg(table));
        run.db.exec(
            QStringLiteral("UPDATE \"%1\" SET \"OtherName\" = 'n' WHERE \"Interval\" = 'null'")
                .arg(table));
        run.folder.writeIni(run.completeIni(table));
        run.start();
        QTRY_VERIFY(run.loaded());
        QCOMPARE(run.items(), QStringList({"with", "null", "empty", "with2"}));

        run.option(1)->click();
        QTRY_VERIFY(run.loaded());
        QCOMPARE(run.items(),
                 QStringList({"with", "empty", "with2"})); // empty text counts as a file
        // The count is that of the filtered list, not of the table, which holds four records.
        QCOMPARE(run.panel(2), QStringLiteral("Записей: 3"));

        run.option(2)->click();
        QTRY_VERIFY(run.loaded());
        QCOMPARE(run.items(), QStringList({"null"}));

        // Clicking the selected option does not reload.
        run.form().StatusBar1->setPanelText(0, QStringLiteral("idle"));
        // "idle" is a marker: a load writes its own text to panel 0 and would overwrite it. The
        // short wait gives work queued by the click a chance to run before the panel is read.
        run.option(2)->click();
        QTest::qWait(50);
        QCOMPARE(run.panel(0), QStringLiteral("idle"));

        // Another file-name column in the settings is what the next reload tests.
        run.values().Def() = QStringLiteral("OtherName");
        // Called directly, since clicking the option that is already selected does nothing. Option
        // 2 is still in force and now tests OtherName for null, so "null", which has 'n' there,
        // drops out and the other three appear.
        run.form().Reloadcombobox();
        QCOMPARE(run.items(), QStringList({"with", "empty", "with2"}));
        QVERIFY(run.recorder.messages.isEmpty());
    }

    // The list's entries as the combo box sees them: appended ones appear when published, in
    // one insertion, empty and equal texts keep their places, and the searches see only what
    // is shown.
    void filterValueList()
    {
        FilterValueList list;
        // Watches the model's signals and checks that they agree with its rows. A breach of the
        // model rules is reported as a failure of this test.
        QAbstractItemModelTester tester(&list);
        QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
        for (const char* text : {"", "Москва", "мост", "", "Москва"})
            list.append(QString::fromUtf8(text));
        // The five texts are stored but not yet published, so neither the row count nor a search
        // may reveal them.
        QCOMPARE(list.rowCount(), 0);
        QCOMPARE(list.find(u"мост"), -1);
        list.publish();
        // With nothing appended in between, a second publish must not announce an insertion, which
        // is why the spy still counts one.
        list.publish();
        QCOMPARE(inserted.size(), 1);
        list.append(u"Омск");
        list.append(QString::fromUtf8("\U00010400б")); // a capital outside the BMP
        // The pending "Омск" would match this prefix. After the publish the same letter in lower
        // case finds it at row 5.
        QCOMPARE(list.findPrefix(u"О"), -1);
        list.publish();
        QCOMPARE(inserted.size(), 2);

        QStringList shown;
        for (int row = 0; row < list.rowCount(); ++row) {
            const QModelIndex index = list.index(row);
            // An editable combo box takes the text for its edit line by the edit role, while the
            // drop-down list paints the display role, so the two have to agree.
            QCOMPARE(index.data(Qt::EditRole), index.data(Qt::DisplayRole));
            shown << index.data().toString();
        }
        QCOMPARE(shown, QStringList({"", "Москва", "мост", "", "Москва", "Омск",
                                     QString::fromUtf8("\U00010400б")}));
        // find() wants the exact text including its case and gives the first match: the empty text
        // is at rows 0 and 3 and yields 0, "Москва" is at 1 and 4 and yields 1, "москва" is not
        // found.
        QCOMPARE(list.find(u""), 0);
        QCOMPARE(list.find(u"Москва"), 1);
        QCOMPARE(list.find(u"москва"), -1);
        // findPrefix() ignores case and also gives the first match: "МОС" fits rows 1 and 2 and
        // yields 1, while "мост" fits row 2 alone. A prefix longer than an entry, such as
        // "Москваа", does not match it.
        QCOMPARE(list.findPrefix(u"МОС"), 1);
        QCOMPARE(list.findPrefix(u"мост"), 2);
        QCOMPARE(list.findPrefix(u"о"), 5);
        QCOMPARE(list.findPrefix(u"Москваа"), -1);
        // U+10428 is the small form of U+10400, so folding has to work on whole code points and
        // not on the two halves of a surrogate pair. U+10429 shares the first half but is another
        // letter and must not match.
        QCOMPARE(list.findPrefix(QString::fromUtf8("\U00010428Б")), 6);
        QCOMPARE(list.findPrefix(QString::fromUtf8("\U00010429")), -1);

        // clear() takes effect without a publish. The text appended afterwards lands at row 0,
        // which shows that nothing of the old content is left.
        list.clear();
        QCOMPARE(list.rowCount(), 0);
        list.append(u"a");
        list.publish();
        QCOMPARE(list.text(0).toString(), QStringLiteral("a"));
    }

    // Typing, deleting and picking are all followed through three things that must stay in step:
    // the text in the edit line, the current index, and FilterValue, which the transfer commands
    // act on.
    void autoCompletion()
    {
        Run run(QStringLiteral("sqlite"));
        const QString table = run.db.table(QStringLiteral("Cities"));
        run.db.createIntervals(table, {"Москва", "мост", "Минск", "Москва", "Омск"});
        run.folder.writeIni(run.completeIni(table));
        run.start();
        QTRY_VERIFY(run.loaded());
        TForm1& form = run.form();
        QLineEdit* edit = form.ComboBox1->lineEdit();
        edit->setFocus();

        // "мос" fits "Москва" at row 0 and "мост" at row 1, ignoring case, and the first one wins.
        // The line takes over the entry's spelling, with the three letters not yet typed, "ква",
        // selected.
        type(edit, QStringLiteral("мос"));
        QCOMPARE(form.FilterValue, QStringLiteral("Москва"));
        QCOMPARE(form.ComboBox1->currentIndex(), 0);
        QCOMPARE(edit->text(), QStringLiteral("Москва"));
        QCOMPARE(edit->selectedText(), QStringLiteral("ква"));

        // The text becomes "Мос" plus "т", which no longer fits row 0 but fits "мост" at row 1.
        type(edit, QStringLiteral("т")); // replaces the completed part
        QCOMPARE(form.FilterValue, QStringLiteral("мост"));
        QCOMPARE(form.ComboBox1->currentIndex(), 1);

        // Deleting must not complete again, or the removed letter would come straight back. The
        // text is left as a bare prefix, so no entry is current and the value is empty.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text(), QStringLiteral("мос"));
        QCOMPARE(form.ComboBox1->currentIndex(), -1);
        QVERIFY(form.FilterValue.isEmpty());

        // No entry starts with this text. It stays as typed and does not count as a value.
        type(edit, QStringLiteral("x"));
        QCOMPARE(edit->text(), QStringLiteral("мосx"));
        QCOMPARE(form.ComboBox1->currentIndex(), -1);
        QVERIFY(form.FilterValue.isEmpty());

        edit->clear();
        // The first letter already completes to "Омск"; the second replaces the selected rest and
        // leads to the same entry.
        type(edit, QStringLiteral("ОМ"));
        QCOMPARE(form.FilterValue, QStringLiteral("Омск"));

        // Picking either of two equal entries gives the same value.
        form.ComboBox1->setCurrentIndex(3);
        // setCurrentIndex() does not emit this signal, so the test sends it as the drop-down list
        // would.
        Q_EMIT form.ComboBox1->activated(3);
        QCOMPARE(form.FilterValue, QStringLiteral("Москва"));
        // The key goes from row 3 to "Омск" at row 4. Had the choice been moved to the equal entry
        // at row 0, the step would have ended on "мост".
        QTest::keyClick(form.ComboBox1, Qt::Key_Down);
        QCOMPARE(form.FilterValue, QStringLiteral("Омск"));
    }

    void transferCommandsCheckValueAndReload()
    {
        Run run(QStringLiteral("sqlite"));
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b", "c"});
        run.folder.writeIni(run.completeIni(table));
        run.start();
        TForm1& form = run.form();
        QTRY_VERIFY(run.loaded());

        // Nothing is selected yet, so the upload and the download both stop at the check for a
        // value. Each leaves one message, which makes the count of 2 compared further down.
        for (QToolButton* button : {form.ToolButton1, form.ToolButton2}) {
            form.StatusBar1->setPanelText(0, QStringLiteral("idle"));
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(run.recorder.texts().last(), QStringLiteral("Не выбрано фильтр-значение"));
            QCOMPARE(run.recorder.messages.last().caption, QStringLiteral("Ошибка"));
            QCOMPARE(run.recorder.messages.last().icon, MessageBox::Icon::None);
            QVERIFY(run.loaded());
        }

        // After the reload the list shows the value the next command acts on.
        ScriptedFileDialogs dialogs;
        // Answers are scripted before the click that asks for them. This one ends the upload at
        // its file dialog, and the unchanged message count shows that a cancel is not reported.
        dialogs.cancel();
        form.ComboBox1->setCurrentIndex(1);
        Q_EMIT form.ComboBox1->activated(1);
        QTest::mouseClick(form.ToolButton1, Qt::LeftButton);
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(run.recorder.messages.size(), 2);
        QVERIFY(run.loaded());
        // The command reloaded the list, which would by itself leave nothing selected. The value
        // is looked up again in the new list and shown at row 1.
        QCOMPARE(form.FilterValue, QStringLiteral("b"));
        QCOMPARE(form.ComboBox1->currentIndex(), 1);
        QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("b"));

        // A value no longer listed is kept but not shown.
        run.db.exec(QStringLiteral("DELETE FROM \"%1\" WHERE \"Interval\" = 'b'").arg(table));
        // The record was deleted behind the program's back while "b" was still selected. The
        // download finds no file for it, and the reload then leaves two entries.
        QTest::mouseClick(form.ToolButton2, Qt::LeftButton);
        QCOMPARE(run.recorder.texts().last(),
                 QStringLiteral("Данному интервалу не сопоставлен файл"));
        QCOMPARE(run.items(), QStringList({"a", "c"}));
        QCOMPARE(form.ComboBox1->currentIndex(), -1);
        QCOMPARE(form.FilterValue, QStringLiteral("b"));
    }

    void failedReloadLeavesWindowUsable_data() { KORVALEN_BACKEND_ROWS(); }
    void failedReloadLeavesWindowUsable()
    {
        KORVALEN_FETCH_BACKEND();
        Run run(backend);
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b"});
        run.folder.writeIni(run.completeIni(table));
        run.start();
        QTRY_VERIFY(run.loaded());
        // The column is gone by the next reload.
        run.values().Filtr() = QStringLiteral("NoSuchColumn");
        // The changed column name is in memory alone, and clicking another option makes the
        // program query with it. The load is over when click() returns, so the results are
        // compared without waiting.
        run.option(2)->click();
        QCOMPARE(run.recorder.errors(), 1);
        const MessageBox::Message error = run.recorder.messages.first();
        QCOMPARE(error.caption, QStringLiteral("Korvalen"));
        QVERIFY(!error.text.isEmpty());
        // A failed load must enable the controls again, or the user could not try another option.
        // Panel 0 keeps the text of the load that did not finish.
        QVERIFY(run.controlsEnabled());
        QCOMPARE(run.panel(0), QStringLiteral("Загрузка данных..."));

        // With the column fixed the next reload works.
        run.values().Filtr() = QStringLiteral("Interval");
        // Neither record has a file name, so an empty list is the right result here, and it counts
        // as loaded all the same.
        run.option(1)->click();
        QVERIFY(run.loaded());
        QCOMPARE(run.items(), QStringList());
        run.option(0)->click();
        QCOMPARE(run.items(), QStringList({"a", "b"}));
    }

    // A list loaded without a click on the content filter (the settings applied) shows the
    // option it was loaded with, also after a failed load had left none checked.
    void appliedListShowsItsOption()
    {
        Run run(QStringLiteral("sqlite"));
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b"}, {"a.txt", QVariant()});
        run.folder.writeIni(run.completeIni(table));
        run.start();
        QTRY_VERIFY(run.loaded());
        TForm1& form = run.form();
        run.values().Filtr() = QStringLiteral("NoSuchColumn"); // gone by the next load
        run.option(2)->click();
        QCOMPARE(run.recorder.errors(), 1);
        // After the failure no option is checked, so no button claims a filter for a list that was
        // never loaded.
        QCOMPARE(form.RadioGroup1->itemIndex(), -1);

        // Registered before the click below, which opens the window and comes back after it is
        // closed. The window marks the choices stored in Settings.ini, where the filter field is
        // still Interval, so applying them replaces the bad name.
        WhenShown(&run.settings(),
                  [&] { QTest::mouseClick(run.settings().SpeedButton1, Qt::LeftButton); });
        QTest::mouseClick(form.ToolButton8, Qt::LeftButton);
        QVERIFY(run.loaded());
        // The load used option 2, although no button showed it: "b" is the record without a file.
        // The option is then checked again to match the list.
        QCOMPARE(run.items(), QStringList{QStringLiteral("b")});
        QCOMPARE(form.RadioGroup1->itemIndex(), 2);
        QCOMPARE(run.recorder.errors(), 1);
    }

    // The list cannot load at start because another session holds a record of the table:
    // the message says so and how to load the list again; the window offers the content
    // filter for it (no option selected, so picking any loads), and the list loads once the
    // other session is done.
    void listHeldAtStart()
    {
        // The test needs a second session on a real server. Without the connection variables it is
        // skipped rather than failed.
        if (!TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        Run run(QStringLiteral("postgresql"));
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b"});
        run.folder.writeIni(run.completeIni(table));
        // Taken before the start, so that the program's connection gets the short timeout and its
        // first read of the list already meets the lock.
        HeldTable held(run.db, table);
        run.start();
        TForm1& form = run.form();
        // The wait has to cover the connection, the timer's second and the lock timeout, so it is
        // longer than the default.
        QTRY_COMPARE_WITH_TIMEOUT(run.recorder.messages.size(), 1, 10000);
        QTest::qWait(300); // nothing else is said
        QCOMPARE(run.recorder.messages.size(), 1);
        const MessageBox::Message message = run.recorder.messages.first();
        QCOMPARE(message.icon, MessageBox::Icon::Error);
        // The beginning is compared up to the carriage return; what follows it is left open.
        QVERIFY2(message.text.startsWith(
                     QStringLiteral("Список фильтр-значений не загружен: другой сеанс сейчас "
                                    "сохраняет файл в запись таблицы «%1», и она заблокирована до "
                                    "конца его загрузки. Когда загрузка закончится, выберите "
                                    "вариант «Фильтр по содержимому» — список загрузится снова\r")
                         .arg(table)),
                 qPrintable(message.text));
        QVERIFY(run.controlsEnabled());
        QCOMPARE(form.RadioGroup1->itemIndex(), -1);
        // Without a list there is no value to transfer, so both transfer buttons are off, while
        // the settings button stays usable as a way out.
        QVERIFY(!form.ToolButton1->isEnabled());
        QVERIFY(!form.ToolButton2->isEnabled());
        QVERIFY(form.ToolButton8->isEnabled());

        // Freed before the click, as the reload would otherwise run into the same lock.
        held.release();
        run.option(0)->click();
        QTRY_VERIFY(run.loaded());
        QCOMPARE(run.items(), QStringList({"a", "b"}));
        QCOMPARE(form.RadioGroup1->itemIndex(), 0);
        QVERIFY(form.ToolButton1->isEnabled());
        QVERIFY(form.ToolButton2->isEnabled());
        QCOMPARE(run.recorder.messages.size(), 1);
    }

    // The tool tip, a download and an upload that meet a record another session holds each
    // say so in their own words; nothing is stored or written, the window stays as it was,
    // and each works once the other session is done (the tip by picking the value again).
    void commandsMeetHeldRecord()
    {
        if (!TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        Run run(QStringLiteral("postgresql"));
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b"}, {"a.txt", QVariant()});
        run.folder.writeIni(run.completeIni(table));
        const QString file = run.folder.file(QStringLiteral("upload.txt"));
        WriteFile(file, "uploaded");
        // Built before the start for the sake of the timeout, but released at once so that the
        // list can load. The lock is taken again when the commands are tested.
        HeldTable held(run.db, table);
        held.release();
        run.start();
        TForm1& form = run.form();
        QTRY_VERIFY(run.loaded());

        held.hold();
        // Picking a value reads the file details for the tool tip from the record, which is the
        // first access to meet the lock. The error goes into the tip.
        pick(form, 1);
        const QString tip = form.ComboBox1->toolTip();
        QVERIFY2(tip.startsWith(QStringLiteral("Сведения о файле не прочитаны: другой сеанс "
                                               "сейчас сохраняет файл в эту запись. Выберите "
                                               "значение снова, когда загрузка закончится\n")),
                 qPrintable(tip));

        ScriptedFileDialogs dialogs;
        dialogs.choose(file);
        // The download comes first and the upload second. Both act on "b", the value picked above.
        const QList<QPair<QToolButton*, QString>> commands{
            {form.ToolButton2, QStringLiteral("Файл не выгружен: другой сеанс сейчас сохраняет "
                                              "файл в запись «b», и она заблокирована до конца "
                                              "его загрузки. Повторите выгрузку, когда загрузка "
                                              "закончится\r")},
            {form.ToolButton1,
             QStringLiteral("Файл не загружен: запись «b» сейчас занята другим "
                            "сеансом — он сохраняет в неё файл или выгружает "
                            "его из неё. Повторите загрузку, когда он закончит\r")}};
        for (const auto& [button, text] : commands) {
            // Emptied for each command, so that the count of 1 and the first text belong to the
            // command just clicked.
            run.recorder.messages.clear();
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(run.recorder.errors(), 1);
            QVERIFY2(run.recorder.texts().first().startsWith(text),
                     qPrintable(run.recorder.texts().first()));
            QVERIFY(run.controlsEnabled());
            QVERIFY(form.ToolButton1->isEnabled() && form.ToolButton2->isEnabled());
            // A blocked command must leave no working file behind in temp.
            QCOMPARE(Listing(run.folder.file(QStringLiteral("temp"))), QStringList());
        }
        QCOMPARE(dialogs.asked.size(), 1); // the upload's; the download stopped before its own

        held.release();
        // The same index is picked again; the signal that pick() sends is what makes the program
        // read the details anew. The answer "Нет файла" also shows that the blocked upload stored
        // nothing.
        pick(form, 1);
        QCOMPARE(form.ComboBox1->toolTip(), QStringLiteral("Нет файла"));
        run.recorder.messages.clear();
        // The first scripted answer was used up by the blocked upload, so the second attempt needs
        // its own.
        dialogs.choose(file);
        QTest::mouseClick(form.ToolButton1, Qt::LeftButton);
        QCOMPARE(run.recorder.texts(), QStringList());
        // Read from the table itself and not from the window. The stored name is the bare file
        // name, without the folder it was chosen from.
        QCOMPARE(
            run.db
                .value(QStringLiteral("SELECT \"FileName\" FROM \"%1\" WHERE \"Interval\" = 'b'")
                           .arg(table))
                .toString(),
            QStringLiteral("upload.txt"));
    }

    // An empty value in either column means that the file is not written at all, which is how the
    // last row gets its missing Settings.udl.
    void unreadableDatabase_data()
    {
        QTest::addColumn<QByteArray>("udl");
        QTest::addColumn<QByteArray>("database");
        const QByteArray sqliteUdl = "Provider=SQLite;Data Source=bad.sqlite";
        // SQLite opens a file without reading it, so 4096 bytes that are no database show up as an
        // error at the first query rather than at the connection.
        QTest::newRow("not a database") << sqliteUdl << QByteArray(4096, 'x');
        QTest::newRow("unknown provider")
            << QByteArray("Provider=Nothing.1;Data Source=x") << QByteArray();
        QTest::newRow("no Settings.udl") << QByteArray() << QByteArray();
    }
    // Builds on the folder and the message recorder alone, without a Run, because no working
    // database is wanted here.
    void unreadableDatabase()
    {
        QFETCH(QByteArray, udl);
        QFETCH(QByteArray, database);
        TestFolder folder;
        ResetSettings();
        MessageRecorder recorder;
        if (!udl.isEmpty())
            folder.writeUdl(QString::fromUtf8(udl));
        if (!database.isEmpty()) {
            // The file object ends with this block, which writes the bytes out and closes the file
            // before the program opens it.
            QFile file(folder.file(QStringLiteral("bad.sqlite")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(database);
        }
        // The settings are complete, so the start does not stop to ask for them and goes on to the
        // database. The names in them do not have to exist.
        folder.writeIni("[Table]\nTable=t\nFields=c\nFiltr=f\nDef=d\nFlagCompress=1\n");
        Project1 project;
        project.Form1().show();
        // The failure is reported (by the activation, and by the timer when the
        // connection still cannot be opened); the program goes on.
        QTRY_VERIFY(recorder.errors() >= 1);
        QTest::qWait(1200); // past the timer's tick
        QCOMPARE(recorder.errors(), recorder.messages.size());
        QCOMPARE(recorder.messages[0].caption, QStringLiteral("Korvalen"));
        QVERIFY(!recorder.messages[0].text.isEmpty());
        QCOMPARE(project.Form1().windowTitle(), QStringLiteral("Korvalen"));
        QVERIFY(project.Form1().isVisible());
        QVERIFY(!project.Settings().isVisible());
        QVERIFY(!project.Form1().Timer1->isActive());
        QVERIFY(project.Form1().close()); // the close box still ends the program
    }

    // However the start fails, exit and settings stay available and panel 0 says what is
    // missing; with Settings.udl or the settings put right, the settings command connects, lists
    // the tables and the applied settings load the list, without a restart. Settings naming what
    // the database does not have, or a damaging file-name column, open the settings window after
    // the message.
    void failedStartRecovers_data()
    {
        QTest::addColumn<QString>("udl");    // "-": none; "good": the run's database
        QTest::addColumn<QByteArray>("ini"); // "complete": the run's table
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("settingsShown");
        QTest::addColumn<QString>("missing"); // panel 0 afterwards
        const auto row = [](const char* name, const QString& udl, const QByteArray& ini,
                            const QString& message, bool shown) {
            // Chosen in this order: if the settings window is shown, the connection worked and
            // what is missing is a table; otherwise "-" stands for no Settings.udl; anything else
            // is a failed connection.
            const QString missing = shown ? QStringLiteral("Не выбрана рабочая таблица...")
                                    : udl == QLatin1String("-")
                                        ? QStringLiteral("Нет файла Settings.udl...")
                                        : QStringLiteral("Нет соединения с базой данных...");
            QTest::newRow(name) << udl << ini << message << shown << missing;
        };
        // The first marker takes host and port, the second the password, which must not turn up in
        // any message.
        const QString pg = QStringLiteral("Provider=PostgreSQL;Data Source=%1;Initial "
                                          "Catalog=db;User ID=user;Password=\"%2\"");
        const QByteArray complete = "complete";
        row("no Settings.udl", "-", complete, "Положите Settings.udl в папку", false);
        row("malformed Settings.udl", "Provider=SQLite", complete, "Settings.udl", false);
        // Port 1 on the local machine normally has no listener and refuses quickly. The name in
        // the next row ends in .invalid, a domain reserved for names that never resolve.
        row("server not answering", pg.arg(QStringLiteral("127.0.0.1:1"), Secret), complete,
            "не удалось подключиться: сервер не отвечает — проверьте имя сервера и порт (Data "
            "Source, Server, Port) в файле подключения Settings.udl",
            false);
        row("unknown host", pg.arg(QStringLiteral("no-such-host.invalid"), Secret), complete,
            "не удалось подключиться: имя сервера не найдено — проверьте имя сервера (Data "
            "Source, Server) в файле подключения Settings.udl",
            false);
        row("refused login", "login", complete,
            "не удалось подключиться: сервер отказал во входе — проверьте имя пользователя и "
            "пароль (User ID, Password) в файле подключения Settings.udl",
            false);
        row("missing table", "good",
            "[Table]\nTable=Gone\nFields=Content\nFiltr=Interval\nDef=FileName\nFlagCompress=1\n",
            "В базе данных нет таблицы или представления «Gone».\rПроведите необходимые "
            "настройки",
            true);
        row("missing column", "good", "NoSuchColumn", "нет поля «NoSuchColumn»", true);
        row("file-name column not text", "good", "Id", "Поле «Id» таблицы", true);
        row("file-name column is the filter column", "good", "Interval", "совпадает с полем фильтр",
            true);
        row("escape at the first start", "good", QByteArray(), "Проведите необходимые настройки",
            true);
    }
    // Runs in two halves: the start with the row's broken files and a check of what is left
    // usable, then the same window with both files put right.
    void failedStartRecovers()
    {
        QFETCH(QString, udl);
        QFETCH(QByteArray, ini);
        QFETCH(QString, message);
        QFETCH(bool, settingsShown);
        QFETCH(QString, missing);
        if (udl == QLatin1String("login") && !TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        Run run(QStringLiteral("sqlite"));
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b"});
        // Kept before Settings.udl is replaced, because the second half needs it to write the
        // working file.
        const QString good = run.db.initString();
        if (udl == QLatin1String("-"))
            QVERIFY(QFile::remove(run.folder.file(QStringLiteral("Settings.udl"))));
        else if (udl == QLatin1String("login"))
            run.folder.writeUdl(
                QStringLiteral("Provider=PostgreSQL;Data Source=%1:%2;Initial Catalog=%3;User "
                               "ID=%4;Password=\"%5\"")
                    .arg(qEnvironmentVariable("KORVALEN_TEST_PG_HOST"),
                         qEnvironmentVariable("KORVALEN_TEST_PG_PORT"),
                         qEnvironmentVariable("KORVALEN_TEST_PG_DB"),
                         qEnvironmentVariable("KORVALEN_TEST_PG_USER"), Secret));
        else if (udl != QLatin1String("good"))
            run.folder.writeUdl(udl);
        if (ini == "complete")
            run.folder.writeIni(run.completeIni(table));
        else if (ini == "NoSuchColumn")
            run.folder.writeIni(run.completeIni(table, QStringLiteral("NoSuchColumn")));
        else if (ini == "Id" || ini == "Interval") // a hand-edited file-name column
            run.folder.writeIni(run.completeIni(table).replace("Def=FileName", "Def=" + ini));
        else if (!ini.isEmpty())
            run.folder.writeIni(ini);
        // Taken after the row's file is written and before the program exists, to show later that
        // neither the start nor Escape changed it.
        const QByteArray iniAtStart = run.folder.readIni();

        bool shown = false;
        QStringList listed;
        run.project = std::make_unique<Project1>();
        TSettings& settings = run.settings();
        // In rows that expect no settings window nothing is registered. If it opened anyway,
        // nobody would close it and the later check that it is hidden would fail.
        if (settingsShown) {
            WhenShown(&settings, [&] {
                shown = true;
                listed = entries(settings.CheckListBox1);
                QTest::keyClick(&settings, Qt::Key_Escape);
            });
        }
        run.form().show();
        QTRY_VERIFY(!run.recorder.messages.isEmpty());
        QTest::qWait(1300); // past the timer's tick
        QTRY_VERIFY(!settings.isVisible());
        QCOMPARE(shown, settingsShown);
        if (settingsShown)
            QVERIFY(listed.contains(table));
        // One failure, one message: the timer does not report the failed connect again.
        QCOMPARE(run.recorder.messages.size(), 1);
        const QString first = run.recorder.texts().first();
        QVERIFY2(first.contains(message), qPrintable(first));
        for (const QString& text : run.recorder.texts()) {
            // Checked for every message and every row, though the password is written to
            // Settings.udl in just the server rows.
            QVERIFY(!text.contains(Secret));
            QVERIFY(!text.contains(QStringLiteral("связь с сервером потеряна")));
        }
        // Escape kept the file as the start found it.
        if (!ini.isEmpty())
            QCOMPARE(run.folder.readIni(), iniAtStart);

        TForm1& form = run.form();
        // Exit, settings and about must work; the two transfers and the content filter need a list
        // and stay off.
        QVERIFY(form.ToolButton4->isEnabled());
        QVERIFY(form.ToolButton8->isEnabled());
        QVERIFY(form.ToolButton6->isEnabled());
        QVERIFY(!form.ToolButton1->isEnabled());
        QVERIFY(!form.ToolButton2->isEnabled());
        QVERIFY(!form.RadioGroup1->isEnabled());
        QCOMPARE(run.panel(0), missing);

        // Put right, the settings command recovers.
        run.folder.writeUdl(good);
        run.folder.writeIni(run.completeIni(table));
        run.recorder.messages.clear();
        QStringList marked;
        WhenShown(&settings, [&] {
            // Each list adds one text, so the four names compared below also show that exactly one
            // entry is marked per list.
            for (CheckListBox* list :
                 {settings.CheckListBox1, settings.NameBox, settings.fieltrbox, settings.DefBox})
                marked << checked(list);
            QTest::mouseClick(settings.SpeedButton1, Qt::LeftButton);
        });
        QTest::mouseClick(form.ToolButton8, Qt::LeftButton);
        QTRY_VERIFY(run.loaded());
        QCOMPARE(marked, QStringList({table, "Content", "Interval", "FileName"}));
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(run.items(), QStringList({"a", "b"}));
        QVERIFY(run.controlsEnabled());
        QVERIFY(form.ToolButton1->isEnabled());
        QVERIFY(form.ToolButton2->isEnabled());
    }

    // After a start that could not connect, Settings.udl put right and the settings window
    // opened: however that window is left, exit, settings and about stay available and panel 0
    // says what is missing, and the settings command still loads the list afterwards.
    void settingsLeftAfterFailedStart_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("missing");
        QTest::newRow("Escape") << "escape"
                                << "Не выбрана рабочая таблица...";
        QTest::newRow("close box") << "close"
                                   << "Не выбрана рабочая таблица...";
        // Here the settings were applied, so a table is chosen and panel 0 names the list as
        // missing instead.
        QTest::newRow("an apply whose load fails, then Escape") << "failed apply"
                                                                << "Список не загружен...";
    }
    void settingsLeftAfterFailedStart()
    {
        QFETCH(QString, way);
        QFETCH(QString, missing);
        Run run(QStringLiteral("sqlite"));
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b"});
        run.folder.writeIni(run.completeIni(table));
        const QString good = run.db.initString();
        run.folder.writeUdl(QStringLiteral("Provider=PostgreSQL;Data Source=127.0.0.1:1;Initial "
                                           "Catalog=db;User ID=user;Password=\"%1\"")
                                .arg(Secret));
        // The connection fails at this start, as nothing is expected to answer on port 1.
        // Settings.udl is put right afterwards, so the settings command is the first to connect.
        run.start();
        QTRY_COMPARE(run.recorder.errors(), 1);
        TForm1& form = run.form();
        QTRY_VERIFY(!form.Timer1->isActive()); // past the tick that would load a named table
        QCOMPARE(run.panel(0), QStringLiteral("Нет соединения с базой данных..."));

        run.folder.writeUdl(good);
        TSettings& settings = run.settings();
        WhenShown(&settings, [&] {
            if (way == QLatin1String("close")) {
                settings.close();
                return;
            }
            if (way == QLatin1String("failed apply")) {
                // Renaming the table after the window has listed it lets the apply through and
                // makes its load fail. The count of 2 is the failed connection plus this load, and
                // the window must stay open.
                run.db.exec(QStringLiteral("ALTER TABLE \"%1\" RENAME TO \"Gone\"").arg(table));
                QTest::mouseClick(settings.SpeedButton1, Qt::LeftButton);
                QCOMPARE(run.recorder.errors(), 2);
                QVERIFY(settings.isVisible());
                // Renamed back, so that the final apply finds the table again.
                run.db.exec(QStringLiteral("ALTER TABLE \"Gone\" RENAME TO \"%1\"").arg(table));
            }
            QTest::keyClick(&settings, Qt::Key_Escape);
        });
        QTest::mouseClick(form.ToolButton8, Qt::LeftButton);
        QVERIFY(!settings.isVisible());
        QCOMPARE(run.panel(0), missing);
        QVERIFY(form.ToolBar1->isEnabled());
        for (QToolButton* available : {form.ToolButton4, form.ToolButton8, form.ToolButton6})
            QVERIFY(available->isEnabled());
        QVERIFY(!form.ToolButton1->isEnabled());
        QVERIFY(!form.ToolButton2->isEnabled());

        // Registered anew for the second showing of the window; this time the marked choices are
        // applied.
        WhenShown(&settings, [&] { QTest::mouseClick(settings.SpeedButton1, Qt::LeftButton); });
        QTest::mouseClick(form.ToolButton8, Qt::LeftButton);
        QVERIFY(run.loaded());
        QCOMPARE(run.items(), QStringList({"a", "b"}));
        QCOMPARE(form.RadioGroup1->itemIndex(), 0);
        QVERIFY(form.ToolButton1->isEnabled() && form.ToolButton2->isEnabled());
    }

    // An apply, or a table mark, while the list loads waits for the running load: the
    // list ends complete, with the right count, for the applied table.
    void settingsChangedWhileListLoads_data()
    {
        QTest::addColumn<bool>("otherTable");
        QTest::newRow("another table applied") << true;
        QTest::newRow("the same table applied") << false;
    }
    // The settings are applied from inside the running load, which processes events between
    // batches. The list must not end up with a mix of both loads or a count from the wrong one.
    void settingsChangedWhileListLoads()
    {
        QFETCH(bool, otherTable);
        Run run(QStringLiteral("sqlite"));
        const QString big = run.db.table(QStringLiteral("Big"));
        const QString small = run.db.table(QStringLiteral("Small"));
        QVariantList many;
        // Enough records that the load processes events many times on any machine.
        for (int i = 0; i < 30000; ++i)
            many << QStringLiteral("v%1").arg(i);
        run.db.exec(QStringLiteral("BEGIN")); // one commit for all the rows
        run.db.createIntervals(big, many);
        run.db.exec(QStringLiteral("COMMIT"));
        run.db.createIntervals(small, {"s1", "s2", "s3"});
        run.folder.writeIni(run.completeIni(big));
        run.start();
        TForm1& form = run.form();
        TSettings& settings = run.settings();
        bool applied = false;
        WhenShown(&settings, [&] {
            if (otherTable) {
                toggle(settings.CheckListBox1, small);
                toggle(settings.NameBox, QStringLiteral("Content"));
                toggle(settings.fieltrbox, QStringLiteral("Interval"));
                toggle(settings.DefBox, QStringLiteral("FileName"));
            }
            QTest::mouseClick(settings.SpeedButton1, Qt::LeftButton);
            // Set after the click has returned. It stops the poll from opening the window again
            // and lets the wait below tell the second load from the first.
            applied = true;
        });
        // While the first load runs, the settings are opened and applied.
        auto* poll = new QTimer(&form);
        poll->setInterval(1);
        QObject::connect(poll, &QTimer::timeout, &form, [&] {
            // More than 100 entries and not yet loaded means the load is under way. The other two
            // conditions prevent a second opening while the window is up or after the apply.
            if (form.ComboBox1->count() > 100 && !run.loaded() && !settings.isVisible() &&
                !applied) {
                // Stopped first, since opening the window and applying may process events and let
                // the timer fire again.
                poll->stop();
                // The tables are listed first and the stored choices marked afterwards, provided
                // that the settings could be read. Without these marks the row that keeps the same
                // table would have nothing to apply.
                settings.AllTables();
                if (settings.LoadSettings())
                    settings.MarkStoredChoices();
                settings.open();
            }
        });
        poll->start();
        // Both conditions are needed: the first load could finish before the settings are applied.
        // The long limit allows for slow machines.
        QTRY_VERIFY_WITH_TIMEOUT(applied && run.loaded(), 30000);
        QVERIFY(!settings.isVisible());
        QCOMPARE(run.recorder.texts(), QStringList());
        // Either the three records of the small table or all 30000 of the big one, from v0 to
        // v29999 in stored order.
        const QStringList expected = otherTable ? QStringList({"s1", "s2", "s3"}) : [&] {
            QStringList all;
            for (const QVariant& v : many)
                all << v.toString();
            return all;
        }();
        QCOMPARE(run.items(), expected);
        QCOMPARE(run.panel(2), QStringLiteral("Записей: %1").arg(expected.size()));
        QCOMPARE(form.ComboBox1->currentText(), QString());
        QVERIFY(run.controlsEnabled());
        // The data module has to point at the table the list shows, as the name in the window
        // alone would not prove it.
        QCOMPARE(run.project->DM().ADOTable1.tableName(), otherTable ? small : big);
    }

    void settingsCommandShowsStoredChoices_data() { KORVALEN_BACKEND_ROWS(); }
    void settingsCommandShowsStoredChoices()
    {
        KORVALEN_FETCH_BACKEND();
        Run run(backend);
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a"});
        const QByteArray ini = run.completeIni(table);
        run.folder.writeIni(ini);
        run.start();
        QTRY_VERIFY(run.loaded());
        TSettings& settings = run.settings();
        // The page is changed before the window is shown, to see that opening it does not turn
        // back to the first page.
        settings.PageControl1->setCurrentIndex(1);

        QStringList marked;
        int page = -1;
        WhenShown(&settings, [&] {
            page = settings.PageControl1->currentIndex();
            for (CheckListBox* list :
                 {settings.CheckListBox1, settings.NameBox, settings.fieltrbox, settings.DefBox}) {
                for (int row = 0; row < list->count(); ++row) {
                    // An entry counts when it is marked and also the current row, so the user sees
                    // the stored choice without searching a long list for it.
                    if (list->checked(row) && list->currentRow() == row)
                        marked << list->entryText(row);
                }
            }
            QTest::keyClick(&settings, Qt::Key_Escape); // leaves without applying
        });
        QTest::mouseClick(run.form().ToolButton8, Qt::LeftButton);
        QVERIFY(!settings.isVisible());
        QCOMPARE(marked, QStringList({table, "Content", "Interval", "FileName"}));
        QCOMPARE(page, 1); // the page last shown
        // Escape leaves the file and the values in memory as they were, and the loaded list stays
        // in place.
        QCOMPARE(run.folder.readIni(), ini);
        QCOMPARE(run.values().Table, table);
        QVERIFY(run.recorder.messages.isEmpty());
        QVERIFY(run.loaded());
    }

    void aboutMessage()
    {
        Run run(QStringLiteral("sqlite"));
        run.project = std::make_unique<Project1>();
        // The form is never shown, and stopping the timer keeps a connection attempt from adding a
        // message of its own.
        run.form().Timer1->stop();
        run.form().ToolButton6Click();
        QCOMPARE(
            run.recorder.texts(),
            QStringList{
                QStringLiteral("Размещение файлов в BLOB поле БД MSSQL Server\rАвтор: Дравелин\r\r"
                               "Settings.ini, Settings.udl и temp: %1/ (папка программы)")
                    .arg(run.folder.path())});
        QCOMPARE(run.recorder.messages[0].caption, QStringLiteral("О программе"));
        QCOMPARE(run.recorder.messages[0].icon, MessageBox::Icon::None);
    }

    // Installed, the window keeps its files in the per-user folder: the start creates it and
    // its temp and says where Settings.udl goes, the settings command says so again while the
    // file is missing and, once it is there, connects through it (a relative path taken from
    // that folder) and loads the list. The about box names the folder.
    void userFolder()
    {
        Run run(QStringLiteral("sqlite"));
        const QString table = run.db.table(QStringLiteral("Maps"));
        run.db.createIntervals(table, {"a", "b"});
        // The folder does not exist yet. The trailing slash matters, because file names are
        // appended to this text directly.
        const QString folder = run.folder.file(QStringLiteral("home/.config/korvalen/"));
        // Set before the project is built, so that the start already uses this folder.
        korvalen::SetExeFolderForTesting(folder, korvalen::FilesFolder::Kind::User);
        run.project = std::make_unique<Project1>();
        TForm1& form = run.form();
        // arg() replaces both markers with the one folder, as they carry the same number.
        const QString missing = QStringLiteral("Нет файла подключения «%1Settings.udl». Положите "
                                               "Settings.udl в папку «%1»")
                                    .arg(folder);
        form.show();
        QTRY_COMPARE(run.recorder.messages.size(), 1);
        QVERIFY2(run.recorder.texts().first().startsWith(missing),
                 qPrintable(run.recorder.texts().first()));
        QVERIFY(QFileInfo(folder + QStringLiteral("temp")).isDir());
        run.recorder.messages.clear();
        QTest::mouseClick(form.ToolButton8, Qt::LeftButton);
        QCOMPARE(run.recorder.messages.size(), 1);
        QVERIFY(run.recorder.texts().first().startsWith(missing));

        QFile udl(folder + QStringLiteral("Settings.udl"));
        QVERIFY(udl.open(QIODevice::WriteOnly));
        // The relative path climbs three levels, from home/.config/korvalen to the run's own
        // folder, where test.sqlite lies. Taken from another starting folder it would miss the
        // database.
        udl.write("[oledb]\n; Everything after this line is an OLE DB initstring\n"
                  "Provider=SQLite;Data Source=../../../test.sqlite\n");
        // Closed here so that the bytes are on disk before the settings command reads the file;
        // the settings file below is closed for the same reason.
        udl.close();
        QFile ini(folder + QStringLiteral("Settings.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(run.completeIni(table));
        ini.close();
        run.recorder.messages.clear();
        TSettings& settings = run.settings();
        WhenShown(&settings, [&] { QTest::mouseClick(settings.SpeedButton1, Qt::LeftButton); });
        QTest::mouseClick(form.ToolButton8, Qt::LeftButton);
        QTRY_VERIFY(run.loaded());
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(run.items(), QStringList({"a", "b"}));

        form.ToolButton6Click();
        // The recorder was empty until the click on about, so the first text is its message. The
        // end is compared, which names both the user's folder and the one the program is installed
        // in.
        QVERIFY2(run.recorder.texts().first().endsWith(
                     QStringLiteral("\r\rSettings.ini, Settings.udl и temp: %1 (папка "
                                    "пользователя: программа установлена в «%2»)")
                         .arg(folder, QCoreApplication::applicationDirPath())),
                 qPrintable(run.recorder.texts().first()));
    }

    void windowLayout()
    {
        Run run(QStringLiteral("sqlite"));
        run.project = std::make_unique<Project1>();
        TForm1& form = run.form();
        form.Timer1->stop();
        QCOMPARE(form.size(), QSize(559, 136));
        QCOMPARE(run.settings().size(), QSize(586, 446));
        // The waits of 1200 and 1300 ms in other tests rely on this interval being shorter.
        QCOMPARE(form.Timer1->interval(), 1000);
        // The hints tell which button does what: 4 exits, 1 uploads, 2 downloads, 8 opens the
        // settings and 6 shows the about message.
        const QList<QPair<QToolButton*, QString>> hints{
            {form.ToolButton4, "Выход"},
            {form.ToolButton1, "Загрузка файла сопоставления к выбранному фильтр-значению"},
            {form.ToolButton2, "Выгрузка файла сопоставления к выбранному фильтр-значению"},
            {form.ToolButton8, "Настройки"},
            {form.ToolButton6, "О программе"}};
        for (const auto& [button, hint] : hints) {
            QCOMPARE(button->toolTip(), hint);
            QVERIFY(!button->icon().isNull());
        }
        // The order gives the option indexes used by the other tests, 0 to 2.
        QCOMPARE(form.RadioGroup1->items(),
                 QStringList({"Все", "С файлом сопоставления", "Без файла сопоставления"}));
        QCOMPARE(form.RadioGroup1->title(), QStringLiteral("Фильтр по содержимому"));
    }

    void fileDialogSeam()
    {
        // The text before the bar becomes the label and the mask goes into brackets. "*.*" turns
        // into "*", because Qt takes the dot literally and would hide files without an extension.
        QCOMPARE(TFileDialog::qtNameFilter(QStringLiteral("Все файлы|*.*")),
                 QStringLiteral("Все файлы (*)"));
        QCOMPARE(TFileDialog::qtNameFilter(QStringLiteral("Тип файла - xls|*.xls")),
                 QStringLiteral("Тип файла - xls (*.xls)"));

        TDM dm;
        {
            // Two answers are queued and used in order, the file for the first dialog and the
            // cancel for the second.
            ScriptedFileDialogs dialogs;
            dialogs.choose(QStringLiteral("/tmp/map.xlsx"));
            dialogs.cancel();
            QVERIFY(dm.OpenDialog1.execute());
            QCOMPARE(dm.OpenDialog1.fileName(), QStringLiteral("/tmp/map.xlsx"));
            QVERIFY(!dm.OpenDialog1.execute()); // a cancel keeps the last name
            QCOMPARE(dm.OpenDialog1.fileName(), QStringLiteral("/tmp/map.xlsx"));
            QCOMPARE(dialogs.asked.size(), 2);
            QCOMPARE(dialogs.asked[0].kind, TFileDialog::Kind::Open);
            QCOMPARE(dialogs.asked[0].filter, QStringLiteral("Все файлы|*.*"));
            // The second dialog was opened with the name chosen in the first, so the user starts
            // from the last file.
            QCOMPARE(dialogs.asked[1].fileName, QStringLiteral("/tmp/map.xlsx"));
        }
        QCOMPARE(dm.SaveDialog1.kind(), TFileDialog::Kind::Save);
        QCOMPARE(dm.ImageList1.size(), 5);
    }

    void russianStandardDialogs()
    {
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        // Nothing here takes the translation out again. The slot is declared last, so the other
        // tests run before it.
        QVERIFY(korvalen::InstallRussianTranslation(*app));
        // QPlatformTheme is the context under which Qt looks up the captions of its standard
        // dialog buttons.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
    }
};

// Supplies main() with an application object and runs the slots. The included moc file is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestApp)
#include "tst_app.moc"
