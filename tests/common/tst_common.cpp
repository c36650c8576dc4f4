/*
 * Checks the helpers shared by the program (running a blocking call aside, pumping events,
 * choosing and making folders, message boxes, error texts) against the real file system,
 * environment and event queue. Several helpers keep state for the whole process: the cancel
 * request, the executable's folder, the presenter and asker of message boxes. A test that replaces
 * such state hands the old one back before it ends, as the tests after it run in the same process.
 * The folder tests work inside a temporary folder of their own, so neither the user's home nor an
 * earlier run affects them.
 */
#include "common/Aside.h"
#include "common/Cancel.h"
#include "common/Error.h"
#include "common/Guard.h"
#include "common/MessageBox.h"
#include "common/Paths.h"
#include "common/Pump.h"
#include "common/SystemError.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <QSaveFile>
#include <QtTest>
#include <thread>
#include <unistd.h>

using namespace korvalen;

namespace {
// Sets environment variables (an empty value unsets one) and puts them back at its end.
class EnvironmentScope
{
public:
    // Each variable is saved before it is changed, in the order given. Name a variable once only:
    // a second entry would save the value the first one had just set, and the destructor, going
    // through the list in the same order, would end on that.
    EnvironmentScope(std::initializer_list<std::pair<const char*, QString>> values)
    {
        for (const auto& [name, value] : values) {
            // Whether the variable was set is kept apart from its value, since a variable set to
            // nothing and one that is absent both read as empty bytes.
            m_saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value.toLocal8Bit());
        }
    }
    ~EnvironmentScope()
    {
        // Runs on every way out of the test, also when a failed check returns early.
        for (const Saved& s : m_saved) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }
    // A copy would put the variables back a second time, at its own end.
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    struct Saved
    {
        // Only the pointer is kept, so the name must outlive the scope; the string literals used
        // here do.
        const char* name;
        bool set;
        // The raw bytes, so that the old value returns without a conversion to text and back.
        QByteArray value;
    };
    QList<Saved> m_saved;
};
} // namespace

// QtTest finds the tests through the meta-object: a private slot is a test, and one whose name
// ends in _data fills the table of its namesake, which then runs once for each row and reads it
// with QFETCH.
class TestCommon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A blocking call runs on a thread of its own while this thread's timers fire: the call
    // ends only once a timer has let it. Its result and its exception come back here, and a
    // cancel requested meanwhile does not stop it.
    void runAsideKeepsEventsGoing()
    {
        // Written by the timer on this thread and read by the call on the other one, hence atomic.
        std::atomic<bool> letGo{false};
        std::thread::id ranOn;
        // Fires only if this thread handles events while RunAside waits. The cancel is requested
        // before the call is let go, so it is surely pending when the result comes back.
        QTimer::singleShot(30, [&] {
            RequestCancel();
            letGo = true;
        });
        const int result = RunAside([&] {
            ranOn = std::this_thread::get_id();
            // Waits at most 1000 times 10 ms, about ten seconds. If the timer never fires, the
            // result is 0 and the test fails instead of hanging.
            for (int i = 0; i < 1000 && !letGo; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return letGo ? 42 : 0;
        });
        // Cleared before the checks: a failed one returns at once, and the request would then
        // reach the tests that follow.
        ClearCancelRequest();
        QCOMPARE(result, 42);
        QVERIFY(ranOn != std::this_thread::get_id());

        // The lambda only throws, so its return type is written out; it would otherwise be void.
        QVERIFY_THROWS_EXCEPTION(Error,
                                 RunAside([]() -> int { throw Error(QStringLiteral("x")); }));

        // Off the event thread there is nothing to keep going: the call runs right there.
        std::thread::id outer;
        // Both ids are written on the new thread and read only after join, so they need no lock.
        std::thread::id inner;
        std::thread([&] {
            outer = std::this_thread::get_id();
            RunAside([&] { inner = std::this_thread::get_id(); });
        }).join();
        QVERIFY(inner == outer);
    }

    // The pump runs pending events on its first call and again once its interval has passed,
    // saying so (the moment to show progress); with clockEvery it looks at the clock only on
    // every so many calls; one that only keeps time runs none; a cancel request is raised
    // before anything runs.
    void eventPump()
    {
        int ran = 0;
        // The queued connection matters: the increment waits in the event queue until something
        // handles events, so the counter shows whether the pump did. A direct call would count at
        // once.
        const auto post = [&ran] {
            QMetaObject::invokeMethod(
                qApp, [&ran] { ++ran; }, Qt::QueuedConnection);
        };
        // One millisecond more than the pump's interval, and sleep_for never sleeps less than
        // asked, so the interval has surely passed.
        const auto interval = [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(EventPump::PumpEveryMs + 1));
        };

        // A new pump does not wait for its first interval: the call posted just before runs on the
        // first pump.
        EventPump pump;
        post();
        QVERIFY(pump());
        QCOMPARE(ran, 1);
        interval();
        post();
        QVERIFY(pump());
        QCOMPARE(ran, 2);

        // With 3 as clockEvery, the first call pumps. The interval then passes, yet the second and
        // third calls say no because they do not look at the clock; the fourth, three calls after
        // the first, looks and says yes.
        EventPump counting(true, 3);
        QVERIFY(counting.pump());
        interval();
        QVERIFY(!counting.pump());
        QVERIFY(!counting.pump());
        QVERIFY(counting.pump());

        // This pump still says that the moment has come, but the posted call stays in the queue:
        // the counter is 2 after it and becomes 3 only when processEvents runs.
        EventPump timing(false);
        post();
        QVERIFY(timing.pump());
        QCOMPARE(ran, 2);
        QCoreApplication::processEvents();
        QCOMPARE(ran, 3);

        // A new pump would run events on its first call, so a counter still at 3 afterwards shows
        // that the request was looked at first.
        RequestCancel();
        post();
        QVERIFY_THROWS_EXCEPTION(Cancelled, EventPump()());
        ClearCancelRequest();
        QCOMPARE(ran, 3);
        // Empties the queue of the call left there by the cancelled pump. It holds a reference to
        // the local counter and must not run after this function has ended.
        QCoreApplication::processEvents();
    }

    // Both kinds of slash separate folders, whatever the platform, and the last one of either kind
    // counts: "..\../x" gives "x". A path that ends in a separator has an empty bare name.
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

    // The folder comes back with a slash at its end even when it was set without one. A
    // default-constructed string ends the override, and the application's own folder counts again.
    void exeFolderOverride()
    {
        SetExeFolderForTesting(QStringLiteral("/tmp/k"));
        QCOMPARE(ExeFolder(), QStringLiteral("/tmp/k/"));
        SetExeFolderForTesting({});
        QCOMPARE(ExeFolder(), QCoreApplication::applicationDirPath() + QLatin1Char('/'));
    }

    // The executable's folder when this user may write there, else the per-user folder by
    // the XDG rules. The build's install folder is never used, whoever may write there
    // (root: tests/cli also runs a copy from a folder its user may not write).
    void filesFolderChoice_data()
    {
        QTest::addColumn<QString>("exe"); // writable, read-only, installed: an install folder
                                          // given through a link; build: the build's own
        QTest::addColumn<QString>("xdgConfigHome"); // "<abs>": an absolute folder of the test
        // Both forms are checked with a slash at the end, since callers may append a file name to
        // the path directly.
        QTest::addColumn<QString>("expected");      // "exe", or relative to the test's folder
        QTest::newRow("writable: the executable's folder") << "writable"
                                                           << ""
                                                           << "exe";
        QTest::newRow("read-only folder") << "read-only"
                                          << ""
                                          << "home/.config/korvalen/";
        QTest::newRow("install folder: ~/.config") << "installed"
                                                   << ""
                                                   << "home/.config/korvalen/";
        QTest::newRow("install folder: XDG_CONFIG_HOME") << "installed"
                                                         << "<abs>"
                                                         << "xdg/korvalen/";
        QTest::newRow("relative XDG_CONFIG_HOME is ignored") << "installed"
                                                             << "xdg"
                                                             << "home/.config/korvalen/";
        QTest::newRow("the build's install folder") << "build"
                                                    << ""
                                                    << "home/.config/korvalen/";
    }
    // The row's exe value decides how the bin folder is made, what its permissions are and which
    // install folder is passed; the choice is then compared with the expected place.
    void filesFolderChoice()
    {
        // "<abs>" is only a marker: the temporary folder's path is not known yet when the table is
        // filled.
        QFETCH(QString, exe);
        QFETCH(QString, xdgConfigHome);
        QFETCH(QString, expected);
        if (exe == QLatin1String("read-only") && ::geteuid() == 0)
            QSKIP("root may write into a read-only folder");
        // The folder CMAKE_INSTALL_PREFIX installs the executables into, as the programs see it.
        const QString buildInstall = QStringLiteral(KORVALEN_INSTALL_BINDIR);
        if (exe == QLatin1String("build") && !QFileInfo(buildInstall).isDir())
            QSKIP("the build's install folder is not there");
        QTemporaryDir dir;
        const QString bin = dir.filePath(QStringLiteral("bin"));
        const QString link = dir.filePath(QStringLiteral("bin-link"));
        // For the build's row bin is itself a link to the real install folder. In the other rows
        // bin is a real folder and bin-link leads to it. Either way the two paths differ as text,
        // so the install folder is recognised only if links are followed.
        if (exe == QLatin1String("build")) {
            QVERIFY(QFile::link(buildInstall, bin));
        } else {
            QVERIFY(QDir().mkdir(bin));
            QVERIFY(QFile::link(bin, link)); // as /bin leads to /usr/bin
        }
        // Home is named but not made, which lets the last check show that choosing creates
        // nothing. An empty XDG_CONFIG_HOME is unset, so the setting of whoever runs the test has
        // no effect.
        const EnvironmentScope env{{"HOME", dir.filePath(QStringLiteral("home"))},
                                   {"XDG_CONFIG_HOME", xdgConfigHome == QLatin1String("<abs>")
                                                           ? dir.filePath(QStringLiteral("xdg"))
                                                           : xdgConfigHome}};
        if (exe == QLatin1String("read-only"))
            QVERIFY(QFile::setPermissions(bin, QFile::ReadOwner | QFile::ExeOwner));
        // The build's row leaves out the second argument to get the default install folder. The
        // writable and read-only rows pass an empty one, so that only the permissions decide.
        const FilesFolder folder =
            exe == QLatin1String("build")
                ? ChooseFilesFolder(bin)
                : ChooseFilesFolder(bin, exe == QLatin1String("installed") ? link : QString());
        // Put back before the comparisons, as a failed one leaves the function.
        if (exe == QLatin1String("read-only"))
            QFile::setPermissions(bin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // For "installed" with "<abs>", the expected "xdg/korvalen/" becomes that folder inside
        // the temporary one, with kind User.
        if (expected == QLatin1String("exe")) {
            QCOMPARE(folder.path, bin + QLatin1Char('/'));
            QCOMPARE(folder.kind, FilesFolder::Kind::Executable);
        } else {
            QCOMPARE(folder.path, dir.filePath(expected));
            QCOMPARE(folder.kind, FilesFolder::Kind::User);
        }
        // Choosing creates nothing.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("home"))));
    }

    // The per-user folder and its temp are created on first use, with missing parents, for
    // this user only; an existing folder is kept as it is, something else in the way is an
    // error naming it. The executable's folder and one named by --config get nothing.
    void preparingFilesFolder()
    {
        // Neither home nor .config exists at this point, so the first call has to make the whole
        // chain.
        QTemporaryDir dir;
        const QString user = dir.filePath(QStringLiteral("home/.config/korvalen"));
        PrepareFilesFolder({user, FilesFolder::Kind::User});
        for (const QString& made :
             {QStringLiteral("home/.config"), QStringLiteral("home/.config/korvalen"),
              QStringLiteral("home/.config/korvalen/temp")}) {
            const QFileInfo info(dir.filePath(made));
            QVERIFY2(info.isDir(), qPrintable(made));
            // Qt also reports what the current user may do, in the User bits. These are masked
            // out, and what is left must be read, write and execute for the owner and nothing for
            // group or others.
            QCOMPARE(info.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // Again: nothing to do, an existing folder keeps its permissions.
        QVERIFY(QFile::setPermissions(user, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup));
        // The same folder, this time with a slash at its end: both spellings are accepted. The
        // group's read bit set above must survive.
        PrepareFilesFolder({user + QLatin1Char('/'), FilesFolder::Kind::User});
        QVERIFY(QFileInfo(user).permissions().testFlag(QFile::ReadGroup));

        // rmdir removes only an empty folder, so this also shows that nothing was put into temp. A
        // plain file then takes its place.
        QVERIFY(QDir(user).rmdir(QStringLiteral("temp")));
        QFile blocker(user + QStringLiteral("/temp"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Caught by hand because the message is examined too: it must name the temp path, not just
        // the folder above it.
        try {
            PrepareFilesFolder({user, FilesFolder::Kind::User});
            QFAIL("a file in the place of temp was taken");
        } catch (const Error& e) {
            QVERIFY2(e.message().contains(user + QStringLiteral("/temp")), qPrintable(e.message()));
        }

        // For these two kinds the call must return without an error and leave the missing folder
        // missing.
        for (const auto kind : {FilesFolder::Kind::Executable, FilesFolder::Kind::Chosen}) {
            const QString other = dir.filePath(QStringLiteral("other"));
            PrepareFilesFolder({other, kind});
            QVERIFY(!QFileInfo::exists(other));
        }
    }

    void messageBoxPresenter()
    {
        // The presenter writes into this local list by reference, so the previous one has to be
        // back before the list goes away. It is put back ahead of the comparisons, which may
        // return early.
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

    // Every box and every question begins with a capital letter, however its text was put
    // together; a text that begins with a quote, a digit or a sign is shown as it is.
    void messagesBeginWithCapital_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a part that also follows a colon")
            << "сервер PostgreSQL «h», база данных «d»: не удалось подключиться"
            << "Сервер PostgreSQL «h», база данных «d»: не удалось подключиться";
        // The letter ё lies outside the unbroken run from а to я in Unicode, so a capital made by
        // a fixed offset would get it wrong.
        QTest::newRow("ё") << "ёмкость поля мала"
                           << "Ёмкость поля мала";
        QTest::newRow("latin") << "plain"
                               << "Plain";
        QTest::newRow("already capital") << "Нет записи"
                                         << "Нет записи";
        QTest::newRow("quoted name first") << "«report.pdf» — папка"
                                           << "«report.pdf» — папка";
        QTest::newRow("option first") << "--compress и --no-compress исключают друг друга"
                                      << "--compress и --no-compress исключают друг друга";
        QTest::newRow("digit first") << "3 записи"
                                     << "3 записи";
        // There is no first character to change here, and the box is still shown.
        QTest::newRow("empty") << ""
                               << "";
    }
    void messagesBeginWithCapital()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QStringList boxes;
        const auto previousPresenter =
            MessageBox::setPresenter([&](const MessageBox::Message& m) { boxes << m.text; });
        // The asker answers yes in place of a user, so ask returns without waiting for anyone.
        const auto previousAsker = MessageBox::setAsker([&](const MessageBox::Message& m) {
            boxes << m.text;
            return true;
        });
        MessageBox::show(text, QStringLiteral("Ошибка"));
        MessageBox::ask(text, QStringLiteral("Подтверждение"));
        MessageBox::setPresenter(previousPresenter);
        MessageBox::setAsker(previousAsker);
        // Exactly two entries: show reaches the presenter once, ask reaches the asker once, and
        // both change the text in the same way.
        QCOMPARE(boxes, QStringList({shown, shown}));
    }

    // The common reasons of the system in Russian, worded to follow a colon; what has no
    // translation keeps the system's own words.
    void systemReasons_data()
    {
        // The rows use the errno names and not their numbers, which differ between platforms.
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason");
        QTest::newRow("ENOENT") << ENOENT << "нет такого файла или папки";
        QTest::newRow("EACCES") << EACCES << "отказано в доступе";
        QTest::newRow("EPERM") << EPERM << "операция не разрешена";
        QTest::newRow("ENOSPC") << ENOSPC << "на диске не осталось места";
        QTest::newRow("EDQUOT") << EDQUOT << "превышена дисковая квота";
        QTest::newRow("EROFS") << EROFS << "файловая система доступна только для чтения";
        QTest::newRow("EEXIST") << EEXIST << "файл уже существует";
        QTest::newRow("EISDIR") << EISDIR << "это папка";
        QTest::newRow("ENOTDIR") << ENOTDIR << "часть пути не является папкой";
        QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << "слишком длинное имя файла";
        QTest::newRow("EBUSY") << EBUSY << "устройство или ресурс занято";
        QTest::newRow("EIO") << EIO << "ошибка ввода-вывода";
        QTest::newRow("EMFILE") << EMFILE << "слишком много открытых файлов";
        QTest::newRow("ENFILE") << ENFILE << "слишком много открытых файлов в системе";
        QTest::newRow("EXDEV") << EXDEV << "файлы на разных файловых системах";
        QTest::newRow("ETXTBSY") << ETXTBSY << "файл занят: он выполняется как программа";
        QTest::newRow("ELOOP") << ELOOP << "слишком много уровней символьных ссылок";
        QTest::newRow("EFBIG") << EFBIG << "файл слишком велик";
        // The expected text is asked of the system when the table is filled, so it fits whatever
        // language and C library the test runs with.
        QTest::newRow("no translation (EDOM)")
            << EDOM << QString::fromLocal8Bit(std::strerror(EDOM));
        QTest::newRow("unknown number") << 4000 << QString::fromLocal8Bit(std::strerror(4000));
    }
    void systemReasons()
    {
        QFETCH(int, error);
        QFETCH(QString, reason);
        QCOMPARE(SystemReason(error), reason);
    }

    // What QFile and QSaveFile give only as their own text comes out as the same reasons.
    void fileReasons_data()
    {
        // Picks the path and the way of opening it in the test. The wording matters there:
        // "folder" is matched at the start and "write" at the end.
        QTest::addColumn<QString>("kase");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing file") << "missing"
                                      << "нет такого файла или папки";
        QTest::newRow("a folder opened for reading") << "folder"
                                                     << "это папка";
        QTest::newRow("a folder opened for writing") << "folder, write"
                                                     << "это папка";
        QTest::newRow("a file in the path") << "file in path"
                                            << "часть пути не является папкой";
        QTest::newRow("saved into a missing folder") << "save"
                                                     << "нет такого файла или папки";
        QTest::newRow("a name too long") << "long name"
                                         << "слишком длинное имя файла";
    }
    void fileReasons()
    {
        QFETCH(QString, kase);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // An ordinary file, used by the "file in path" row as if it were a folder.
        QFile plain(dir.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // QSaveFile is handled apart because it is a class of its own. Its target's folder does
        // not exist, so opening already fails.
        if (kase == QLatin1String("save")) {
            QSaveFile file(dir.filePath(QStringLiteral("none/out")));
            QVERIFY(!file.open(QIODevice::WriteOnly));
            QCOMPARE(SystemReason(file), reason);
            return;
        }
        // The last case is a name of 300 letters, more than the 255 bytes that common Linux file
        // systems allow for one name.
        const QString path = kase == QLatin1String("missing") ? dir.filePath(QStringLiteral("none"))
                             : kase.startsWith(QLatin1String("folder")) ? dir.path()
                             : kase == QLatin1String("file in path")
                                 ? dir.filePath(QStringLiteral("plain/x"))
                                 : dir.filePath(QString(300, QLatin1Char('n')));
        QFile file(path);
        // Only "folder, write" opens for writing. The missing file has to be opened for reading,
        // since writing would create it and succeed.
        QVERIFY(!file.open(kase.endsWith(QLatin1String("write")) ? QIODevice::WriteOnly
                                                                 : QIODevice::ReadOnly));
        QCOMPARE(SystemReason(file), reason);
    }

    // Folders are made with their missing parents; one that cannot be made is named with the
    // reason.
    void makingFolders()
    {
        QTemporaryDir dir;
        MakeFolder(dir.filePath(QStringLiteral("a/b/c")));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("a/b/c"))).isDir());
        MakeFolder(dir.filePath(QStringLiteral("a/b/c"))); // there already: nothing to do

        // A file where a folder is wanted: once as the folder itself, once as its parent.
        QFile file(dir.filePath(QStringLiteral("f")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const struct
        {
            QString path;
            // Differs from the path when a parent is at fault: making "f/sub" is refused because
            // of "f", so the message names "f".
            QString named; // the folder the message names
            QString reason;
        } refused[] = {
            {dir.filePath(QStringLiteral("f")), dir.filePath(QStringLiteral("f")),
             QStringLiteral("на её месте файл")},
            {dir.filePath(QStringLiteral("f/sub")), dir.filePath(QStringLiteral("f")),
             QStringLiteral("на её месте файл")},
            {dir.filePath(QStringLiteral("a/") + QString(300, QLatin1Char('n'))),
             dir.filePath(QStringLiteral("a/") + QString(300, QLatin1Char('n'))),
             QStringLiteral("слишком длинное имя файла")},
        };
        // The whole message is compared, not just a part. Both values go into one call of arg, so
        // a percent sign in a path could not be taken for a placeholder.
        for (const auto& r : refused) {
            try {
                MakeFolder(r.path);
                QFAIL(qPrintable(r.path));
            } catch (const Error& e) {
                QCOMPARE(
                    e.message(),
                    QStringLiteral("Не удалось создать папку «%1»: %2").arg(r.named, r.reason));
            }
        }
    }

    // A full stop is added unless the text is empty or ends in a full stop, an exclamation mark, a
    // closing bracket, a quote or a blank. Other endings get one, even a colon or a question mark:
    // "why?" becomes "why?.".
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
        // The emoji takes two UTF-16 units in a QString; the stop has to come after the pair, not
        // between its halves.
        QTest::newRow("emoji") << "x 😀"
                               << "x 😀.";
        QTest::newRow("empty") << ""
                               << "";
    }
    // Only the end of the text changes here: "code 5" keeps its small letter. The capital is added
    // later, by the message box.
    void exceptionText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ExceptionDisplayText(message), shown);
    }

    // Errors of every kind end the handler in one error box captioned with the title.
    void guardShowsErrors()
    {
        // Set here because the boxes are expected to carry the application's name as their
        // caption.
        QCoreApplication::setApplicationName(QStringLiteral("Korvalen"));
        QList<MessageBox::Message> shown;
        const auto previous =
            MessageBox::setPresenter([&](const MessageBox::Message& m) { shown << m; });
        // Three kinds of throw: the program's own error, a standard exception and a plain int,
        // which has no message at all. None may leave guard, or the test itself would end there.
        guard([] { throw Error(QStringLiteral("Нет соединения")); });
        guard([] { throw std::runtime_error("plain"); });
        guard([] { throw 42; });
        // A handler that ends normally shows nothing, so four calls give three boxes.
        guard([] {});
        MessageBox::setPresenter(previous);
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[0].text, QStringLiteral("Нет соединения."));
        QCOMPARE(shown[0].caption, QStringLiteral("Korvalen"));
        QCOMPARE(shown[0].icon, MessageBox::Icon::Error);
        // Both changes meet here: "plain" gets its full stop from the exception text and its
        // capital from the message box.
        QCOMPARE(shown[1].text, QStringLiteral("Plain."));
        // An int brings no text of its own, so only the icon is checked.
        QCOMPARE(shown[2].icon, MessageBox::Icon::Error);
    }
};

// Makes a QCoreApplication, which the timers, the queued calls and the application's folder need,
// but no GUI, so the tests run without a display. The moc output is included below because the
// Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestCommon)
#include "tst_common.moc"
