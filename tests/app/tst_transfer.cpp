// Upload and download end to end: the real window and its commands, scripted file
// dialogs, on SQLite and on the test PostgreSQL server.

#include "app/Controls.h"
#include "app/ProgressBar.h"
#include "app/Project1.h"
#include "app/U_Dm.h"
#include "app/Unit1.h"
#include "AppFixture.h"
#include "common/Cancel.h"
#include "HeldCalls.h"
#include "settings/U_Settings.h"
#include "support/Standby.h"
#include "TestFiles.h"
#include "transfer/ZvFileCompressAndBLOB.h"
#include "TransferChild.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QToolButton>
#include <QtTest>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using korvalen::MessageBox;

namespace {

// One row per backend and case, named "<backend>/<case>".
void BackendRows(const QStringList& cases)
{
    // Both columns are strings that a test fetches by name, so a test using these rows must
    // declare its local as kase in QFETCH. Each backend is paired with each case in turn, which
    // for two cases gives four rows, such as "sqlite/upload" and "postgresql/upload".
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("kase");
    for (const char* backend : {"sqlite", "postgresql"}) {
        for (const QString& c : cases)
            QTest::addRow("%s/%s", backend, qPrintable(c)) << QString::fromLatin1(backend) << c;
    }
}

// Values in order, each as many times as it occurs; true when milestones occur in order.
bool InOrder(const QList<int>& values, const QList<int>& milestones)
{
    // One greedy pass: at is the index of the milestone still awaited, and a value moves it on by
    // at most one. For values 0, 70, 80, 90, 100, 0 and milestones 70, 90, 100, 0 the leading 0
    // and the 80 are passed over and at ends at 4, so the answer is true. A milestone listed twice
    // needs two separate values, and an empty list of milestones is met by whatever was recorded.
    qsizetype at = 0;
    for (const int v : values) {
        if (at < milestones.size() && v == milestones[at])
            ++at;
    }
    return at == milestones.size();
}

// The values as text, for a failure message (QTest::toString hands over a new[] array).
QByteArray Text(const QList<int>& values)
{
    // The smart pointer uses delete[], which matches the array form of the buffer. The characters
    // are copied into the returned QByteArray before the buffer goes, so a caller may use
    // constData() on the result within the same expression.
    const std::unique_ptr<char[]> text(QTest::toString(values));
    return QByteArray(text.get());
}

// Lowers the largest file this process may write, so writes past it fail with EFBIG: a
// full disk, as far as the program can tell.
class FileSizeLimit
{
public:
    // Takes effect at once for the whole process, not just for the transfer under test, so an
    // object of this type should live no longer than the step that has to fail. Tests keep it in a
    // unique_ptr and reset it before they repeat the transfer.
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write return an error with EFBIG, which the program can report.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        // The hard limit is copied unchanged and just the soft one is lowered. A process without
        // privileges may raise its soft limit up to the hard one again, and the destructor depends
        // on that.
        rlimit lowered = m_old;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_old); }
    // A copy would put the old limit back when it died, while the first object was still meant to
    // hold the lower one.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    // The limits found at construction, written back as they were by the destructor.
    rlimit m_old{};
};

// Holds a folder as a second copy of the program would while it transfers a file.
class HeldFolder
{
public:
    // A flock lock belongs to the open file description, not to the process. Opening the folder
    // again here therefore conflicts with a lock the program took through its own descriptor, even
    // though both live in one process. LOCK_NB makes the attempt return at once when the folder is
    // taken, so constructing this object does not wait.
    explicit HeldFolder(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY))
    {
        ::flock(m_fd, LOCK_EX | LOCK_NB);
    }
    // Closing the descriptor gives up the lock, so a test frees the folder by resetting its
    // unique_ptr.
    ~HeldFolder() { ::close(m_fd); }
    // Whether someone holds the folder now.
    static bool Held(const QString& path)
    {
        // The probe's constructor already tries to take the lock, and the second flock tells how
        // that went. If the probe got it, asking again on the same descriptor succeeds and the
        // answer is false; if another descriptor has it, the call fails with EWOULDBLOCK and the
        // answer is true. A folder that cannot be opened gives EBADF instead, which counts as not
        // held. The probe's own lock ends with the function.
        const HeldFolder probe(path);
        return ::flock(probe.m_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    // Two objects with one descriptor would close it twice, and the first close would end the lock
    // early.
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

private:
    int m_fd;
};

// Every text written to panel 0, in order.
class RecordedPanels : public StatusPanels
{
public:
    void setPanelText(int panel, const QString& text) override
    {
        // Texts for other panels are dropped, so the list can be compared as a whole with the
        // sequence a transfer is expected to show.
        if (panel == 0)
            texts << text;
    }
    // The panel number is ignored because one panel is recorded. With nothing recorded the index
    // is -1, for which QList::value gives an empty string instead of reading out of bounds.
    QString panelText(int) const override { return texts.value(texts.size() - 1); }
    QStringList texts;
};

// The text of panel 0 after a list load. Tests compare against it to tell a plain load from a note
// or a failure text left by a transfer.
const QString Loaded = QStringLiteral("Загрузка данных завершена...");
// Short and not a zlib stream, so a record that holds it as it is can be compared byte for byte
// after a failed or cancelled upload.
const QByteArray OldContent = "OLD CONTENT";

// The program on a table of intervals (Id, Interval, FileName, Content), with the file
// dialogs scripted and every progress value recorded.
struct TransferRun : ProgramRun
{
    // Prepares the table and the settings but does not start the program. A test can still change
    // records, rewrite the connection settings or take permissions away before startLoaded, and
    // the program then meets that state when it first connects. Values get the ids 1, 2 and so on
    // in the order given.
    TransferRun(const QString& backend, const QVariantList& values, bool compress = true)
        : ProgramRun(backend)
    {
        table = db.table(QStringLiteral("Maps"));
        db.createIntervals(table, values);
        folder.writeIni(completeIni(table, QStringLiteral("Interval"), compress));
    }

    // Starts the program, waits for its first list load and then begins to record the progress
    // bar. The wait is a QTRY macro, which on failure leaves this function and not the calling
    // test; the test goes on with its failure already noted.
    void startLoaded()
    {
        start();
        QTRY_VERIFY(loaded());
        // Connected after the load, so the record starts with what the test itself does.
        // QProgressBar emits valueChanged for a real change of value, not when the same value is
        // set again. This is why tests put the bar at an odd value such as 13 first: the step back
        // to 0 then shows up in the record.
        QObject::connect(form().ProgressBar1, &QProgressBar::valueChanged, form().ProgressBar1,
                         [this](int value) {
                             // The value is stored before the hook runs, so a hook that reads
                             // positions finds the current one at the end. The hook is called from
                             // inside setValue, with the transfer still on the stack, which is how
                             // tests act in the middle of one.
                             positions << value;
                             if (onPosition)
                                 onPosition(value);
                         });
    }

    // Picks a value the way a user does. When a value occurs twice the first match is taken, and a
    // value missing from the list fails the check and leaves the selection as it was.
    void pick(const QString& value)
    {
        const int index = form().ComboBox1->findText(value, Qt::MatchExactly);
        QVERIFY2(index >= 0, qPrintable(value));
        form().ComboBox1->setCurrentIndex(index);
        // Setting the index in code does not emit activated, which Qt keeps for a choice made by
        // the user, so the signal is sent by hand.
        Q_EMIT form().ComboBox1->activated(index);
    }

    void upload(const QString& path)
    {
        // The answer is queued before the click because the click runs the command, and with it
        // the dialog, before it returns. For the same reason tests can check the record straight
        // after this call, unless the command had to wait for another one.
        dialogs.choose(path);
        QTest::mouseClick(form().ToolButton1, Qt::LeftButton);
    }

    void download(const QString& path)
    {
        // Queues the destination for the save dialog. A download that fails before it asks would
        // leave this answer unused for the next dialog, so tests of such cases click the button
        // directly.
        dialogs.choose(path);
        QTest::mouseClick(form().ToolButton2, Qt::LeftButton);
    }

    // Record `id` (1-based, in insertion order).
    QVariant name(int id)
    {
        // Reads through the test's own connection, so it shows what has been committed and not
        // what the program believes it stored. A column without a name comes back as a null
        // QVariant, which tests check with isNull.
        return db.value(
            QStringLiteral("SELECT \"FileName\" FROM \"%1\" WHERE \"Id\" = ?").arg(table), {id});
    }
    QVariant content(int id)
    {
        // Gives the stored bytes untouched. A compressed record has to go through Inflate before
        // it is compared with the user's file.
        return db.value(
            QStringLiteral("SELECT \"Content\" FROM \"%1\" WHERE \"Id\" = ?").arg(table), {id});
    }
    int count()
    {
        return db.value(QStringLiteral("SELECT count(*) FROM \"%1\"").arg(table)).toInt();
    }
    void store(int id, const QVariant& fileName, const QVariant& bytes)
    {
        // Writes past the program, so the content is stored exactly as given: already compressed,
        // plain, damaged or NULL. The name and the content are set together, and the statement
        // touches the one record with this id.
        db.exec(
            QStringLiteral("UPDATE \"%1\" SET \"FileName\" = ?, \"Content\" = ? WHERE \"Id\" = ?")
                .arg(table),
            {fileName, bytes, id});
    }
    QString temp() const { return folder.file(QStringLiteral("temp")); }

    // The server process of the program's connection (PostgreSQL).
    int backendPid() const
    {
        // Goes through the Qt connections of this process, picks the ones whose name starts with
        // the program's prefix and asks the server which process serves them. The first that
        // answers wins and 0 means that none did. Tests use the number to cut the program's link
        // from outside, or to show that a cancel kept the same connection.
        for (const QString& name : QSqlDatabase::connectionNames()) {
            if (!name.startsWith(QLatin1String("korvalen-")))
                continue;
            QSqlQuery q(QSqlDatabase::database(name));
            if (q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next())
                return q.value(0).toInt();
        }
        return 0;
    }

    // The name the fixture gave to this run's table; the statements here put it in double quotes.
    QString table;
    ScriptedFileDialogs dialogs;
    // Changes of the progress bar since startLoaded, or since the test last cleared the list.
    QList<int> positions;
    // Optional hook called for each change of the bar, while the transfer is running. It stays set
    // for later transfers too, so a test that repeats a transfer has to clear it or make it act
    // once.
    std::function<void(int)> onPosition;
};

} // namespace

// Each test builds a TransferRun, puts records into the table, starts the window, picks a value
// and then works the toolbar as a user would. What follows is checked from outside: the record
// through the test's own connection, the destination and the temp folder by listing them, the
// window by its bar, status panel and messages. A method ending in _data supplies the rows for the
// test of the same name, and cleanup runs after each row.
class TestTransfer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_files; // the user's files, outside the program's folder

    // Builds a path in the user's folder without creating anything. On Linux a backslash is an
    // ordinary character of a file name, so a Windows path passed here names a single file in that
    // folder.
    QString userFile(const QString& name) const { return m_files.filePath(name); }
    // A transfer that replaces something, in the started window with "b" picked: the
    // user's new.bin holds data, map.bin (the download's destination) "PREVIOUS", and the
    // record holds map.bin with the old content (upload) or data compressed (download).
    // Gives new.bin and map.bin.
    std::pair<QString, QString> startReplacing(TransferRun& run, bool upload,
                                               const QByteArray& data)
    {
        // The picked value "b" must be the second of the run's values, because the record prepared
        // below is number 2. The record and both files are written before the window starts, so
        // the first list load already sees them. The paths come back in the order source,
        // destination, whichever direction the test takes.
        const QString source = userFile(QStringLiteral("new.bin"));
        const QString dest = userFile(QStringLiteral("map.bin"));
        WriteFile(source, data);
        WriteFile(dest, "PREVIOUS");
        run.store(2, QStringLiteral("map.bin"), upload ? OldContent : Zlib(data));
        run.startLoaded();
        run.pick(QStringLiteral("b"));
        return {source, dest};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setApplicationName(QStringLiteral("Korvalen"));
        QVERIFY(m_files.isValid());
    }

    void cleanup()
    {
        // Runs after each row. Some tests compare the complete listing of this folder, so a file
        // left by one row would fail the next. A folder cannot be removed as a file, and then the
        // recursive removal takes its turn.
        for (const QString& name : Listing(m_files.path()))
            QVERIFY(QFile::remove(m_files.filePath(name)) ||
                    QDir(userFile(name)).removeRecursively());
    }

    // Upload then download: the same bytes, the stored form the setting asks for, the
    // progress milestones in order, the window kept live, nothing left in temp.
    void roundTrip_data()
    {
        // Two backends, two forms and three sizes make twelve rows. The sizes are an empty file,
        // one byte more than 1 KiB, and 3 MiB, which is large enough to travel in several chunks.
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("compress");
        QTest::addColumn<int>("size");
        for (const char* backend : {"sqlite", "postgresql"}) {
            for (const bool compress : {true, false}) {
                for (const int size : {0, 1025, 3 << 20})
                    QTest::addRow("%s/%s/%d", backend, compress ? "compressed" : "plain", size)
                        << QString::fromLatin1(backend) << compress << size;
            }
        }
    }
    void roundTrip()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(bool, compress);
        QFETCH(int, size);
        TransferRun run(backend, {"a", "b"}, compress);
        const QByteArray data = RandomBytes(size);
        WriteFile(userFile(QStringLiteral("data.bin")), data);
        run.startLoaded();
        run.pick(QStringLiteral("b"));
        ProgressBar* bar = run.form().ProgressBar1;

        // A timer queued as the content starts to travel fires before it has arrived.
        bool pumped = false;
        bool pumpedInTime = false;
        int travelling = 0;
        int arrived = 0;
        // A zero timer can fire only when the window's thread processes events. If pumped is true
        // by the time the bar reaches the second value, events were handled between the two. The
        // lambda reads its two marks by reference, so the same hook serves the upload with 70 and
        // 90 and later the download with 30 and 40.
        run.onPosition = [&](int value) {
            if (value == travelling)
                QTimer::singleShot(0, [&] { pumped = true; });
            if (value == arrived)
                pumpedInTime = pumped;
        };

        // Sets a value that no transfer step uses, so that the reset to 0 counts as a change, and
        // then clears the list so that 13 itself is not taken for progress.
        bar->setValue(13);
        run.positions.clear();
        std::tie(travelling, arrived) = std::pair(70, 90);
        run.upload(userFile(QStringLiteral("data.bin")));
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(run.name(2).toString(), QStringLiteral("data.bin"));
        QVERIFY(run.name(1).isNull());
        const QByteArray stored = run.content(2).toByteArray();
        // The setting decides the stored form. With compression the record must start with a zlib
        // header and inflate to the file; without it the record must equal the file byte for byte.
        if (compress) {
            QVERIFY(stored.startsWith("\x78\x01"));
            QCOMPARE(Inflate(stored), data);
        } else {
            QCOMPARE(stored, data);
            QCOMPARE(run.content(2).isNull(), size == 0); // an empty file clears the column
        }
        QCOMPARE(Listing(run.temp()), QStringList());
        QCOMPARE(run.positions.first(), compress ? 0 : 70); // unchanged until the load
        // The order for a plain upload: the content starts to travel at 70, has arrived at 90, and
        // the bar ends at 100 before it goes back to 0. Compression adds a 50 at its end, except
        // for an empty file, which has nothing to read and does not pass through that value.
        QList<int> milestones{70, 90, 100, 0};
        if (compress && size > 0)
            milestones.prepend(50);
        QVERIFY2(InOrder(run.positions, milestones), Text(run.positions).constData());
        // The last value is the reset to 0 and is left out, since it would break the rising order.
        // For 0, 50, 70, 90, 100, 0 the part up to 100 is compared.
        QVERIFY(std::is_sorted(run.positions.begin(), run.positions.end() - 1));
        if (stored.size() > (1 << 20)) // more than one chunk: the bar moves during the load
            QVERIFY(std::any_of(run.positions.begin(), run.positions.end(),
                                [](int v) { return v > 70 && v < 90; }));
        // An empty file has no content that could take time, so there a timer need not get its
        // turn.
        if (size > 0)
            QVERIFY(pumpedInTime);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);

        bar->setValue(13);
        run.positions.clear();
        pumped = pumpedInTime = false;
        // The marks of a download: reading the record begins at 30 and is over at 40.
        std::tie(travelling, arrived) = std::pair(30, 40);
        const QString dest = userFile(QStringLiteral("copy/out.bin"));
        // The destination gets a folder of its own, so the listing further down shows whether
        // anything besides the finished file was left next to it.
        QDir().mkpath(QFileInfo(dest).path());
        run.download(dest);
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(ReadFile(dest), data);
        QCOMPARE(Listing(QFileInfo(dest).path()), QStringList{QStringLiteral("out.bin")});
        QCOMPARE(Listing(run.temp()), QStringList());
        // The first request was the upload's open dialog and the second is the save dialog, so the
        // file type to check is at index 1.
        QCOMPARE(run.dialogs.asked.size(), 2);
        QCOMPARE(run.dialogs.asked[1].kind, TFileDialog::Kind::Save);
        QCOMPARE(run.dialogs.asked[1].filter, QStringLiteral("Тип файла - bin|*.bin"));
        // Content stored without compression is written as it is, and the window says so.
        QCOMPARE(run.panel(0), compress ? Loaded : korvalen::DownloadWrittenAsStoredText());
        // Inflating ends at 50 + 50 x (output / stored size) while the output has not
        // outgrown the stored content; a file written as stored ends at 100.
        const double share = size == 0 ? 0.0 : compress ? double(size) / double(stored.size()) : 1;
        // If 1025 bytes are stored as a stream of 1036, the share is about 0.989, 50 times that is
        // 49.47, and the bar ends at 99. An empty file gives 50 and content written as stored
        // gives 100. The cap at 1 keeps a file that compressed well, and so outgrows its stored
        // form, from passing 100.
        const int end = 50 + int(std::nearbyint(50 * std::min(1.0, share)));
        milestones = {0, 30, 40, 50, end, 0};
        // With an end of 50 the list would hold 50 twice, but the bar reports that value once
        // because setting it again is no change. The second one is taken out so that InOrder does
        // not wait for it.
        if (end == 50)
            milestones.removeAt(4);
        QVERIFY2(InOrder(run.positions, milestones), Text(run.positions).constData());
        QVERIFY(std::is_sorted(run.positions.begin(), run.positions.end() - 1));
        // The column is NULL for an empty file stored without compression, and then nothing
        // travels. An empty file stored compressed still has a short stream, so it is checked.
        if (!run.content(2).isNull())
            QVERIFY(pumpedInTime);
    }

    // The bare name goes into the first record holding the picked value, exactly; the save
    // dialog offers the stored name's type.
    void namesAndRecords_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("pick");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("stored");
        // The number of the one record that must change, counted from 1 in the order of the
        // values. The loop in the test expects all others to stay empty.
        QTest::addColumn<int>("changed");
        QTest::addColumn<QString>("filter");
        for (const char* backend : {"sqlite", "postgresql"}) {
            const QString b = QString::fromLatin1(backend);
            // The file type offered by the save dialog is cut to three characters: xlsx gives xls.
            // The rows below add that it is taken after the first dot, so archive.tar.gz gives
            // tar, and that a name without a dot gives its own first three characters, REA for
            // README.
            QTest::addRow("%s/cyrillic name", backend)
                << b << QStringList{"a", "b"} << "b"
                << "Карта участка №1.xlsx"
                << "Карта участка №1.xlsx" << 2 << "Тип файла - xls|*.xls";
            // The whole string is one file name on Linux, and the record must still get just the
            // part after the last backslash.
            QTest::addRow("%s/windows path", backend) << b << QStringList{"a"} << "a"
                                                      << "C:\\data\\map.xlsx"
                                                      << "map.xlsx" << 1 << "Тип файла - xls|*.xls";
            // The neighbours are what the value would turn into if its quote were doubled or
            // dropped: a''b and ab. A filter built with the wrong quoting would hit record 1 or 3
            // instead of 2.
            QTest::addRow("%s/quote in value", backend)
                << b << QStringList{"a''b", "a'b", "ab"} << "a'b"
                << "archive.tar.gz"
                << "archive.tar.gz" << 2 << "Тип файла - tar|*.tar";
            // Records 2 and 3 both hold "d". The upload must change record 2 and leave record 3
            // without a name.
            QTest::addRow("%s/same value twice", backend)
                << b << QStringList{"x", "d", "d"} << "d"
                << "README"
                << "README" << 2 << "Тип файла - REA|*.REA";
        }
    }
    void namesAndRecords()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QStringList, values);
        QFETCH(QString, pick);
        QFETCH(QString, file);
        QFETCH(QString, stored);
        QFETCH(int, changed);
        QFETCH(QString, filter);
        QVariantList rows;
        for (const QString& v : values)
            rows << v;
        TransferRun run(backend, rows);
        const QByteArray data = RandomBytes(5000);
        WriteFile(userFile(file), data);
        run.startLoaded();
        run.pick(pick);
        run.upload(userFile(file));
        QCOMPARE(run.recorder.texts(), QStringList());
        // Goes through all records, not just the changed one, so a filter that matched too much is
        // noticed. An untouched record has NULL in both columns, which read as an empty name and
        // empty content.
        for (int id = 1; id <= values.size(); ++id) {
            QCOMPARE(run.name(id).toString(), id == changed ? stored : QString());
            QCOMPARE(Inflate(run.content(id).toByteArray()), id == changed ? data : QByteArray());
        }
        // The same number of rows as before: the upload updated a record and did not insert one.
        QCOMPARE(run.count(), values.size());

        run.pick(pick);
        run.download(userFile(QStringLiteral("back")));
        QCOMPARE(ReadFile(userFile(QStringLiteral("back"))), data);
        QCOMPARE(run.dialogs.asked.size(), 2);
        QCOMPARE(run.dialogs.asked[1].filter, filter);
    }

    // A stored name is staged under its bare name, inside temp; names that are no file
    // name are refused before anything is written.
    void storedNameStagesBareName_data()
    {
        // The part after the last separator counts, and both kinds of slash are separators:
        // dir/sub\y.txt is staged as y.txt. A name is refused when that last part is empty, a dot
        // or two dots, which covers dir/ and dir\.. alike. Dots earlier in the path are dropped
        // with the rest, so ..\..\x gives x.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("staged"); // empty: refused
        QTest::newRow("windows dots") << "..\\..\\x"
                                      << "x";
        QTest::newRow("unix dots") << "../../x"
                                   << "x";
        QTest::newRow("windows path") << "C:\\data\\map.xlsx"
                                      << "map.xlsx";
        QTest::newRow("mixed separators") << "dir/sub\\y.txt"
                                          << "y.txt";
        QTest::newRow("dot dot") << ".."
                                 << "";
        QTest::newRow("ends in dot dot") << "dir\\.."
                                         << "";
        QTest::newRow("dot") << "."
                             << "";
        QTest::newRow("folder only") << "dir/"
                                     << "";
    }
    void storedNameStagesBareName()
    {
        QFETCH(QString, stored);
        QFETCH(QString, staged);
        TransferRun run(QStringLiteral("sqlite"), {"a"});
        run.store(1, stored, QByteArray("hello"));
        run.startLoaded();
        // Taken once the program has started, so files it creates at start are already in the
        // list. The same listing at the end shows that a name with dots in it did not put a file
        // elsewhere in the program's folder.
        const QStringList before = Listing(run.folder.path());
        QStringList stagedWhileAsked;
        // The content is staged before the save dialog opens, so a look into temp at this moment
        // catches the staged file, which is gone again when the download ends.
        run.dialogs.whileAsked = [&](const TFileDialog::Request&) {
            stagedWhileAsked = Listing(run.temp());
        };
        run.pick(QStringLiteral("a"));
        if (staged.isEmpty()) {
            // No answer is queued, because the refusal must come before the dialog; the check on
            // asked confirms that it was not reached.
            QTest::mouseClick(run.form().ToolButton2, Qt::LeftButton);
            QCOMPARE(run.recorder.errors(), 1);
            QVERIFY2(run.recorder.texts().first().contains(QStringLiteral("«%1»").arg(stored)),
                     qPrintable(run.recorder.texts().first()));
            QVERIFY(run.dialogs.asked.isEmpty());
        } else {
            run.download(userFile(QStringLiteral("out")));
            QCOMPARE(run.recorder.texts(), QStringList());
            QCOMPARE(stagedWhileAsked, QStringList{staged});
            QCOMPARE(ReadFile(userFile(QStringLiteral("out"))), QByteArray("hello"));
        }
        QCOMPARE(Listing(run.folder.path()), before);
        QCOMPARE(Listing(run.temp()), QStringList());
        // The user's folder holds the one file the user asked for, or nothing at all after a
        // refusal.
        QCOMPARE(Listing(m_files.path()),
                 staged.isEmpty() ? QStringList() : QStringList{QStringLiteral("out")});
    }

    // Only exactly one complete zlib stream is inflated; anything else is written as it
    // is stored, and the status bar says so.
    void storedContentForms_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("inflated");
        QTest::addColumn<bool>("damaged"); // a zlib header on what is no whole stream
        const QByteArray data = Compressible(50000);
        const QByteArray stream = Zlib(data);
        // The last byte of a zlib stream belongs to its checksum. XOR with a non-zero value is
        // sure to change it, so all the data still inflates and just the final check fails.
        QByteArray badSum = stream;
        badSum[badSum.size() - 1] = char(badSum.back() ^ 0x55);
        QTest::newRow("complete stream") << stream << true << false;
        QTest::newRow("best compression") << Zlib(data, 9) << true << false;
        QTest::newRow("file stored as is") << data << false << false;
        QTest::newRow("wrong Adler-32") << badSum << false << true;
        // Ten bytes are more than the four of the checksum, so the compressed data itself is cut
        // short as well.
        QTest::newRow("truncated stream") << stream.chopped(10) << false << true;
        QTest::newRow("bytes after the stream") << stream + "tail" << false << true;
        // One layer is taken off and no more: the user gets back the zlib file that was stored,
        // not what is inside it.
        QTest::newRow("a zlib file stored as is") << Zlib(Zlib(data)) << true << false;
        // The letter x is 0x78, the usual first byte of a zlib stream. A header must also be a
        // multiple of 31 when its two bytes are read as one number, and x followed by a hyphen is
        // 0x782D, or 30765, which leaves 13. So it counts as a plain file and brings no warning.
        QTest::newRow("x but no zlib header") << QByteArray("x-ray notes") << false << false;
    }
    void storedContentForms()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, inflated);
        QFETCH(bool, damaged);
        TransferRun run(QStringLiteral("sqlite"), {"a"});
        run.store(1, QStringLiteral("f.dat"), content);
        run.startLoaded();
        run.pick(QStringLiteral("a"));
        run.download(userFile(QStringLiteral("f.dat")));
        // Damaged content is still written to the destination, as it is stored, and the user is
        // told with a warning that names the file. Content that does not look like zlib at all is
        // written without a message, and then the status panel alone says it was not inflated.
        if (damaged) {
            QCOMPARE(run.recorder.messages.size(), 1);
            QCOMPARE(run.recorder.messages[0].caption, QStringLiteral("Предупреждение"));
            QVERIFY(run.recorder.texts()[0].contains(QStringLiteral("сжатые данные повреждены")));
            QVERIFY(run.recorder.texts()[0].contains(userFile(QStringLiteral("f.dat"))));
        } else {
            QCOMPARE(run.recorder.texts(), QStringList());
        }
        QCOMPARE(ReadFile(userFile(QStringLiteral("f.dat"))),
                 inflated ? Inflate(content) : content);
        QCOMPARE(run.panel(0), inflated ? Loaded : korvalen::DownloadWrittenAsStoredText());
        QCOMPARE(Listing(run.temp()), QStringList());
        if (!inflated) {
            // The note stays through an upload that stops at its dialog, and goes with the
            // next list load.
            run.dialogs.cancel();
            QTest::mouseClick(run.form().ToolButton1, Qt::LeftButton);
            QCOMPARE(run.panel(0), korvalen::DownloadWrittenAsStoredText());
            // A list load replaces the note. The cancelled upload after it shows that the old note
            // does not come back.
            run.form().Reloadcombobox();
            QCOMPARE(run.panel(0), Loaded);
            run.dialogs.cancel();
            QTest::mouseClick(run.form().ToolButton1, Qt::LeftButton);
            QCOMPARE(run.panel(0), Loaded);
        }
    }

    // A cancelled dialog changes nothing: not the record, not the bar, not the folders.
    void cancelledDialogs_data() { BackendRows({"upload", "download"}); }
    void cancelledDialogs()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        TransferRun run(backend, {"a"});
        run.store(1, QStringLiteral("old.txt"), Zlib(OldContent));
        run.startLoaded();
        run.pick(QStringLiteral("a"));
        ProgressBar* bar = run.form().ProgressBar1;
        // A range and a value that the program does not set itself. An upload cancelled at its
        // dialog must leave both alone, while a download has already read the record by the time
        // it asks, so its bar ends at 0.
        bar->setRange(0, 200);
        bar->setValue(13);
        run.dialogs.cancel();
        QTest::mouseClick(kase == QLatin1String("upload") ? run.form().ToolButton1
                                                          : run.form().ToolButton2,
                          Qt::LeftButton);
        QCOMPARE(run.dialogs.asked.size(), 1);
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(run.name(1).toString(), QStringLiteral("old.txt"));
        QCOMPARE(Inflate(run.content(1).toByteArray()), OldContent);
        QCOMPARE(Listing(run.temp()), QStringList());
        QCOMPARE(Listing(m_files.path()), QStringList());
        QVERIFY(run.loaded());
        if (kase == QLatin1String("upload")) {
            QCOMPARE(bar->maximum(), 200);
            QCOMPARE(bar->value(), 13);
        } else {
            QCOMPARE(bar->value(), 0);
        }
    }

    // A value no record holds any more: the upload refuses and inserts nothing; the
    // download says no file is mapped.
    void noMatchingRecord_data() { BackendRows({"upload", "download"}); }
    void noMatchingRecord()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        TransferRun run(backend, {"a", "b"});
        run.startLoaded();
        run.pick(QStringLiteral("b"));
        // The record is removed behind the window's back. The combo box still lists "b" and it
        // stays picked, so the command meets a value that matches nothing.
        run.db.exec(QStringLiteral("DELETE FROM \"%1\" WHERE \"Interval\" = 'b'").arg(run.table));
        WriteFile(userFile(QStringLiteral("new.bin")), "new");
        // The upload still gets its file, because the missing record shows up after the dialog.
        // The download reads the record first and ends without asking, so it is clicked with no
        // answer queued.
        if (kase == QLatin1String("upload"))
            run.upload(userFile(QStringLiteral("new.bin")));
        else
            QTest::mouseClick(run.form().ToolButton2, Qt::LeftButton);
        QCOMPARE(run.recorder.messages.size(), 1);
        const MessageBox::Message m = run.recorder.messages.first();
        QCOMPARE(m.caption, QStringLiteral("Ошибка"));
        QCOMPARE(m.icon, MessageBox::Icon::None);
        if (kase == QLatin1String("upload"))
            QCOMPARE(m.text,
                     QStringLiteral("Нет записи, у которой поле «Interval» равно «b»; файл не "
                                    "загружен"));
        else
            QCOMPARE(m.text, QStringLiteral("Данному интервалу не сопоставлен файл"));
        // The record "a" is the one left: the refused upload did not add a row for "b", and the
        // checks that follow show that it did not write into "a" either.
        QCOMPARE(run.count(), 1);
        QVERIFY(run.name(1).isNull());
        QVERIFY(run.content(1).isNull());
        QCOMPARE(Listing(run.temp()), QStringList());
        QCOMPARE(Listing(m_files.path()), QStringList{QStringLiteral("new.bin")});
        QCOMPARE(run.items(), QStringList{QStringLiteral("a")}); // reloaded
    }

    // Every failure of an upload leaves the record's old name and old content, reports the
    // file, leaves temp as it found it; the next upload then works.
    void failedUploadKeepsRecord_data()
    {
        BackendRows({"missing source", "missing source, compressed", "no temp folder",
                     "no temp folder, compressed", "staging write fails",
                     "staging write fails, compressed", "content load fails", "update refused",
                     "update skipped", "connection lost", "source is the staged file",
                     "staging folder in use"});
    }
    void failedUploadKeepsRecord()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        // The setting comes from the end of the case's name, so a step that runs in both forms is
        // listed twice. The other cases run without compression.
        const bool compress = kase.endsWith(QLatin1String(", compressed"));
        if (kase.startsWith(QLatin1String("connection lost")) && backend != "postgresql")
            QSKIP("a lost link is a server's");
        TransferRun run(backend, {"a", "b"}, compress);
        run.store(2, QStringLiteral("old.txt"), OldContent);
        const QByteArray data = RandomBytes(3 << 20);
        QString source = userFile(QStringLiteral("new.bin"));
        // The staged file has the bare name of the source and lies directly in temp. Several cases
        // below prepare, shorten or check the file at this path.
        const QString staged = run.temp() + QStringLiteral("/new.bin");
        WriteFile(source, data);
        run.startLoaded();
        run.pick(QStringLiteral("b"));

        // Part of the text the error must contain. It starts as the path the user chose, and a
        // case replaces it where the message has to give a reason or another path.
        QString expected = source; // named in the error
        // What temp must contain after the failure: nothing, unless the case itself put a file
        // there that the program must not touch.
        QStringList tempAfter;
        // Held by pointer so that undo can release them in the middle of the test. If a check
        // fails first and the test returns, they are still released at the end of its scope.
        std::unique_ptr<FileSizeLimit> limit;
        std::unique_ptr<HeldFolder> held;
        // Takes away the cause of the failure, so that the second upload runs under normal
        // conditions. It does nothing for a case that needs no repair.
        std::function<void()> undo = [] {};
        if (kase.startsWith(QLatin1String("missing source"))) {
            QVERIFY(QFile::remove(source));
            expected = QStringLiteral(": нет такого файла или папки"); // ENOENT, in Russian
            WriteFile(staged, "STALE"); // left by an earlier run: neither stored nor deleted
            tempAfter = QStringList{QStringLiteral("new.bin")};
            undo = [&] { WriteFile(source, data); };
        } else if (kase.startsWith(QLatin1String("no temp folder"))) {
            QVERIFY(QDir(run.temp()).removeRecursively());
            expected = QStringLiteral("Нет промежуточной папки «%1»: папка temp должна быть в "
                                      "папке программы «%2». Создайте её; файл «%3» не загружен")
                           .arg(run.temp(), run.folder.path(), source);
            undo = [&] { QDir().mkdir(run.temp()); };
        } else if (kase.startsWith(QLatin1String("staging write fails"))) {
            // The file is 3 MiB of random bytes, which hardly shrink, so the staged file passes 1
            // MiB both as it is and compressed. The write then fails part of the way through.
            limit = std::make_unique<FileSizeLimit>(1 << 20);
            expected = QStringLiteral(": файл слишком велик"); // EFBIG, in Russian
            undo = [&] { limit.reset(); };
        } else if (kase == QLatin1String("content load fails")) {
            // The staged file is emptied after part of it has been sent, so the rest cannot be
            // read. The undo removes the hook, which would otherwise do the same to the second
            // upload.
            run.onPosition = [&](int value) {
                if (value > 70 && value < 90)
                    QFile(staged).resize(0);
            };
            expected = staged;
            undo = [&] { run.onPosition = nullptr; };
        } else if (kase == QLatin1String("update refused")) {
            // The trigger refuses this one name. The record's old values were stored before the
            // trigger existed, and the second upload sends the same name again once undo has
            // dropped the trigger.
            source = userFile(QStringLiteral("refused.bin"));
            WriteFile(source, data);
            expected = QStringLiteral("refused by trigger");
            if (run.db.isPostgres()) {
                run.db.exec(
                    QStringLiteral("CREATE FUNCTION \"refuse_%1\"() RETURNS trigger AS $$ BEGIN IF "
                                   "NEW.\"FileName\" = 'refused.bin' THEN RAISE EXCEPTION 'refused "
                                   "by trigger'; "
                                   "END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
                        .arg(run.table));
                run.db.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON \"%1\" FOR EACH "
                                           "ROW EXECUTE FUNCTION \"refuse_%1\"()")
                                .arg(run.table));
                // The trigger depends on the function, so dropping the function with CASCADE
                // removes both.
                undo = [&] {
                    run.db.exec(
                        QStringLiteral("DROP FUNCTION \"refuse_%1\"() CASCADE").arg(run.table));
                };
            } else {
                run.db.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON \"%1\" WHEN "
                                           "NEW.\"FileName\" = 'refused.bin' BEGIN SELECT "
                                           "RAISE(ABORT, 'refused by trigger'); END")
                                .arg(run.table));
                undo = [&] { run.db.exec(QStringLiteral("DROP TRIGGER refuse")); };
            }
        } else if (kase == QLatin1String("update skipped")) {
            // A trigger drops the update: it changes no record.
            expected = QStringLiteral("База данных не изменила запись таблицы «%1»").arg(run.table);
            if (run.db.isPostgres()) {
                // A BEFORE trigger that returns NULL makes PostgreSQL skip the row without an
                // error. The statement succeeds and reports no changed row, so the program has to
                // look at the count to notice that nothing was stored.
                run.db.exec(QStringLiteral("CREATE FUNCTION \"skip_%1\"() RETURNS trigger AS $$ "
                                           "BEGIN RETURN NULL; END $$ LANGUAGE plpgsql")
                                .arg(run.table));
                run.db.exec(QStringLiteral("CREATE TRIGGER skip BEFORE UPDATE ON \"%1\" FOR EACH "
                                           "ROW EXECUTE FUNCTION \"skip_%1\"()")
                                .arg(run.table));
                undo = [&] {
                    run.db.exec(
                        QStringLiteral("DROP FUNCTION \"skip_%1\"() CASCADE").arg(run.table));
                };
            } else {
                // RAISE(IGNORE) is the counterpart in SQLite: the update of the row is dropped and
                // no error is raised.
                run.db.exec(QStringLiteral("CREATE TRIGGER skip BEFORE UPDATE ON \"%1\" BEGIN "
                                           "SELECT RAISE(IGNORE); END")
                                .arg(run.table));
                undo = [&] { run.db.exec(QStringLiteral("DROP TRIGGER skip")); };
            }
        } else if (kase == QLatin1String("connection lost")) {
            const int pid = run.backendPid();
            QVERIFY(pid > 0);
            // The flag lives in the hook and std::exchange sets it on the first call, so the link
            // is cut once. This is also why the case has no undo: the hook stays in place for the
            // second upload but does nothing, and that upload can finish on a new connection.
            run.onPosition = [&run, pid, cut = false](int value) mutable {
                if (value > 70 && value < 90 && !std::exchange(cut, true))
                    run.db.exec(QStringLiteral("SELECT pg_terminate_backend(?)"), {pid});
            };
            expected = QStringLiteral("связь с сервером потеряна");
        } else if (kase == QLatin1String("source is the staged file")) {
            // The user picks the very path the upload would stage to. The file is the user's own,
            // so it must be refused and still be there with its content afterwards. The undo
            // points source back to the other file, and the staged path is removed by hand before
            // the second upload.
            source = expected = staged;
            WriteFile(source, data);
            tempAfter = QStringList{QStringLiteral("new.bin")};
            undo = [&] { source = userFile(QStringLiteral("new.bin")); };
        } else if (kase == QLatin1String("staging folder in use")) {
            // Takes the lock on temp that a running transfer would hold. The upload must report
            // the folder as taken and not wait for it.
            held = std::make_unique<HeldFolder>(run.temp());
            expected = run.temp();
            undo = [&] { held.reset(); };
        }

        run.upload(source);
        QCOMPARE(run.recorder.errors(), 1);
        const QString error = run.recorder.texts().first();
        QVERIFY2(error.contains(expected), qPrintable(error));
        // Whatever failed, the message names the file the user chose.
        QVERIFY2(error.contains(QStringLiteral("«%1»").arg(source)), qPrintable(error));
        // After a failure the bar is back at 0 and the status panel says that the upload failed,
        // instead of naming the step where it stopped.
        QCOMPARE(run.form().ProgressBar1->value(), 0);
        QCOMPARE(run.panel(0), TransferFailedText(true)); // no step of the upload left
        QCOMPARE(run.name(2).toString(), QStringLiteral("old.txt"));
        QCOMPARE(run.content(2).toByteArray(), OldContent);
        QCOMPARE(run.count(), 2);
        QVERIFY(run.name(1).isNull());
        // In the case without a temp folder there is nothing to list, and the program must not
        // have created one in a way that leaves files behind.
        if (QFileInfo::exists(run.temp()))
            QCOMPARE(Listing(run.temp()), tempAfter);
        if (kase.startsWith(QLatin1String("missing source")))
            QCOMPARE(ReadFile(staged), QByteArray("STALE"));
        if (kase == QLatin1String("source is the staged file"))
            QCOMPARE(ReadFile(staged), data);

        // From here on the same upload is expected to succeed, which shows that the failure left
        // no lock, open transaction or stale state in the program. Messages are cleared first so
        // that an old error is not counted again.
        undo();
        if (kase == QLatin1String("source is the staged file"))
            QVERIFY(QFile::remove(staged));
        run.recorder.messages.clear();
        run.upload(source);
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(run.name(2).toString(), QFileInfo(source).fileName());
        const QByteArray stored = run.content(2).toByteArray();
        QCOMPARE(compress ? Inflate(stored) : stored, data);
        QCOMPARE(Listing(run.temp()), QStringList());
    }

    // A file larger than the column holds is refused with a message naming it, its size and
    // the limit; the record keeps its name and content and temp is left empty. Stored as it
    // is, it is refused before anything is copied into temp (the database's own limit; the
    // file sparse, so that nothing of it is read). Compressed, the stream counts: it is
    // refused once the stream outgrows the column, with most of the file never compressed,
    // and stored when the stream fits. For these SQLite's length limit is lowered on the
    // program's connection, which is the limit its backend reads.
    void tooLargeForColumn_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("kase");
        for (const char* backend : {"sqlite", "postgresql"})
            QTest::addRow("%s/stored as it is", backend)
                << QString::fromLatin1(backend) << QStringLiteral("plain");
        QTest::newRow("sqlite/compressed, outgrows the column") << "sqlite"
                                                                << "outgrows";
        QTest::newRow("sqlite/compressed, fits") << "sqlite"
                                                 << "fits";
    }
    void tooLargeForColumn()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        const bool plain = kase == QLatin1String("plain");
        // The plain case stores the file as it is, so its size on disk is what counts. The other
        // two compress, and there the size of the stream counts.
        TransferRun run(backend, {"a", "b"}, !plain);
        run.store(2, QStringLiteral("old.txt"), OldContent);
        const QString source = userFile(QStringLiteral("большой.bin"));
        qint64 limit = 1000000;
        QByteArray data;
        if (plain) {
            // The file is one byte larger than the limit, the smallest size that must be refused.
            // Setting the length without writing makes it sparse, so a file of about a gigabyte
            // takes almost no space or time.
            limit = backend == QLatin1String("sqlite") ? 1000000000 : 1073741819;
            QFile f(source);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(limit + 1));
        } else {
            // 5 MiB: random bytes, or a repeated line that compresses to a few KiB.
            data = kase == QLatin1String("outgrows")
                       ? RandomBytes(5 << 20)
                       : QByteArray("1000-1050;глина;0.25\n").repeated((5 << 20) / 24);
            WriteFile(source, data);
            // The file as such is larger than the lowered limit in both compressed cases. If the
            // repeated lines are stored anyway, the stream was measured and not the file.
            QVERIFY(data.size() > limit);
        }
        run.startLoaded();
        if (!plain) {
            // The program opens its connection when it starts, so this has to come after
            // startLoaded. Qt hands out the driver's handle as a QVariant, and its type name is
            // checked before the cast because another driver would put a different pointer in it.
            // The limit is a setting of one connection, so the test's own connection can still
            // read and write as before.
            for (const QString& name : QSqlDatabase::connectionNames()) {
                const QVariant v = QSqlDatabase::database(name, false).driver()->handle();
                if (name.startsWith(QLatin1String("korvalen-")) &&
                    qstrcmp(v.typeName(), "sqlite3*") == 0)
                    sqlite3_limit(*static_cast<sqlite3* const*>(v.constData()), SQLITE_LIMIT_LENGTH,
                                  int(limit));
            }
        }
        run.pick(QStringLiteral("b"));
        struct stat before
        {};
        // The modification time of a folder changes when an entry in it is created or removed.
        // Taken before the upload and compared after it, the time reveals even a file that was
        // there for just a moment.
        QCOMPARE(::stat(QFile::encodeName(run.temp()).constData(), &before), 0);
        run.upload(source);
        if (kase == QLatin1String("fits")) {
            QCOMPARE(run.recorder.texts(), QStringList());
            QCOMPARE(Inflate(run.content(2).toByteArray()), data);
            QCOMPARE(Listing(run.temp()), QStringList());
            return;
        }
        QCOMPARE(run.recorder.errors(), 1);
        const QString error = run.recorder.texts().first();
        // The sizes in the message are written with the digit grouping of the Russian locale, so
        // the expected text is built with the same locale instead of plain digits.
        const QLocale russian(QLocale::Russian);
        for (const QString& part :
             {QStringLiteral("Файл «%1» не загружен").arg(source),
              russian.toString(QFileInfo(source).size()) + QStringLiteral(" байт"),
              QStringLiteral("«Content»: не больше ") + russian.toString(limit) +
                  QStringLiteral(" байт")})
            QVERIFY2(error.contains(part), qPrintable(error));
        QCOMPARE(run.name(2).toString(), QStringLiteral("old.txt"));
        QCOMPARE(run.content(2).toByteArray(), OldContent);
        QCOMPARE(Listing(run.temp()), QStringList());
        QCOMPARE(run.form().ProgressBar1->value(), 0);
        if (plain) {
            // Nothing was created in temp, not even for a moment.
            struct stat after
            {};
            QCOMPARE(::stat(QFile::encodeName(run.temp()).constData(), &after), 0);
            QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        } else {
            QVERIFY2(error.contains(QStringLiteral("после сжатия")), qPrintable(error));
            // Compression ran 0..50 with the bytes read: it stopped well before the end.
            QVERIFY2(*std::max_element(run.positions.cbegin(), run.positions.cend()) < 25,
                     Text(run.positions).constData());
        }
    }

    // A download that fails leaves the destination as it was, and nothing behind.
    void failedDownloadKeepsDestination_data()
    {
        BackendRows({"destination write fails", "destination is the staged file",
                     "destination is a folder", "no temp folder", "staging folder in use",
                     "connection lost"});
    }
    void failedDownloadKeepsDestination()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        if (kase == QLatin1String("connection lost") && backend != "postgresql")
            QSKIP("a lost link is a server's");
        // The compression setting applies to uploads. The record is filled with a zlib stream by
        // hand, and the download recognises it by its content.
        TransferRun run(backend, {"a"});
        // Small when stored, large once inflated; several chunks when the link is cut.
        const QByteArray data =
            kase == QLatin1String("connection lost") ? RandomBytes(3 << 20) : Compressible(3 << 20);
        run.store(1, QStringLiteral("map.bin"), Zlib(data));
        QString dest = userFile(QStringLiteral("map.bin"));
        WriteFile(dest, "PREVIOUS");
        const QString staged = run.temp() + QStringLiteral("/map.bin");
        run.startLoaded();
        run.pick(QStringLiteral("a"));

        QString expected = dest;
        std::unique_ptr<FileSizeLimit> limit;
        std::unique_ptr<HeldFolder> held;
        bool heldWhileAsked = false;
        std::function<void()> undo = [] {};
        QString reason; // the system's, in Russian
        if (kase == QLatin1String("destination write fails")) {
            // The stored stream is small and fits under 1 MiB while it is staged. The limit is
            // reached when the 3 MiB it inflates to are written, so it is the destination that
            // fails and not the staging.
            limit = std::make_unique<FileSizeLimit>(1 << 20);
            reason = QStringLiteral(": файл слишком велик");
            undo = [&] { limit.reset(); };
        } else if (kase == QLatin1String("destination is the staged file")) {
            // The user picks the staged file as the place to save to. The undo changes dest back
            // to the usual path, and as the lambdas hold dest by reference, the second download
            // uses the new value.
            dest = expected = staged;
            undo = [&] { dest = userFile(QStringLiteral("map.bin")); };
        } else if (kase == QLatin1String("destination is a folder")) {
            dest = expected = userFile(QStringLiteral("folder"));
            QVERIFY(QDir().mkdir(dest));
            undo = [&] {
                // The folder has to be removed while dest still names it; the line after this one
                // gives dest another path.
                QDir(dest).removeRecursively();
                dest = userFile(QStringLiteral("map.bin"));
            };
        } else if (kase == QLatin1String("no temp folder")) {
            QVERIFY(QDir(run.temp()).removeRecursively());
            expected = QStringLiteral("Нет промежуточной папки «%1»: папка temp должна быть в "
                                      "папке программы «%2». Создайте её; ничего не выгружено")
                           .arg(run.temp(), run.folder.path());
            undo = [&] { QDir().mkdir(run.temp()); };
        } else if (kase == QLatin1String("staging folder in use")) {
            held = std::make_unique<HeldFolder>(run.temp());
            expected = run.temp();
            undo = [&] {
                // The lock is given up first, then a hook is set for the second download. It looks
                // at temp while the save dialog is open and notes whether the program holds the
                // folder at that moment.
                held.reset();
                // The next download holds it, from staging until the file is written.
                run.dialogs.whileAsked = [&](const TFileDialog::Request&) {
                    heldWhileAsked = HeldFolder::Held(run.temp());
                };
            };
        } else if (kase == QLatin1String("connection lost")) {
            // A download holds no transaction: the data layer reads again on a new
            // connection, into a fresh staged file, and the download completes.
            const int pid = run.backendPid();
            QVERIFY(pid > 0);
            bool cut = false;
            // Cut once, while the content is being read. The hook stays set when the data layer
            // reads again and the bar passes the same range, and the flag keeps it from killing
            // the server process a second time. This case succeeds, so it checks its own result
            // and returns early.
            run.onPosition = [&](int value) {
                if (value > 30 && value < 40 && !std::exchange(cut, true))
                    run.db.exec(QStringLiteral("SELECT pg_terminate_backend(?)"), {pid});
            };
            run.download(dest);
            QVERIFY(cut);
            QCOMPARE(run.recorder.texts(), QStringList());
            QCOMPARE(ReadFile(dest), data);
            QCOMPARE(Listing(run.temp()), QStringList());
            return;
        }

        if (kase == QLatin1String("no temp folder") ||
            kase == QLatin1String("staging folder in use"))
            QTest::mouseClick(run.form().ToolButton2, Qt::LeftButton); // fails before asking
        else
            run.download(dest);
        QCOMPARE(run.recorder.errors(), 1);
        const QString error = run.recorder.texts().first();
        QVERIFY2(error.contains(expected) && error.contains(reason), qPrintable(error));
        QCOMPARE(run.form().ProgressBar1->value(), 0);
        QCOMPARE(run.panel(0), TransferFailedText(false));
        // Whatever destination the case used, the user's earlier map.bin must be untouched. The
        // listing after it shows that no partly written file was left beside it.
        QCOMPARE(ReadFile(userFile(QStringLiteral("map.bin"))), QByteArray("PREVIOUS"));
        QCOMPARE(Listing(m_files.path()), kase == QLatin1String("destination is a folder")
                                              ? QStringList({"folder", "map.bin"})
                                              : QStringList{QStringLiteral("map.bin")});
        if (QFileInfo::exists(run.temp()))
            QCOMPARE(Listing(run.temp()), QStringList());

        undo();
        run.recorder.messages.clear();
        run.download(dest);
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(ReadFile(userFile(QStringLiteral("map.bin"))), data);
        QCOMPARE(Listing(run.temp()), QStringList());
        // The flag is set by the hook of one case alone, so it must be true there and false in the
        // others.
        QCOMPARE(heldWhileAsked, kase == QLatin1String("staging folder in use"));
    }

    // Cancelling, by Escape or by the toolbar button, in each phase of a transfer: the record
    // and the destination are as they were, temp is empty and free, the bar is back at 0, the
    // status bar says so, no error is shown, and the next command runs at once.
    void cancelInEachPhase_data()
    {
        BackendRows({"upload staging", "upload staging, compressed", "upload sending",
                     "upload posting", "download reading", "download writing"});
    }
    void cancelInEachPhase()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        const bool upload = kase.startsWith(QLatin1String("upload"));
        // Only the case whose name ends in "compressed" turns the setting on. The download cases
        // run with it off and still read a compressed record, since startReplacing stores one for
        // them.
        TransferRun run(backend, {"a", "b"}, kase.endsWith(QLatin1String("compressed")));
        const QByteArray data = RandomBytes(3 << 20);
        const auto [source, dest] = startReplacing(run, upload, data);
        // With no transfer running there is nothing to cancel, so the button starts out disabled.
        // The same is checked again after the cancel.
        QVERIFY(!run.form().ToolButton9->isEnabled());
        // A cancel rolls back on the connection it ran on; it never drops it.
        const int pid = run.db.isPostgres() ? run.backendPid() : 0;

        // Every other phase by Escape, the rest by the button.
        bool cancelled = false;
        const bool byKey = kase.contains(QLatin1String("staging")) ||
                           kase.contains(QLatin1String("sending")) ||
                           kase.contains(QLatin1String("reading"));
        // A hook may see several values in its range, and the flag lets the first one alone
        // cancel. It is set before the button is checked, so a failed check does not lead to a
        // second try. The check itself shows that the transfer had opened the button by then.
        const auto cancelNow = [&] {
            if (cancelled)
                return;
            cancelled = true;
            QVERIFY(run.form().ToolButton9->isEnabled());
            if (byKey)
                QTest::keyClick(run.form().ComboBox1->lineEdit(), Qt::Key_Escape);
            else
                QTest::mouseClick(run.form().ToolButton9, Qt::LeftButton);
        };
        // Staging and writing start right after the file dialog: the first events they
        // process deliver the cancel.
        if (kase.contains(QLatin1String("staging")) || kase.contains(QLatin1String("writing")))
            run.dialogs.whileAsked = [&](const TFileDialog::Request&) {
                // The bar cannot mark this moment for a plain upload, because it does not move
                // until the load begins at 70. A zero timer started while the dialog is open fires
                // as soon as the transfer handles events.
                QTimer::singleShot(0, run.form().ToolButton9, cancelNow);
            };
        else if (kase == QLatin1String("upload sending"))
            run.onPosition = [&](int v) {
                // Between 70 and 90 the content is on its way to the database, with part of it
                // sent.
                if (v > 70 && v < 90)
                    cancelNow();
            };
        else if (kase == QLatin1String("upload posting"))
            run.onPosition = [&](int v) {
                // At 90 all the content has been sent but the record is not yet posted, so a
                // cancel here must still undo everything.
                if (v == 90)
                    cancelNow();
            };
        else
            run.onPosition = [&](int v) {
                // Between 30 and 40 the record is being read into temp, before the user has been
                // asked for a destination.
                if (v > 30 && v < 40)
                    cancelNow();
            };

        if (upload)
            run.upload(source);
        else
            run.download(dest);
        // Guards the test itself: if the cancel was not given, the comparisons below would be
        // about an ordinary transfer.
        QVERIFY(cancelled);
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(run.form().ProgressBar1->value(), 0);
        QCOMPARE(run.panel(0), TransferCancelledText());
        QCOMPARE(run.name(2).toString(), QStringLiteral("map.bin"));
        // An upload started from the plain old content and a download from the compressed data, so
        // the value to expect depends on the direction.
        QCOMPARE(run.content(2).toByteArray(), upload ? OldContent : Zlib(data));
        QCOMPARE(ReadFile(dest), QByteArray("PREVIOUS"));
        QCOMPARE(Listing(m_files.path()), QStringList({"map.bin", "new.bin"}));
        QCOMPARE(Listing(run.temp()), QStringList());
        // The lock on temp must be gone as well as the files; otherwise the next transfer would be
        // refused because the folder is in use.
        QVERIFY(!HeldFolder::Held(run.temp()));
        QVERIFY(!run.form().ToolButton9->isEnabled());
        QVERIFY(run.form().ToolButton1->isEnabled());
        if (run.db.isPostgres())
            QCOMPARE(run.backendPid(), pid);

        // Both hooks are taken away, so the repeated transfer runs without interference and has to
        // complete.
        run.dialogs.whileAsked = nullptr;
        run.onPosition = nullptr;
        if (upload) {
            run.upload(source);
            QCOMPARE(run.name(2).toString(), QStringLiteral("new.bin"));
        } else {
            run.download(dest);
            QCOMPARE(ReadFile(dest), data);
        }
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(Listing(run.temp()), QStringList());
    }

    // The calls that flush, replace or remove a whole file, the commit and, on PostgreSQL,
    // the update that posts the record run while the window goes on processing events: each
    // is held until a timer of the window's thread has seen it waiting. A cancel while it is
    // held, or its failure, leaves the record, the destination and temp as a cancel or a
    // failure does anywhere else; during a commit, which a cancel could no longer stop, the
    // Cancel button is closed. The ODBC routes run every call of the driver aside: the
    // server's holds are PostgreSQL's, and a commit through the SQLite driver waits for a
    // reader that the test keeps in a transaction (which can only hold the commit, not make
    // it fail: "upload commit, failure" has no row there).
    void windowLiveDuringHeldCall_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("kase");
        QTest::addColumn<QString>("outcome"); // stored, kept (with an error), cancelled
        // Each pair names the held call and what must come of it. A cancel during the commit still
        // ends as stored, because the commit can no longer be stopped, while a cancel during the
        // post or during the flush of the destination ends as cancelled.
        const QList<std::pair<const char*, const char*>> cases = {
            {"upload commit", "stored"},
            {"upload commit, cancel", "stored"},
            {"upload commit, failure", "kept"},
            {"upload post, cancel", "cancelled"},
            {"upload staged removal", "stored"},
            {"download staged sync", "stored"},
            {"download staged sync, failure", "kept"},
            {"download destination flush", "stored"},
            {"download destination flush, cancel", "cancelled"},
            {"download destination flush, failure", "kept"},
            {"download replace", "stored"},
            {"download staged removal", "stored"},
        };
        for (const char* backend : {"sqlite", "postgresql", "odbc-sqlite", "odbc-postgresql"}) {
            const QString name = QString::fromLatin1(backend);
            for (const auto& [kase, outcome] : cases) {
                const QString k = QString::fromLatin1(kase);
                // A post held on the server: PostgreSQL's update waits in a trigger.
                if (k.startsWith(QLatin1String("upload post")) &&
                    !name.endsWith(QLatin1String("postgresql")))
                    continue;
                if (name == QLatin1String("odbc-sqlite") &&
                    k == QLatin1String("upload commit, failure"))
                    continue;
                QTest::addRow("%s/%s", backend, kase) << name << k << QString::fromLatin1(outcome);
            }
        }
    }
    void windowLiveDuringHeldCall()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        QFETCH(QString, outcome);
        const bool upload = kase.startsWith(QLatin1String("upload"));
        const bool fail = kase.endsWith(QLatin1String("failure"));
        const bool cancel = kase.endsWith(QLatin1String("cancel"));
        TransferRun run(backend, {"a", "b"}, false);
        const QByteArray data = RandomBytes(200 << 10);
        const auto [source, dest] = startReplacing(run, upload, data);

        // A PostgreSQL commit waits in a deferred trigger for an advisory lock this test
        // holds (at most 20 s), the update that posts the record in a trigger before it; the
        // trigger refuses the commit for a failure.
        const bool serverHold = run.db.isPostgres() && (kase.contains(QLatin1String("commit")) ||
                                                        kase.contains(QLatin1String("post")));
        const bool post = kase.contains(QLatin1String("post"));
        constexpr int LockKey = 913713;
        // The name is taken from the run's own table, so that runs sharing the server do not
        // replace each other's function. The trigger gets the same name.
        const QString function = run.table + QStringLiteral("_hold");
        const auto dropFunction = qScopeGuard([&] {
            if (serverHold) {
                // The lock is given up before the drop, so that a session still waiting in the
                // trigger can finish. Left in place, its transaction could make the drop wait. As
                // the guard is declared after run, it acts while the test's connection is still
                // open.
                run.db.exec(QStringLiteral("SELECT pg_advisory_unlock_all()"));
                run.db.exec(
                    QStringLiteral("DROP FUNCTION IF EXISTS \"%1\"() CASCADE").arg(function));
            }
        });
        if (serverHold) {
            // The wait is limited by lock_timeout, set for the current transaction alone, so a
            // hold that is not released ends in an error instead of a hang. A failure case raises
            // its exception after the wait. The return value matters for the post: a BEFORE
            // trigger must return NEW or the update would be skipped, while the result of an AFTER
            // trigger is ignored.
            run.db.exec(
                QStringLiteral("CREATE FUNCTION \"%1\"() RETURNS trigger LANGUAGE plpgsql "
                               "AS $$ BEGIN PERFORM set_config('lock_timeout', '20s', "
                               "true); PERFORM pg_advisory_xact_lock(%2); %3 RETURN %4; "
                               "END $$")
                    .arg(function)
                    .arg(LockKey)
                    .arg(fail ? QStringLiteral("RAISE EXCEPTION 'commit refused';") : QString(),
                         post ? QStringLiteral("NEW") : QStringLiteral("NULL")));
            // The two kinds of trigger hold different moments. BEFORE UPDATE waits within the
            // statement that posts the record; a constraint trigger that is initially deferred
            // waits until the transaction commits.
            run.db.exec(
                (post ? QStringLiteral("CREATE TRIGGER \"%1\" BEFORE UPDATE ON \"%2\" FOR EACH "
                                       "ROW EXECUTE PROCEDURE \"%1\"()")
                      : QStringLiteral("CREATE CONSTRAINT TRIGGER \"%1\" AFTER UPDATE ON \"%2\" "
                                       "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE "
                                       "PROCEDURE \"%1\"()"))
                    .arg(function, run.table));
            // Taken last, by the test's session. The lock belongs to the session and not to a
            // transaction, so it stays until it is unlocked. The record was filled before the
            // trigger existed and was not held.
            run.db.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(LockKey));
        }
        // A commit through the SQLite ODBC driver waits while the test's connection reads in
        // a transaction of its own; it is waiting once it keeps new readers out (its pending
        // lock), which a reader that does not wait sees.
        const bool readerHold =
            run.db.viaOdbc() && !run.db.isPostgres() && kase.contains(QLatin1String("commit"));
        // A separate connection whose name includes the table, so that it does not meet one of
        // another row.
        const QString probeName = QStringLiteral("probe-") + run.table;
        bool reading = false;
        // Ends the read transaction if the timer did not get to it, then removes the probe
        // connection. The QSqlDatabase object made for the probe lives in the block below and is
        // gone by then, as Qt wants when a connection is removed.
        const auto dropProbe = qScopeGuard([&] {
            if (reading)
                run.db.exec(QStringLiteral("ROLLBACK"));
            if (readerHold)
                QSqlDatabase::removeDatabase(probeName);
        });
        if (readerHold) {
            QSqlDatabase probe = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), probeName);
            probe.setDatabaseName(run.db.database().databaseName());
            // With no busy timeout the probe is told at once that the database is locked. With a
            // timeout it would sit in the window's thread and keep the timer from doing its work.
            probe.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
            QVERIFY(probe.open());
            // BEGIN alone takes no lock in SQLite. It is the SELECT after it that takes the shared
            // lock and makes the commit of the other connection wait.
            run.db.exec(QStringLiteral("BEGIN"));
            reading = true;
            QCOMPARE(
                run.db.value(QStringLiteral("SELECT count(*) FROM \"%1\"").arg(run.table)).toInt(),
                2);
        }
        // A failed read means that a writer is waiting to commit and keeps new readers out. While
        // the read still works, the commit has not come that far.
        const auto commitWaits = [&] {
            QSqlQuery q(QSqlDatabase::database(probeName, false));
            return !q.exec(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
        };

        const int error = fail ? EIO : 0;
        const QString temp = run.temp() + QLatin1Char('/');
        // Cleared before this row sets its hold and again when it ends, so a hold that a failed
        // row did not use cannot catch a call of the next one.
        held::clear();
        const auto cleared = qScopeGuard([] { held::clear(); });
        if (kase.contains(QLatin1String("commit")) && !serverHold && !readerHold) {
            sqlite3* handle = nullptr;
            // Finds the SQLite handle of the program's own connection; the type name is checked
            // before the cast, as the test's connection or another driver may also be in the list.
            // The hook below has to be set on this very handle.
            for (const QString& name : QSqlDatabase::connectionNames()) {
                const QVariant v = QSqlDatabase::database(name, false).driver()->handle();
                if (name.startsWith(QLatin1String("korvalen-")) &&
                    qstrcmp(v.typeName(), "sqlite3*") == 0)
                    handle = *static_cast<sqlite3* const*>(v.constData());
            }
            QVERIFY(handle);
            // SQLite calls the hook just before it commits, and a result other than 0 turns the
            // commit into a rollback. The hook passes through the same hold as the file calls, so
            // the commit waits there, and in the failure case the held error makes it roll back.
            sqlite3_commit_hook(
                handle,
                [](void*) { return held::reach(held::Call::Commit, QString()) != 0 ? 1 : 0; },
                nullptr);
            held::hold(held::Call::Commit, QString(), true, error);
        } else if (kase.contains(QLatin1String("staged removal"))) {
            // The staged file has the name of the source in an upload and the stored name in a
            // download.
            held::hold(held::Call::Unlink, temp + (upload ? "new.bin" : "map.bin"));
        } else if (kase.contains(QLatin1String("staged sync"))) {
            // Written as a file without a name until it is complete (O_TMPFILE).
            held::hold(held::Call::Fdatasync, temp, true, error);
        } else if (kase.contains(QLatin1String("destination flush"))) {
            // The path ends in a dot because the content is first written to a file beside the
            // destination, whose name begins with the destination's name and a dot, and that file
            // is the one flushed.
            held::hold(held::Call::Fsync, dest + QLatin1Char('.'), true, error);
        } else if (kase.contains(QLatin1String("replace"))) {
            held::hold(held::Call::Rename, dest);
        }

        // The timer sees the call waiting, cancels when asked to, then lets it go on; a
        // cancel of a held post stops it, and the lock is let go afterwards.
        bool seen = false;
        bool cancelOpen = false;
        QTimer tick;
        tick.setInterval(10);
        // Asks in a way that fits the hold: for the server, whether some session waits for the
        // advisory lock; for the SQLite driver, whether the probe is shut out; otherwise, whether
        // a call of this process is held.
        connect(&tick, &QTimer::timeout, [&] {
            const bool waiting =
                serverHold
                    ? run.db.value(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype "
                                                  "= 'advisory' AND NOT granted AND objid = %1")
                                       .arg(LockKey))
                              .toInt() > 0
                : readerHold ? commitWaits()
                             : held::waiting();
            if (seen || !waiting)
                return;
            seen = true;
            // Read before the click, since the click itself may change the state of the button.
            cancelOpen = run.form().ToolButton9->isEnabled();
            if (cancel)
                QTest::mouseClick(run.form().ToolButton9, Qt::LeftButton);
            // Three ways to let the call go on. A commit on the server needs the advisory lock
            // released, a commit through the SQLite driver needs the read transaction ended, and a
            // call held in this process is released directly. A post is not released here at all:
            // the cancel has to end its wait, and the lock is dropped by the guard at the end.
            // Clearing reading tells that guard there is nothing to roll back.
            if (serverHold && !post)
                run.db.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(LockKey));
            else if (std::exchange(reading, false))
                run.db.exec(QStringLiteral("COMMIT"));
            else if (!serverHold)
                held::release();
        });
        tick.start();
        if (upload)
            run.upload(source);
        else
            run.download(dest);
        tick.stop();

        QVERIFY(seen);
        // An upload holds its calls in or after the commit, but for its post.
        QCOMPARE(cancelOpen, !upload || post);
        if (!serverHold && !readerHold) {
            QVERIFY(held::ran());
            QVERIFY(!held::ranOnHoldingThread());
        }
        const bool stored = outcome == QLatin1String("stored");
        // One message for a failure, none for a success or a cancel: a cancel is what the user
        // asked for and is not reported as an error.
        QCOMPARE(run.recorder.texts().size(), outcome == QLatin1String("kept") ? 1 : 0);
        QCOMPARE(run.name(2).toString(),
                 upload && stored ? QStringLiteral("new.bin") : QStringLiteral("map.bin"));
        // A download must not change the record, so its compressed content stays. An upload leaves
        // the new data if it was stored, and the old content otherwise.
        QCOMPARE(run.content(2).toByteArray(), !upload ? Zlib(data) : stored ? data : OldContent);
        if (outcome == QLatin1String("cancelled"))
            QCOMPARE(run.panel(0), TransferCancelledText());
        // The destination changes in one case, a download that was stored. In an upload the same
        // file just stands by and must keep its text.
        QCOMPARE(ReadFile(dest), !upload && stored ? data : QByteArray("PREVIOUS"));
        QCOMPARE(Listing(m_files.path()), QStringList({"map.bin", "new.bin"}));
        QCOMPARE(Listing(run.temp()), QStringList());
        QVERIFY(!HeldFolder::Held(run.temp()));
        QCOMPARE(run.form().ProgressBar1->value(), 0);
        QVERIFY(run.form().ToolButton1->isEnabled());
    }

    // The tool tip's read waits on the server with the window live (the ODBC routes run every
    // call aside, SQLite pumps the window from its wait for the lock) while another session
    // holds the table: PostgreSQL's lock on it, SQLite's write lock of a transaction. A command
    // given meanwhile stops the read, whose tip then says it was not read, and runs once the
    // read has unwound: nothing is refused as busy and the list stays loaded. SQLite's ODBC
    // driver waits for the lock in a busy handler that a stop does not reach: there the
    // command waits for the read, which ends once the other session does.
    void commandsDuringTipRead_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("kase");
        for (const char* backend : {"sqlite", "odbc-postgresql", "odbc-sqlite"}) {
            for (const char* kase : {"content filter", "pick", "upload", "download", "drop",
                                     "settings", "exit", "close box"})
                QTest::addRow("%s/%s", backend, kase)
                    << QString::fromLatin1(backend) << QString::fromLatin1(kase);
        }
    }
    void commandsDuringTipRead()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        TransferRun run(backend, {"a", "b"}, false);
        run.store(2, QStringLiteral("old.txt"), OldContent);
        const QString source = userFile(QStringLiteral("new.bin"));
        const QString dest = userFile(QStringLiteral("map.bin"));
        WriteFile(source, "new content");
        run.startLoaded();
        TForm1& form = run.form();
        // The drop asks the user to confirm, so questions are answered with yes. The earlier asker
        // is put back when the test ends.
        const auto previous = MessageBox::setAsker([](const MessageBox::Message&) { return true; });
        const auto restore = qScopeGuard([&] { MessageBox::setAsker(previous); });
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(source)});
        bool settingsShown = false;
        bool closedAtOnce = true;
        const QString unread = QStringLiteral("Сведения о файле не прочитаны: ");

        const bool pg = run.db.isPostgres();
        // Taken after the list has loaded, so that only the read of the tip meets the lock. BEGIN
        // EXCLUSIVE locks the SQLite file at once, while on PostgreSQL the transaction needs the
        // explicit lock on the table.
        run.db.exec(pg ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN EXCLUSIVE"));
        if (pg)
            run.db.exec(
                QStringLiteral("LOCK TABLE \"%1\" IN ACCESS EXCLUSIVE MODE").arg(run.table));
        bool held = true;
        // May be called by the timer and again by the guard. The exchange lets the first call
        // alone end the transaction.
        const auto release = [&] {
            if (std::exchange(held, false))
                run.db.exec(QStringLiteral("ROLLBACK"));
        };
        const auto released = qScopeGuard(release);
        // Once the read waits for the lock (on SQLite: at the first tick, which comes while the
        // read runs), the command; once the stopped read has unwound (its tip says so), the
        // other session ends. A read the command did not stop is let go after a while.
        const bool stopReaches = backend != QLatin1String("odbc-sqlite");
        // Counted in ticks of 10 ms. Where a stop reaches the read, 500 ticks are a limit of about
        // 5 seconds that should not be met; for the SQLite ODBC driver 20 ticks, about 200 ms, are
        // the normal way for the read to end.
        const int letGoAfter = stopReaches ? 500 : 20;
        bool letGo = false;
        // It is -1 until the command has been given and counts the ticks from then on.
        int ticksSinceCommand = -1;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, [&] {
            if (!held)
                return;
            if (ticksSinceCommand >= 0) {
                // The lock is released when the tip reports that the read was stopped, or when the
                // count passes the limit. letGo keeps the two apart, so that a read which merely
                // outlasted the lock is not taken for a stopped one.
                letGo = ++ticksSinceCommand > letGoAfter;
                if (letGo || form.ComboBox1->toolTip().startsWith(unread))
                    release();
                return;
            }
            // On PostgreSQL the command waits until the server lists a lock request on this table
            // that has not been granted, which means that the read has reached the lock.
            if (pg && run.db.value(QStringLiteral("SELECT count(*) FROM pg_locks WHERE relation = "
                                                  "'\"%1\"'::regclass AND NOT granted")
                                       .arg(run.table))
                              .toInt() == 0)
                return;
            // Set before the command is given, so later ticks take the branch above and the
            // command is not given twice.
            ticksSinceCommand = 0;
            if (kase == QLatin1String("content filter")) {
                run.option(1)->click(); // records with a file
            } else if (kase == QLatin1String("pick")) {
                run.pick(QStringLiteral("a"));
            } else if (kase == QLatin1String("upload")) {
                run.upload(source);
            } else if (kase == QLatin1String("download")) {
                run.download(dest);
            } else if (kase == QLatin1String("drop")) {
                // A drop is sent as Qt would deliver it: first the drag enters the window, then
                // the drop follows at the same place.
                QDragEnterEvent enter(QPoint(10, 60), Qt::CopyAction, &mime, Qt::LeftButton,
                                      Qt::NoModifier);
                QApplication::sendEvent(&form, &enter);
                QDropEvent drop(QPointF(10, 60), Qt::CopyAction, &mime, Qt::LeftButton,
                                Qt::NoModifier);
                QApplication::sendEvent(&form, &drop);
            } else if (kase == QLatin1String("settings")) {
                // The settings window is closed as soon as it appears, since nobody is there to do
                // it. The flag proves that it did open.
                WhenShown(&run.settings(), [&] {
                    settingsShown = true;
                    run.settings().reject();
                });
                QTest::mouseClick(form.ToolButton8, Qt::LeftButton);
            } else if (kase == QLatin1String("exit")) {
                QTest::mouseClick(form.ToolButton4, Qt::LeftButton);
            } else {
                closedAtOnce = form.close();
            }
        });
        tick.start();
        QString tipOfRead;
        // The pick returns once the read has ended or was stopped. The tip is copied straight
        // away, before the waiting command runs and puts another text there.
        const auto read = [&] {
            run.pick(QStringLiteral("b"));
            tipOfRead = form.ComboBox1->toolTip();
        };
        // Exit ends the application's event loop, so there has to be one. The read is queued to
        // start inside exec(), and the result 0 tells a normal exit from the timer's 1.
        if (kase == QLatin1String("exit")) {
            QTimer::singleShot(0, read);
            QTimer never; // a hang fails instead
            never.setSingleShot(true);
            connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(1); });
            never.start(60000);
            QCOMPARE(QApplication::exec(), 0);
        } else {
            read();
        }

        // The first check makes sure the command was given while the read was running. The second
        // makes sure that the read ended because of the command, wherever a stop can reach it.
        QVERIFY(ticksSinceCommand >= 0);
        QVERIFY(!stopReaches || !letGo);
        QVERIFY2(tipOfRead.startsWith(unread), qPrintable(tipOfRead));
        // Stopped by the command, not ended by the wait's timeout (a busy record).
        if (stopReaches)
            QCOMPARE(tipOfRead, unread + korvalen::Cancelled().message());
        // The command may still be waiting when the read returns, so its effect is awaited and not
        // compared at once. With the content filter on, "b" is the one record that has a file.
        if (kase == QLatin1String("content filter")) {
            QTRY_COMPARE(run.items(), QStringList{QStringLiteral("b")});
            QCOMPARE(form.RadioGroup1->itemIndex(), 1);
        } else if (kase == QLatin1String("pick")) {
            QTRY_COMPARE(form.ComboBox1->toolTip(), QStringLiteral("Нет файла"));
            QCOMPARE(form.FilterValue, QStringLiteral("a"));
        } else if (kase == QLatin1String("upload") || kase == QLatin1String("drop")) {
            QTRY_COMPARE(run.name(2).toString(), QStringLiteral("new.bin"));
            QCOMPARE(run.content(2).toByteArray(), QByteArray("new content"));
        } else if (kase == QLatin1String("download")) {
            // The old content is stored without compression, so it reaches the destination
            // unchanged.
            QTRY_COMPARE(ReadFile(dest), OldContent);
        } else if (kase == QLatin1String("settings")) {
            QTRY_VERIFY(settingsShown);
        } else if (kase == QLatin1String("close box")) {
            // The close is put off while the read runs, so close() answers false, and the window
            // goes away a little later by itself.
            QVERIFY(!closedAtOnce);
            QTRY_VERIFY(!form.isVisible());
        }
        // After exit or the close box the window is gone, so its controls and list are checked in
        // the other cases alone.
        if (kase != QLatin1String("exit") && kase != QLatin1String("close box")) {
            QTRY_VERIFY(!held);
            QTRY_VERIFY(!form.transferring() && run.controlsEnabled());
            if (kase != QLatin1String("content filter"))
                QCOMPARE(run.items(), QStringList({"a", "b"}));
        }
        QCOMPARE(run.recorder.texts(), QStringList());
    }

    // A file dropped onto the window is uploaded into the picked value once the user has
    // confirmed it; several files, a folder, no picked value, or a No are refused or end
    // with nothing stored.
    void dropFile_data()
    {
        BackendRows({"one file", "answered no", "several files", "folder", "no value picked"});
    }
    void dropFile()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        TransferRun run(backend, {"a", "b"});
        run.store(2, QStringLiteral("old.txt"), OldContent);
        const QByteArray data = RandomBytes(200000);
        const QString source = userFile(QStringLiteral("dropped.bin"));
        WriteFile(source, data);
        run.startLoaded();
        if (kase != QLatin1String("no value picked"))
            run.pick(QStringLiteral("b"));

        QList<QUrl> urls{QUrl::fromLocalFile(source)};
        // Left empty when the drop leads to the question. The checks below use this to choose
        // between a question that was asked and a message that refused.
        QString refusal;
        if (kase == QLatin1String("several files")) {
            WriteFile(userFile(QStringLiteral("second.bin")), "x");
            urls << QUrl::fromLocalFile(userFile(QStringLiteral("second.bin")));
            refusal = QStringLiteral("Перетащите один файл: за раз загружается только один файл");
        } else if (kase == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(userFile(QStringLiteral("folder"))));
            urls = {QUrl::fromLocalFile(userFile(QStringLiteral("folder")))};
            refusal = QStringLiteral("«%1» — папка; загрузить можно только файл")
                          .arg(userFile(QStringLiteral("folder")));
        } else if (kase == QLatin1String("no value picked")) {
            refusal = QStringLiteral("Не выбрано фильтр-значение");
        }
        QStringList asked;
        // Records the question and answers it; the answer is no in one case alone. The function
        // refers to locals of this test, so the guard after it must put the old one back before
        // they go out of scope.
        const auto previous = MessageBox::setAsker([&](const MessageBox::Message& m) {
            asked << m.caption + QLatin1Char('|') + m.text;
            return kase != QLatin1String("answered no");
        });
        const auto restore = qScopeGuard([&] { MessageBox::setAsker(previous); });

        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 60), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&run.form(), &enter);
        // Both events are accepted even for several files or a folder. The user then gets a
        // message that says why, instead of a drop that silently does nothing.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 60), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&run.form(), &drop);
        QVERIFY(drop.isAccepted());
        // The drop event returns before the question or the refusal appears, so the test first
        // waits for one of them and then for the transfer to finish. The short wait after that
        // gives anything still queued a chance to run before the state is compared.
        QTRY_VERIFY(!run.recorder.messages.isEmpty() || !asked.isEmpty());
        QTRY_VERIFY(!run.form().transferring());
        QTest::qWait(50);

        const bool stored = kase == QLatin1String("one file");
        if (refusal.isEmpty()) {
            QCOMPARE(asked, QStringList{QStringLiteral("Подтверждение|Загрузить файл «%1» к "
                                                       "фильтр-значению «b»?")
                                            .arg(source)});
            QCOMPARE(run.recorder.texts(), QStringList());
        } else {
            QCOMPARE(asked, QStringList());
            QCOMPARE(run.recorder.texts(), QStringList{refusal});
        }
        QCOMPARE(run.name(2).toString(), stored ? QStringLiteral("dropped.bin") : "old.txt");
        const QByteArray content = run.content(2).toByteArray();
        // The setting compresses, so a stored file has to be inflated. The old content was written
        // without compression and is compared as it is.
        QCOMPARE(stored ? Inflate(content) : content, stored ? data : OldContent);
        QVERIFY(run.name(1).isNull());
        QCOMPARE(Listing(run.temp()), QStringList());
        // The open dialog was never asked.
        QCOMPARE(run.dialogs.asked.size(), 0);
        if (stored)
            QCOMPARE(run.panel(0), Loaded);
    }

    // The combo box's tool tip tells what the picked value's record stores, and follows an
    // upload into it.
    void storedFileToolTip_data()
    {
        BackendRows({"compressed", "raw", "empty file", "no file", "stored path"});
    }
    void storedFileToolTip()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        TransferRun run(backend, {"a", "b"}, false);
        const QByteArray data = Compressible(100000);
        QString expected;
        if (kase == QLatin1String("compressed")) {
            const QByteArray stored = Zlib(data);
            run.store(2, QStringLiteral("map.bin"), stored);
            // The size in the tip is that of the stored stream, not of the file inside it.
            expected = QStringLiteral("Файл: map.bin\nРазмер: %1 байт\nСжат (zlib): да")
                           .arg(stored.size());
        } else if (kase == QLatin1String("raw")) {
            run.store(2, QStringLiteral("map.bin"), data);
            expected = QStringLiteral("Файл: map.bin\nРазмер: 100000 байт\nСжат (zlib): нет");
        } else if (kase == QLatin1String("empty file")) {
            // A NULL content with a name is an empty file of 0 bytes. The case after it has
            // neither name nor content, and there the tip says that there is no file.
            run.store(2, QStringLiteral("empty.txt"), QVariant(QMetaType::fromType<QByteArray>()));
            expected = QStringLiteral("Файл: empty.txt\nРазмер: 0 байт\nСжат (zlib): нет");
        } else if (kase == QLatin1String("no file")) {
            expected = QStringLiteral("Нет файла");
        } else {
            // The record holds a whole path, and the tip shows the part after the last backslash.
            run.store(2, QStringLiteral("C:\\maps\\x.dat"), QByteArray("xyz"));
            expected = QStringLiteral("Файл: x.dat\nРазмер: 3 байт\nСжат (zlib): нет");
        }
        run.store(1, QStringLiteral("other.bin"), QByteArray("other"));
        run.startLoaded();
        // No value is picked after the list has loaded, so there is no record to describe yet.
        QCOMPARE(run.form().ComboBox1->toolTip(), QString());
        run.pick(QStringLiteral("b"));
        QCOMPARE(run.form().ComboBox1->toolTip(), expected);
        run.pick(QStringLiteral("a"));
        QCOMPARE(run.form().ComboBox1->toolTip(),
                 QStringLiteral("Файл: other.bin\nРазмер: 5 байт\nСжат (zlib): нет"));

        const QString source = userFile(QStringLiteral("new.bin"));
        WriteFile(source, "12345678");
        run.upload(source);
        QCOMPARE(run.recorder.texts(), QStringList());
        // The tip is compared without a new pick: the upload itself must have brought it up to
        // date. The eight bytes are stored as they are, which gives the size and the "no" for
        // compression.
        QCOMPARE(run.form().ComboBox1->toolTip(),
                 QStringLiteral("Файл: new.bin\nРазмер: 8 байт\nСжат (zlib): нет"));
    }

    // An upload killed while its content streams into the record: the database keeps the
    // old name and content, and the staged file it left is never stored in place of the
    // next one.
    void killedUploadKeepsRecord_data() { KORVALEN_BACKEND_ROWS(); }
    void killedUploadKeepsRecord()
    {
        KORVALEN_FETCH_BACKEND();
        TransferRun run(backend, {"a", "b"}, false);
        run.store(2, QStringLiteral("old.txt"), OldContent);
        const QString source = userFile(QStringLiteral("big.bin"));
        WriteFile(source, RandomBytes(8 << 20));

        // The upload runs in a process of its own, because a kill gives it no chance to clean up
        // and must not end the test. The window in this process is started later, on the same
        // folder and table.
        TransferChild child(run.folder.path(), run.table);
        child.upload(QStringLiteral("b"), source, false, QStringLiteral("streaming"));
        // The child reports that it has stopped in the middle of the stream, so the kill is sure
        // to hit an upload that is half done.
        QCOMPARE(child.waitFor(QStringLiteral("held ")), QStringLiteral("held streaming"));
        child.kill();
        QCOMPARE(child.process.exitStatus(), QProcess::CrashExit);
        // The old record can be judged, and the next upload can change it, once the dead session
        // holds no lock on the table. The server may need a while to notice that its client is
        // gone, hence the 20 seconds.
        if (run.db.isPostgres()) // the server ends the dead session's transaction
            QTRY_COMPARE_WITH_TIMEOUT(
                run.db
                    .value(QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_class c ON "
                                          "c.oid = l.relation WHERE c.relname = ?"),
                           {run.table})
                    .toInt(),
                0, 20000);
        QCOMPARE(run.name(2).toString(), QStringLiteral("old.txt"));
        QCOMPARE(run.content(2).toByteArray(), OldContent);
        QCOMPARE(Listing(run.temp()), QStringList{QStringLiteral("big.bin")});

        // The same file name with other, much shorter content. If the leftover in temp were used,
        // 8 MiB of the old bytes would be stored instead of these 1500.
        const QByteArray newer = RandomBytes(1500, 9);
        WriteFile(source, newer);
        run.startLoaded();
        run.pick(QStringLiteral("b"));
        run.upload(source);
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(run.name(2).toString(), QStringLiteral("big.bin"));
        QCOMPARE(run.content(2).toByteArray(), newer);
        QCOMPARE(Listing(run.temp()), QStringList());
    }

    // While a transfer runs, upload, download and settings wait; a content-filter change
    // is applied after it; exit and the close box take effect once its transaction ended.
    void oneCommandAtATime_data()
    {
        QTest::addColumn<bool>("viaExit");
        QTest::newRow("exit") << true;
        QTest::newRow("close box") << false;
    }
    void oneCommandAtATime()
    {
        QFETCH(bool, viaExit);
        TransferRun run(QStringLiteral("sqlite"), {"a", "b"}, false);
        const QByteArray data = RandomBytes(3 << 20);
        WriteFile(userFile(QStringLiteral("new.bin")), data);
        run.startLoaded();
        run.pick(QStringLiteral("b"));
        TForm1& form = run.form();

        QList<bool> enabled;
        QStringList itemsDuring;
        bool closed = true;
        bool tried = false;
        // Acts once, at the first value between 70 and 90, when the upload is sending its content
        // inside a transaction.
        run.onPosition = [&](int value) {
            if (value <= 70 || value >= 90 || std::exchange(tried, true))
                return;
            // The order matches the list expected below: upload, download and settings are
            // disabled, the other two stay enabled.
            for (QToolButton* b : {form.ToolButton1, form.ToolButton2, form.ToolButton8,
                                   form.ToolButton6, form.ToolButton4})
                enabled << b->isEnabled();
            // A disabled button takes no click, so the handlers are called directly. Each must
            // refuse by itself, which accounts for the three equal warnings.
            form.ToolButton1Click();
            form.ToolButton2Click();
            form.ToolButton8Click();
            // The filter is changed during the upload, but the list must stay as it is until the
            // upload has ended. Afterwards "b" has a file, so the records without one are just
            // "a".
            run.option(2)->click(); // records without a file
            itemsDuring = run.items();
            if (viaExit)
                QTest::mouseClick(form.ToolButton4, Qt::LeftButton);
            else
                closed = form.close();
        };
        bool finished = false;
        // Started from inside exec(), so that an exit given in the middle has an event loop to
        // end. finished is set after the upload has returned, which shows that the exit did not
        // cut it off.
        QTimer::singleShot(0, [&] {
            run.upload(userFile(QStringLiteral("new.bin")));
            finished = true;
        });
        QTimer never; // a hang fails instead
        never.setSingleShot(true);
        connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        never.start(60000);
        QCOMPARE(QApplication::exec(), 0);

        QVERIFY(finished);
        QCOMPARE(enabled, QList<bool>({false, false, false, true, true}));
        QCOMPARE(run.recorder.texts(),
                 QStringList(3, QStringLiteral("Идёт передача файла; дождитесь её завершения")));
        QCOMPARE(run.recorder.messages.first().caption, QStringLiteral("Предупреждение"));
        QCOMPARE(itemsDuring, QStringList({"a", "b"}));
        QVERIFY(viaExit || !closed);
        QCOMPARE(run.name(2).toString(), QStringLiteral("new.bin"));
        QCOMPARE(run.content(2).toByteArray(), data);
        QCOMPARE(run.items(), QStringList{QStringLiteral("a")});
        QVERIFY(form.ToolButton1->isEnabled() && form.ToolButton2->isEnabled() &&
                form.ToolButton8->isEnabled());
        QVERIFY(!form.isVisible()); // quitting closes the windows too
        QVERIFY(!form.transferring());
    }

    // The status texts in their order; the routines leave the working table active, with
    // no filter and filtering on.
    void statusTextsAndTableAfterwards()
    {
        TransferRun run(QStringLiteral("sqlite"), {"a", "b"});
        WriteFile(userFile(QStringLiteral("x.txt")), "x");
        run.startLoaded();
        // The two routines are called directly with the program's own table and dialogs, but with
        // a recording status panel, so that each text can be seen and not just the last one.
        TDM& dm = run.project->DM();
        korvalen::data::TableDataset& table = dm.ADOTable1;
        RecordedPanels panels;
        // The answers are used in the order they were queued: the first goes to the open dialog of
        // ExportFile, the second to the save dialog of ImportFile.
        run.dialogs.choose(userFile(QStringLiteral("x.txt")));
        run.dialogs.choose(userFile(QStringLiteral("y.txt")));
        const korvalen::Settings& s = dm.settings;
        // ExportFile puts the user's file into the record and ImportFile brings it back out, as
        // the files x.txt and y.txt show.
        korvalen::ExportFile(QStringLiteral("b"), s.Filtr(), s.Def(), s.Fields(), table, panels,
                             dm.OpenDialog1, run.form().ProgressBar1, true);
        QCOMPARE(panels.texts,
                 QStringList({"Сжатие файла...", "Экспортирование файла...",
                              "загрузка файла экспорта...", "Экспортирование завершено..."}));
        QVERIFY(table.active());
        QVERIFY(table.filtered());
        QVERIFY(table.filter() == korvalen::data::Filter::none());
        QCOMPARE(run.form().ProgressBar1->value(), 0);

        panels.texts.clear();
        // Switched off on purpose. Filtering is on again after ImportFile, so the routine itself
        // must have turned it on.
        table.setFiltered(false);
        korvalen::ImportFile(QStringLiteral("b"), s.Filtr(), s.Def(), s.Fields(), table, panels,
                             dm.SaveDialog1, run.form().ProgressBar1);
        QCOMPARE(panels.texts,
                 QStringList({"Импортирование файла...", "загрузка файла импорта...",
                              "Декомпрессия файла...", "Импортирование завершено..."}));
        QVERIFY(table.active());
        QVERIFY(table.filtered());
        QVERIFY(table.filter() == korvalen::data::Filter::none());
        QCOMPARE(ReadFile(userFile(QStringLiteral("y.txt"))), QByteArray("x"));
        QVERIFY(run.recorder.messages.isEmpty());
    }
    // A database that takes no writes: the list, its tool-tip and a download work, and an
    // upload is refused with the reason before anything is staged, the record as it was.
    void readOnlyDatabase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("kase");
        QTest::addColumn<QString>("reason");
        const QString standby = QStringLiteral("сервер только для чтения: это резервный сервер");
        QTest::newRow("postgresql/standby") << "postgresql"
                                            << "standby" << standby;
        QTest::newRow("odbc-postgresql/standby") << "odbc-postgresql"
                                                 << "standby" << standby;
        QTest::newRow("postgresql/read-only user")
            << "postgresql"
            << "read-only user"
            << "база данных только для чтения: для неё или для пользователя включён параметр "
               "default_transaction_read_only";
        QTest::newRow("sqlite/read-only file") << "sqlite"
                                               << "read-only file"
                                               << "файл базы данных открыт только для чтения";
        QTest::newRow("odbc-sqlite/read-only file")
            << "odbc-sqlite"
            << "read-only file"
            << "файл базы данных только для чтения: у пользователя нет права записи";
        QTest::newRow("sqlite/read-only folder") << "sqlite"
                                                 << "read-only folder"
                                                 << "папка файла базы данных только для чтения";
    }
    void readOnlyDatabase()
    {
        KORVALEN_FETCH_BACKEND();
        QFETCH(QString, kase);
        QFETCH(QString, reason);
        if (kase == QLatin1String("standby") && korvalen::testing::standbyPort().isEmpty())
            QSKIP(korvalen::testing::noStandby());
        TransferRun run(backend, {"a", "b"});
        const QByteArray data = Compressible(300000);
        run.store(2, QStringLiteral("map.bin"), Zlib(data));
        const QString dbFile = run.folder.file(QStringLiteral("test.sqlite"));
        // A mount is undone when its object goes. The list is declared after run, so the mounts
        // are gone before the program's folder is cleaned up.
        std::vector<std::unique_ptr<Mount>> mounts;
        std::function<void()> undo;
        const auto restore = qScopeGuard([&] {
            if (undo)
                undo();
        });
        if (kase == QLatin1String("standby")) {
            // The table and its record were created on the main server, so the standby must have
            // them before the program looks. From then on the program works on the standby, while
            // the test's connection stays with the main server.
            QVERIFY(korvalen::testing::standbyCaughtUp(run.db.database()));
            run.folder.writeUdl(korvalen::testing::onStandby(run.db.initString()));
        } else if (kase == QLatin1String("read-only user")) {
            // The process id is part of the name, because roles are shared by the whole server. A
            // role of the same name left by an earlier process is dropped first.
            const QString role =
                QStringLiteral("korvalen_ro_%1").arg(QCoreApplication::applicationPid());
            run.db.exec(QStringLiteral("DROP ROLE IF EXISTS %1").arg(role));
            run.db.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'ro'").arg(role));
            undo = [&run, role] {
                // PostgreSQL does not drop a role that still has privileges on a table, so they
                // are revoked first.
                run.db.exec(QStringLiteral("REVOKE ALL ON \"%1\" FROM %2").arg(run.table, role));
                run.db.exec(QStringLiteral("DROP ROLE %1").arg(role));
            };
            // The role may update the table. The refusal must therefore come from its read-only
            // setting and not from a missing privilege.
            run.db.exec(
                QStringLiteral("GRANT SELECT, UPDATE ON \"%1\" TO %2").arg(run.table, role));
            // Such a setting applies to sessions that begin after it, so it is made before the
            // program connects.
            run.db.exec(
                QStringLiteral("ALTER ROLE %1 SET default_transaction_read_only = on").arg(role));
            run.folder.writeUdl(
                QStringLiteral("Provider=PostgreSQL;Data Source=%1:%2;Initial Catalog=%3;User "
                               "ID=%4;Password=ro")
                    .arg(qEnvironmentVariable("KORVALEN_TEST_PG_HOST"),
                         qEnvironmentVariable("KORVALEN_TEST_PG_PORT"),
                         qEnvironmentVariable("KORVALEN_TEST_PG_DB"), role));
        } else if (kase == QLatin1String("read-only file")) {
            // Permissions do not stop root, so the file is covered by a read-only mount instead.
            // Where no mount can be made the row is skipped, as the database would accept the
            // write.
            if (::geteuid() == 0) {
                mounts.push_back(Mount::ReadOnly(dbFile));
                if (!mounts.back())
                    QSKIP("root ignores permissions, and no read-only bind mount can be made here");
            } else {
                QVERIFY(QFile::setPermissions(dbFile, QFile::ReadOwner));
                undo = [dbFile] {
                    QFile::setPermissions(dbFile, QFile::ReadOwner | QFile::WriteOwner);
                };
            }
        } else if (::geteuid() == 0) {
            // The folder read-only, the file and temp in it still writable.
            for (const QString& path : {dbFile, run.temp(), run.folder.path()}) {
                mounts.push_back(path == run.folder.path() ? Mount::ReadOnly(path)
                                                           : Mount::Writable(path));
                if (!mounts.back())
                    QSKIP("root ignores permissions, and no bind mount can be made here");
            }
        } else {
            const QString folder = run.folder.path();
            // SQLite creates its journal beside the database, so a folder that takes no new
            // entries stops a write even though the file is writable. Temp is a folder with
            // permissions of its own and can still be written, so the refusal has nothing to do
            // with staging.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
            undo = [folder] {
                QFile::setPermissions(folder,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            };
        }

        // The read-only state is in place before the start, so the list, the tip and the download
        // all have to work under it.
        run.startLoaded();
        QCOMPARE(run.items(), QStringList({"a", "b"}));
        run.pick(QStringLiteral("b"));
        QVERIFY(run.form().ComboBox1->toolTip().startsWith(QStringLiteral("Файл: map.bin")));
        const QString dest = userFile(QStringLiteral("map.bin"));
        run.download(dest);
        QCOMPARE(run.recorder.texts(), QStringList());
        QCOMPARE(ReadFile(dest), data);

        const QString source = userFile(QStringLiteral("new.bin"));
        WriteFile(source, "NEW CONTENT");
        struct stat before
        {};
        QCOMPARE(::stat(QFile::encodeName(run.temp()).constData(), &before), 0);
        run.upload(source);
        QCOMPARE(run.recorder.errors(), 1);
        const QString error = run.recorder.texts().first();
        // The message has to name the file first and then give the reason, and each kind of
        // read-only database has a reason of its own.
        QVERIFY2(error.startsWith(QStringLiteral("Файл «%1» не загружен: ").arg(source)),
                 qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        // Nothing was created in temp, not even for a moment.
        struct stat after
        {};
        QCOMPARE(::stat(QFile::encodeName(run.temp()).constData(), &after), 0);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(Listing(run.temp()), QStringList());
        QCOMPARE(run.name(2).toString(), QStringLiteral("map.bin"));
        // Read on the test's own connection, which for the standby rows means the main server.
        QCOMPARE(run.content(2).toByteArray(), Zlib(data));
        QVERIFY(run.controlsEnabled());
    }
};

// The class with Q_OBJECT is declared in a source file and not in a header, so its generated code
// has to be included below, after the class.
QTEST_MAIN(TestTransfer)
#include "tst_transfer.moc"
