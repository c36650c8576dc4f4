/*
 * Checks IniFile against a real file in a temporary folder, comparing the values it returns with
 * the exact bytes it leaves on disk. A test either lets IniFile create the file or first puts down
 * raw bytes with writeAll, then reads or writes through the class and inspects the result with
 * readString, readBool or readAll. The tests share one path, which is emptied before each test and
 * each data row, so none depends on what another left. Refused operations are expected to throw
 * Error and to leave the earlier content alone.
 */
#include "common/Error.h"
#include "settings/IniFile.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/resource.h>

using namespace korvalen;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file and an empty one look
// the same to the caller.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The QFile closes on return, so the bytes are on disk before IniFile opens the path. A failing
// QVERIFY returns from this helper alone; the calling test is marked as failed but runs on.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Peak memory of this process so far, in bytes.
qint64 peakMemory()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, hence the factor. The figure is a high-water mark that never
    // falls, so callers compare two readings.
    return qint64(usage.ru_maxrss) * 1024;
}

} // namespace

class TestIniFile : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path() const { return m_dir.filePath(QStringLiteral("Settings.ini")); }

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. Removing a symbolic link
    // deletes the link and not its target, which matters for the row that links the path to
    // /dev/zero.
    void init() { QFile::remove(path()); }
    void cleanupTestCase() { QFile::remove(path()); }

    void missingFileReadsDefaults()
    {
        const IniFile ini(path());
        QCOMPARE(ini.readString("Table", "Table", "keep"), QStringLiteral("keep"));
        QCOMPARE(ini.readBool("Table", "FlagCompress", true), true);
        // Reading must not create the file: a missing one simply yields the caller's defaults.
        QVERIFY(!QFile::exists(path()));
    }

    void writtenValuesReadBack_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "Documents";
        QTest::newRow("cyrillic") << "Документы сопоставления";
        QTest::newRow("empty") << "";
        // Reading trims blanks and takes off one pair of enclosing quotes, so values that have
        // either at their ends survive only if the writer protects them. The next three rows cover
        // that.
        QTest::newRow("blanks around") << "  padded  ";
        QTest::newRow("own quotes") << "\"quoted\"";
        QTest::newRow("single quotes") << "'x'";
        QTest::newRow("equals and semicolon") << "a=b;c";
        QTest::newRow("brackets") << "[Table]";
        QTest::newRow("hostile") << "x\"; DROP TABLE t; --";
        // The emoji is a surrogate pair in QString and has no place in Windows-1251, so it must be
        // stored as UTF-8.
        QTest::newRow("4-byte utf-8") << "файл 😀";
    }
    void writtenValuesReadBack()
    {
        QFETCH(QString, value);
        IniFile ini(path());
        // The value under test sits between two neighbours, so a value that spilled out of its
        // line would show up as damage to Def or Filtr.
        ini.writeString("Table", "Def", "other");
        ini.writeString("Table", "Table", value);
        ini.writeString("Table", "Filtr", "after");
        QCOMPARE(ini.readString("Table", "Table", "default"), value);
        QCOMPARE(ini.readString("Table", "Def", "default"), QStringLiteral("other"));
        QCOMPARE(ini.readString("Table", "Filtr", "default"), QStringLiteral("after"));
        // Rewriting a key replaces it in place.
        ini.writeString("Table", "Table", "second");
        QCOMPARE(ini.readString("Table", "Table", "default"), QStringLiteral("second"));
        // An appended second line would make this 2. The section header does not count, since
        // "[Table]" has no equals sign after the name.
        QCOMPARE(readAll(path()).count("Table="), 1);
    }

    void programFileLayout()
    {
        // Fixes the layout of a file made from nothing: section header first, keys in the order
        // they were first written, LF line ends, booleans as 1 or 0. The second writeBool replaces
        // the line of the first, so one FlagCompress line is left.
        IniFile ini(path());
        ini.writeString("Table", "Table", "Maps");
        ini.writeString("Table", "Fields", "Content");
        ini.writeBool("Table", "FlagCompress", true);
        ini.writeBool("Table", "FlagCompress", false);
        QCOMPARE(readAll(path()),
                 QByteArray("[Table]\nTable=Maps\nFields=Content\nFlagCompress=0\n"));
    }

    void longValueIsCut()
    {
        IniFile ini(path());
        const QString value(3000, QChar(u'ж'));
        ini.writeString("Table", "Table", value);
        // The limit counts characters and not bytes: 2047 times this letter would be 4094 bytes in
        // UTF-8. The test does not tell whether the cut is made when writing or when reading.
        QCOMPARE(ini.readString("Table", "Table", {}), value.left(2047));
    }

    void booleanRules_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("defaultValue");
        QTest::addColumn<bool>("expected");
        // Where a number decides the result, the default is its opposite, so falling back to the
        // default by mistake fails the row. Rows whose text is no number expect the default
        // itself.
        QTest::newRow("0") << QByteArray("FlagCompress=0") << true << false;
        QTest::newRow("1") << QByteArray("FlagCompress=1") << false << true;
        QTest::newRow("any non-zero") << QByteArray("FlagCompress=-7") << false << true;
        // The same text is tried with both defaults to show that the result follows the default
        // and not some meaning of "yes".
        QTest::newRow("yes gives default") << QByteArray("FlagCompress=yes") << true << true;
        QTest::newRow("yes gives default false")
            << QByteArray("FlagCompress=yes") << false << false;
        QTest::newRow("0x0") << QByteArray("FlagCompress=0x0") << true << false;
        QTest::newRow("0X1F") << QByteArray("FlagCompress=0X1F") << false << true;
        QTest::newRow("0x without digits") << QByteArray("FlagCompress=0x") << true << true;
        // A parser that stopped at the first non-digit would read 0 here and return false. The
        // whole text has to be a number, otherwise the default stands.
        QTest::newRow("trailing text") << QByteArray("FlagCompress=0abc") << true << true;
        QTest::newRow("blanks") << QByteArray("FlagCompress = 0 ") << true << false;
        // An empty value is not zero: it gives the default, like a missing key.
        QTest::newRow("empty") << QByteArray("FlagCompress=") << true << true;
        // The number is beyond the 32-bit range, whose upper end is 2147483647. The expected false
        // equals the default.
        QTest::newRow("too big") << QByteArray("FlagCompress=99999999999") << false << false;
        QTest::newRow("missing") << QByteArray("Other=0") << true << true;
    }
    void booleanRules()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, defaultValue);
        QFETCH(bool, expected);
        // With CRLF line ends the carriage return must not become part of the value, or "0\r"
        // would no longer be a number.
        writeAll(path(), "[Table]\r\n" + line + "\r\n");
        QCOMPARE(IniFile(path()).readBool("Table", "FlagCompress", defaultValue), expected);
    }

    // A file as the Windows program leaves it: Windows-1251, CRLF, names in any case,
    // comments, another section, and the same key again further down.
    void windowsFileReadsAndKeepsItsShape()
    {
        QByteArray file;
        file += "; written on Windows\r\n";
        file += "[Other]\r\nTable=not this one\r\n\r\n";
        file += "[table]\r\n";
        // The literal is split before the digit because "\xB91" would be taken as one longer hex
        // escape.
        file += "TABLE = \xD2\xE0\xE1\xEB\xE8\xF6\xE0 \xB9"
                "1\r\n";                                          // "Таблица №1"
        // Bytes such as D2 E0 cannot occur in UTF-8, as a lead byte D2 needs a following byte from
        // 80 to BF. One such pair settles the encoding for the whole file, including lines that
        // would pass as UTF-8 by themselves.
        file += "Filtr=\"\xC8\xED\xF2\xE5\xF0\xE2\xE0\xEB\"\r\n"; // "Интервал" in quotes
        file += "Def=\xD0\xB8\r\n"; // "Рё": valid UTF-8 on its own, but not in this file
        file += "; comment in the section\r\n";
        file += "\r\n";
        file += "[Table]\r\nFields=second section is ignored\r\n";
        writeAll(path(), file);

        IniFile ini(path());
        QCOMPARE(ini.readString("Table", "Table", {}), QStringLiteral("Таблица №1"));
        QCOMPARE(ini.readString("Table", "Filtr", {}), QStringLiteral("Интервал"));
        QCOMPARE(ini.readString("Table", "Def", {}), QStringLiteral("Рё"));
        // Fields exists only in the second [Table] section, and the first section with a matching
        // name is the one that counts, so the default comes back.
        QCOMPARE(ini.readString("Table", "Fields", "none"), QStringLiteral("none"));
        QCOMPARE(ini.readString("Other", "Table", {}), QStringLiteral("not this one"));

        // Values that fit in Windows-1251 keep the file in it, for the Windows program.
        ini.writeString("Table", "Fields", "Содержимое");
        ini.writeString("Table", "Filtr", "Интервал 2");
        // What the two writes may change is narrow. Fields goes after the last key of the first
        // section, before its trailing comment and blank line, and Filtr loses quotes its new
        // value does not need. The spelling "TABLE = " and the CRLF line ends stay.
        const QByteArray cp1251 = "; written on Windows\r\n"
                                  "[Other]\r\nTable=not this one\r\n\r\n"
                                  "[table]\r\n"
                                  "TABLE = \xD2\xE0\xE1\xEB\xE8\xF6\xE0 \xB9"
                                  "1\r\n"
                                  "Filtr=\xC8\xED\xF2\xE5\xF0\xE2\xE0\xEB 2\r\n"
                                  "Def=\xD0\xB8\r\n"
                                  "Fields=\xD1\xEE\xE4\xE5\xF0\xE6\xE8\xEC\xEE\xE5\r\n"
                                  "; comment in the section\r\n"
                                  "\r\n"
                                  "[Table]\r\nFields=second section is ignored\r\n";
        QCOMPARE(readAll(path()), cp1251);
        QCOMPARE(ini.readString("Table", "Table", {}), QStringLiteral("Таблица №1"));
        QCOMPARE(ini.readString("Table", "Def", {}), QStringLiteral("Рё"));

        // The value already stored, quoted or not, leaves every byte as it is.
        writeAll(path(), file);
        // The comparison is made on the decoded value: the stored text has quotes and the new one
        // has none, yet they are equal and nothing is written.
        ini.writeString("Table", "Filtr", "Интервал");
        ini.writeString("Table", "Table", "Таблица №1");
        QCOMPARE(readAll(path()), file);

        // A value Windows-1251 has no place for turns the whole file into UTF-8.
        writeAll(path(), cp1251);
        ini.writeString("Table", "Fields", "Содержимое ✓");
        // Each line is converted, not just the changed one. Def was the two bytes D0 B8 and
        // becomes the four UTF-8 bytes of the same two letters; left as it was, it would now read
        // as another letter.
        const QByteArray utf8 = "; written on Windows\r\n"
                                "[Other]\r\nTable=not this one\r\n\r\n"
                                "[table]\r\n"
                                "TABLE = Таблица №1\r\n"
                                "Filtr=Интервал 2\r\n"
                                "Def=Рё\r\n"
                                "Fields=Содержимое ✓\r\n"
                                "; comment in the section\r\n"
                                "\r\n"
                                "[Table]\r\nFields=second section is ignored\r\n";
        QCOMPARE(readAll(path()), utf8);
        QCOMPARE(ini.readString("Table", "Def", {}), QStringLiteral("Рё"));
        QCOMPARE(ini.readString("Table", "Fields", {}), QStringLiteral("Содержимое ✓"));

        // Replacing the only lines that were not valid UTF-8 would leave Windows-1251 bytes
        // that read as UTF-8 ("Рё" as "и"): the file becomes UTF-8 instead.
        writeAll(path(), "[Table]\r\nTable=\xD2\xE0\xE1\xEB\xE8\xF6\xE0\r\nDef=\xD0\xB8\r\n");
        ini.writeString("Table", "Table", "plain");
        QCOMPARE(readAll(path()), QByteArray("[Table]\r\nTable=plain\r\nDef=Рё\r\n"));
        QCOMPARE(ini.readString("Table", "Def", {}), QStringLiteral("Рё"));

        // A byte order mark in front of a Windows-1251 file stays where it was.
        writeAll(path(), "\xEF\xBB\xBF[Table]\r\nTable=\xD2\xE0\xE1\xEB\xE8\xF6\xE0\r\n");
        ini.writeString("Table", "Def", "x");
        QCOMPARE(
            readAll(path()),
            QByteArray("\xEF\xBB\xBF[Table]\r\nTable=\xD2\xE0\xE1\xEB\xE8\xF6\xE0\r\nDef=x\r\n"));
    }

    void keyAddedToExistingSectionAndNewSection()
    {
        writeAll(path(), "[A]\nx=1\n[Table]\nTable=t"); // no final line break
        IniFile ini(path());
        // The last line has no line break, so one has to be added first, or the file would end in
        // "Table=tDef=FileName". The unknown section B is then appended at the end of the file.
        ini.writeString("Table", "Def", "FileName");
        ini.writeString("B", "y", "2");
        QCOMPARE(readAll(path()),
                 QByteArray("[A]\nx=1\n[Table]\nTable=t\nDef=FileName\n[B]\ny=2\n"));
    }

    void utf8BomAndOverlongLine()
    {
        // A line of 200 KiB stands between the section header and the key. The reader must get
        // past it to find Table, and the writer must carry it over in full.
        const QByteArray huge(200 * 1024, 'z');
        writeAll(path(), "\xEF\xBB\xBF[Table]\nJunk=" + huge + "\nTable=t\n");
        IniFile ini(path());
        QCOMPARE(ini.readString("Table", "Table", {}), QStringLiteral("t"));
        ini.writeString("Table", "Def", "d");
        QCOMPARE(readAll(path()),
                 QByteArray("\xEF\xBB\xBF[Table]\nJunk=" + huge + "\nTable=t\nDef=d\n"));
    }

    // Lines that read one way must be written back so that they read the same way: a mark
    // starting a later line, a line too long to be parsed whole (taken by its start), and
    // such a line in a Windows-1251 file that becomes UTF-8.
    void linesKeepTheirMeaning_data()
    {
        const QByteArray huge(70 * 1024, 'z');
        const QByteArray bom("\xEF\xBB\xBF");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("expected");
        // Marks in front of a later line are part of its text, so "[table]" there opens no
        // section. The key therefore gets a new [Table] section at the end, after a line break is
        // added to the unfinished last line.
        QTest::newRow("mark before a later line")
            << "x=1\n" + bom + bom + "[table]\nDef=d"
            << "Table"
            << "t"
            << "x=1\n" + bom + bom + "[table]\nDef=d\n[Table]\nTable=t\n";
        // The start of the line is enough to open the section, so the key joins it after Def and
        // no second [Table] appears.
        QTest::newRow("overlong section line") << "[Other]\n[Table]" + huge + "\nDef=d\n"
                                               << "Table"
                                               << "t"
                                               << "[Other]\n[Table]" + huge + "\nDef=d\nTable=t\n";
        // The old line must go as a whole. Dropping just the part that was parsed would leave a
        // tail of z characters behind.
        QTest::newRow("overlong key line replaced")
            << "[Table]\nTable=" + huge + "\nDef=d\n"
            << "Table"
            << "t" << QByteArray("[Table]\nTable=t\nDef=d\n");
        // EF begins a three-byte UTF-8 sequence that never comes, so the file counts as
        // Windows-1251, where EF is "п". The new value has no place in that encoding, and the
        // whole file is converted.
        QTest::newRow("Windows-1251 file ending in a UTF-8 lead byte")
            << QByteArray("x\xEF") << "Table"
            << "�" << QByteArray("xп\n[Table]\nTable=�\n");
        // The conversion has to cover the overlong line to its end, although it is parsed only by
        // its start. C0 becomes the two UTF-8 bytes of the Cyrillic letter "А".
        QTest::newRow("overlong line of a Windows-1251 file that becomes UTF-8")
            << "[Table]\nJunk=\xC0" + huge + "\n"
            << "Def"
            << "✓"
            << "[Table]\nJunk=А" + huge + "\nDef=✓\n";
    }
    void linesKeepTheirMeaning()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, expected);
        writeAll(path(), file);
        IniFile ini(path());
        ini.writeString("Table", key, value);
        QCOMPARE(readAll(path()), expected);
        QCOMPARE(ini.readString("Table", key, {}), value);
    }

    void writeThatWouldMakeTheFileTooLargeIsRefused()
    {
        // The file takes 8 + 4 + (MaxFileSize - 20) + 1 bytes, 7 below the limit, so it can still
        // be read. The new line "Table=" with 40 characters and a line break adds 47 and would end
        // 40 bytes above it.
        const QByteArray file = "[Table]\nDef=" + QByteArray(IniFile::MaxFileSize - 20, 'd') + "\n";
        writeAll(path(), file);
        IniFile ini(path());
        QVERIFY_THROWS_EXCEPTION(Error, ini.writeString("Table", "Table", QString(40, u'x')));
        QCOMPARE(readAll(path()), file);
    }

    void refusedWriteNamesTheFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("missing folder") << QStringLiteral("no/such/folder/Settings.ini");
        QTest::newRow("a folder") << QStringLiteral("folder");
    }
    void refusedWriteNamesTheFile()
    {
        QFETCH(QString, target);
        // Creates the target of the second row as a directory. The parent folders of the first row
        // stay absent, and the writer is expected not to create them.
        QDir(m_dir.path()).mkpath(QStringLiteral("folder"));
        const QString file = m_dir.filePath(target);
        try {
            IniFile(file).writeString("Table", "Table", "x");
            QFAIL("no error");
        } catch (const Error& e) {
            // Compared whole: the message is the path after a fixed text, with no full stop.
            QCOMPARE(e.message(), QStringLiteral("Unable to write to ") + file);
        }
    }

    // What is not a settings file is refused with an error naming it, left as it was, and
    // never read whole: the size is checked first and counted while reading.
    void notASettingsFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("size"); // the file is extended (sparse, zeros) to this size
        QTest::addColumn<bool>("endless");
        QTest::addColumn<QString>("fragment");
        // The length is given because the data contains zero bytes, where the constructor would
        // otherwise stop.
        QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR[Table]\n", 24)
                                << qint64(0) << false << "нулевые байты";
        QTest::newRow("UTF-16") << QByteArray("\xFF\xFE") +
                                       QByteArray(QStringEncoder(QStringEncoder::Utf16LE)(
                                           QStringLiteral("[Table]\r\nTable=t\r\n")))
                                << qint64(0) << false << "нулевые байты";
        // Past its first lines this file is all zeros, yet the expected complaint is about size.
        // That proves the size is checked before the content.
        QTest::newRow("100 MiB") << QByteArray("[Table]\nTable=t\n") << qint64(100) * 1024 * 1024
                                 << false << "слишком велик";
        // The text before the filler is 20 bytes and the line break adds one, so the file is
        // exactly MaxFileSize + 1 bytes.
        QTest::newRow("a byte over the limit")
            << "[Table]\nTable=t\nDef=" + QByteArray(IniFile::MaxFileSize - 20, 'd') + "\n"
            << qint64(0) << false << "слишком велик";
        // A device reports size 0 and passes a check made beforehand, so the reader has to stop on
        // what it reads. Either reason for refusing is accepted, hence the general fragment.
        QTest::newRow("endless device") << QByteArray() << qint64(0) << true << "Файл настроек";
    }
    void notASettingsFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, size);
        QFETCH(bool, endless);
        QFETCH(QString, fragment);
        if (endless) {
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path()));
        } else {
            writeAll(path(), bytes);
            if (size > 0)
                QVERIFY(QFile::resize(path(), size));
        }
        const qint64 fileSize = QFileInfo(path()).size();
        // Taken after the input is prepared, so memory used for building it is not charged to the
        // reader.
        const qint64 memoryBefore = peakMemory();
        IniFile ini(path());
        // The first pass reads and the second writes. Writing has to read the existing file first,
        // so it must refuse for the same reason.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt == 0)
                    ini.readString("Table", "Table", {});
                else
                    ini.writeString("Table", "Table", "x");
                QFAIL("no error");
            } catch (const Error& e) {
                QVERIFY2(e.message().contains(fragment) && e.message().contains(path()),
                         qPrintable(e.message()));
            }
        }
        QVERIFY_THROWS_EXCEPTION(Error, ini.readBool("Table", "FlagCompress", true));
        QCOMPARE(QFileInfo(path()).size(), fileSize);
        // Reading the device back would never end, and the 100 MiB row is large, so for those two
        // only the size is compared.
        if (!endless && size == 0)
            QCOMPARE(readAll(path()), bytes);
        QVERIFY2(peakMemory() - memoryBefore < 32 * 1024 * 1024,
                 "the reader took the file into memory");
    }

    // A value that would break the file's lines, or make it one that reading refuses.
    void unwritableValueIsRefused_data()
    {
        QTest::addColumn<QString>("value");
        // Stored as it is, this would leave "a" as the value and a stray line "b" after it.
        QTest::newRow("LF") << QStringLiteral("a\nb");
        QTest::newRow("CR") << QStringLiteral("a\rb");
        QTest::newRow("NUL") << QString(QStringLiteral("a%1b")).arg(QChar(0));
    }
    void unwritableValueIsRefused()
    {
        QFETCH(QString, value);
        IniFile ini(path());
        // A good value is stored first, to show that the refused write does not disturb it.
        ini.writeString("Table", "Table", "kept");
        QVERIFY_THROWS_EXCEPTION(Error, ini.writeString("Table", "Table", value));
        QCOMPARE(ini.readString("Table", "Table", {}), QStringLiteral("kept"));
    }
};

// Needs no widgets or display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
