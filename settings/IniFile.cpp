#include "settings/IniFile.h"

#include "common/Error.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <QBuffer>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <utility>

namespace korvalen {

namespace {

// Longest line parsed; the rest of a longer line is skipped when reading and copied
// through untouched when writing. Keeps memory bounded on hostile files.
constexpr qint64 MaxParsedLine = 64 * 1024;

// Upper half of Windows-1251 (0x80..0xFF). 0x98 is unassigned.
constexpr char16_t Cp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

enum class Encoding
{
    Utf8,
    Cp1251
};

// A file that is valid UTF-8 as a whole is UTF-8; anything else was written by the
// Windows program in its code page. Deciding for the whole file keeps a Windows-1251
// line that happens to be valid UTF-8 (such as "Рё") from being misread. Reads in
// chunks and leaves the file at its start.
//
// A file over MaxFileSize, or with a NUL byte (binary, or UTF-16, which neither program
// writes), is no settings file: an Error names it and nothing of it is used or rewritten.
// The size is counted as the file is read, so a device that never ends is refused too.
// Whether what the decoder was given ended well: a sequence cut off at the end is no error
// of its own until a byte that cannot continue it follows.
bool endsAsUtf8(QStringDecoder& utf8)
{
    if (!utf8.hasError())
        (void)utf8(QByteArrayView("\n", 1)).operator QString();
    return !utf8.hasError();
}

Encoding inspect(QFile& file)
{
    const auto tooBig = [&] {
        return Error(QStringLiteral("Файл настроек «%1» слишком велик (больше %2 байт): это не "
                                    "файл настроек программы")
                         .arg(file.fileName())
                         .arg(IniFile::MaxFileSize));
    };
    if (file.size() > IniFile::MaxFileSize)
        throw tooBig();
    QStringDecoder utf8(QStringConverter::Utf8);
    char chunk[16 * 1024];
    qint64 total = 0;
    qint64 n = 0;
    while ((n = file.read(chunk, sizeof chunk)) > 0) {
        total += n;
        if (total > IniFile::MaxFileSize)
            throw tooBig();
        if (std::memchr(chunk, 0, size_t(n)))
            throw Error(QStringLiteral("Файл настроек «%1» не текстовый: в нём есть нулевые байты")
                            .arg(file.fileName()));
        if (!utf8.hasError())
            (void)utf8(QByteArrayView(chunk, n)).operator QString();
    }
    const bool valid = endsAsUtf8(utf8);
    file.seek(0);
    return valid ? Encoding::Utf8 : Encoding::Cp1251;
}

// How inspect would take these bytes.
Encoding encodingOf(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringConverter::Utf8);
    (void)utf8(bytes).operator QString();
    return endsAsUtf8(utf8) ? Encoding::Utf8 : Encoding::Cp1251;
}

// The text in Windows-1251, or nothing when a character has no place in it.
std::optional<QByteArray> encodeCp1251(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            bytes += char(c.unicode());
            continue;
        }
        const char16_t* found =
            c.unicode() == 0xFFFD
                ? std::end(Cp1251High)
                : std::find(std::begin(Cp1251High), std::end(Cp1251High), char16_t(c.unicode()));
        if (found == std::end(Cp1251High))
            return std::nullopt;
        bytes += char(0x80 + (found - std::begin(Cp1251High)));
    }
    return bytes;
}

QString decodeLine(const QByteArray& bytes, Encoding encoding)
{
    if (encoding == Encoding::Utf8) {
        // A mark at the start of a line other than the file's first is a character of
        // that line (fromUtf8 would drop it, and the line would read as another).
        QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        return utf8(bytes);
    }
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += b < 0x80 ? QChar(b) : QChar(Cp1251High[b - 0x80]);
    }
    return text;
}

// Appends the line read from `in` to `line`, at most `limit` bytes of it, the break
// included. Reads through a small buffer, so a short line costs a short allocation.
void readLinePart(QIODevice& in, QByteArray& line, qint64 limit)
{
    char chunk[4096];
    while (limit > 0) {
        const qint64 n = in.readLine(chunk, std::min<qint64>(sizeof chunk, limit + 1));
        if (n <= 0)
            return;
        line.append(chunk, n);
        limit -= n;
        if (chunk[n - 1] == '\n')
            return;
    }
}

// Reads a file line by line, bounded: a line longer than MaxParsedLine is returned
// cut, and its rest is skipped or copied through by the caller.
class LineReader
{
public:
    explicit LineReader(QIODevice& in) : m_in(in) {}

    struct Line
    {
        QByteArray bytes;  // without the line break
        QByteArray ending; // "\r\n", "\n" or "" (last line, or a cut one)
        bool cut = false;
    };

    std::optional<Line> next()
    {
        if (m_in.atEnd())
            return std::nullopt;
        Line line;
        readLinePart(m_in, line.bytes, MaxParsedLine + 1);
        if (m_first && line.bytes.startsWith("\xEF\xBB\xBF"))
            line.bytes.remove(0, 3);
        m_first = false;
        if (line.bytes.endsWith("\r\n")) {
            line.bytes.chop(2);
            line.ending = "\r\n";
        } else if (line.bytes.endsWith('\n')) {
            line.bytes.chop(1);
            line.ending = "\n";
        } else {
            line.cut = !m_in.atEnd();
        }
        return line;
    }

    // The rest of a cut line, up to and including its break, written to out through
    // convert (or dropped when out is null). Returns true when the rest ended with a break.
    template <typename Convert> bool passRest(QIODevice* out, const Convert& convert)
    {
        QByteArray chunk;
        for (;;) {
            chunk.clear();
            readLinePart(m_in, chunk, MaxParsedLine + 1);
            if (chunk.isEmpty())
                return false;
            if (out)
                out->write(convert(chunk));
            if (chunk.endsWith('\n'))
                return true;
        }
    }

private:
    QIODevice& m_in;
    bool m_first = true;
};

const auto dropRest = [](const QByteArray& bytes) { return bytes; };

struct ParsedLine
{
    enum class Kind
    {
        Other,
        Section,
        Key
    } kind = Kind::Other;
    QString name;  // section or key name
    QString value; // for keys
};

ParsedLine parse(const QByteArray& bytes, Encoding encoding)
{
    const QString text = decodeLine(bytes, encoding).trimmed();
    ParsedLine parsed;
    if (text.isEmpty() || text.startsWith(QLatin1Char(';')))
        return parsed;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        parsed.kind = ParsedLine::Kind::Section;
        parsed.name = text.mid(1, close < 0 ? -1 : close - 1).trimmed();
        return parsed;
    }
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return parsed;
    parsed.kind = ParsedLine::Kind::Key;
    parsed.name = text.left(eq).trimmed();
    parsed.value = text.mid(eq + 1).trimmed();
    return parsed;
}

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isQuote(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

QString unquote(const QString& value)
{
    if (value.size() >= 2 && isQuote(value.front()) && value.front() == value.back())
        return value.mid(1, value.size() - 2);
    return value;
}

// The text written after "=": a value that reading would change (blanks at its ends,
// or quotes of its own around it) goes between double quotes, which reading removes.
QString quoteForWriting(const QString& value)
{
    const bool blanks = !value.isEmpty() && (value.front().isSpace() || value.back().isSpace());
    if (blanks || unquote(value) != value)
        return QLatin1Char('"') + value + QLatin1Char('"');
    return value;
}

// Integer as the profile functions read it: optional sign, then decimal digits or
// "0x"/"0X" and hex digits, nothing else; decimal must fit 32 bits, hex 8 digits.
std::optional<qint64> parseInteger(const QString& text)
{
    QStringView digits(text);
    bool negative = false;
    if (!digits.isEmpty() &&
        (digits.front() == QLatin1Char('-') || digits.front() == QLatin1Char('+'))) {
        negative = digits.front() == QLatin1Char('-');
        digits = digits.mid(1);
    }
    int base = 10;
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        digits = digits.mid(2);
    }
    if (digits.isEmpty() || digits.size() > (base == 16 ? 8 : 10))
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        const int d =
            c.isDigit() && c.unicode() < 0x80 ? c.unicode() - '0'
            : base == 16 && c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')
                ? c.toLower().unicode() - 'a' + 10
                : -1;
        if (d < 0)
            return std::nullopt;
        value = value * base + d;
    }
    if (base == 10 && value > (negative ? 2147483648LL : 2147483647LL))
        return std::nullopt;
    return negative ? -value : value;
}

} // namespace

IniFile::IniFile(QString path) : m_path(std::move(path)) {}

QString IniFile::readString(const QString& section, const QString& key,
                            const QString& defaultValue) const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return defaultValue;
    const Encoding encoding = inspect(file);
    LineReader reader(file);
    bool inSection = false;
    while (const auto line = reader.next()) {
        if (line->cut)
            reader.passRest(nullptr, dropRest);
        const ParsedLine parsed = parse(line->bytes, encoding);
        if (parsed.kind == ParsedLine::Kind::Section) {
            if (inSection)
                break; // the first section of that name is the one read
            inSection = sameName(parsed.name, section);
        } else if (inSection && parsed.kind == ParsedLine::Kind::Key &&
                   sameName(parsed.name, key)) {
            return unquote(parsed.value).left(MaxValueLength);
        }
    }
    return defaultValue;
}

bool IniFile::readBool(const QString& section, const QString& key, bool defaultValue) const
{
    const auto number = parseInteger(readString(section, key, QString()));
    return number ? *number != 0 : defaultValue;
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    const auto refused = [this] {
        return Error(QStringLiteral("Unable to write to %1").arg(m_path));
    };
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        throw Error(
            QStringLiteral("A value with a line break cannot be written to %1").arg(m_path));
    // A NUL byte would make the file one that reading refuses.
    if (value.contains(QChar(0)))
        throw Error(
            QStringLiteral("A value with a NUL character cannot be written to %1").arg(m_path));

    // Reading returns no more than MaxValueLength characters; storing no more keeps every
    // key line short enough to be parsed whole.
    const QString stored = value.left(MaxValueLength);

    QFile in(m_path);
    const bool exists = in.exists();
    if (exists && !in.open(QIODevice::ReadOnly))
        throw refused();
    const Encoding encoding = exists ? inspect(in) : Encoding::Utf8;
    // The value already stored leaves the file as it is (no value holds a NUL character,
    // so a missing key never reads as equal).
    if (exists && readString(section, key, QString(QChar(0))) == stored)
        return;
    // A Windows-1251 file (the Windows program's) stays one while what is written fits
    // in that code page, so that the Windows program still reads it; otherwise the whole
    // file becomes UTF-8.
    const QString keyText = key + QLatin1Char('=') + quoteForWriting(stored);
    std::optional<QByteArray> keyBytes;
    std::optional<QByteArray> sectionBytes;
    if (encoding == Encoding::Cp1251) {
        keyBytes = encodeCp1251(keyText);
        sectionBytes = encodeCp1251(section);
    }
    bool keepCp1251 = keyBytes && sectionBytes;
    // A line as it goes into the new file: byte for byte unless a Windows-1251 file becomes
    // UTF-8 (the code page has one byte per character, so a line converts in any pieces).
    const auto encodeLine = [&](const QByteArray& bytes) {
        return keepCp1251 || encoding == Encoding::Utf8 ? bytes
                                                        : decodeLine(bytes, encoding).toUtf8();
    };
    // The new file's bytes (it is at most MaxFileSize and a line), from the file as read.
    const auto compose = [&] {
        QByteArray result;
        QBuffer out(&result);
        out.open(QIODevice::WriteOnly);
        if (exists)
            in.seek(0);
        // Lines are read without the file's byte order mark; the new file keeps it, or a
        // second mark behind it would become the first.
        if (exists && in.peek(3) == "\xEF\xBB\xBF")
            out.write("\xEF\xBB\xBF");
        QByteArray newline;        // the file's own line break, taken from its first line
        bool pendingBreak = false; // the line written last has no break yet
        const auto put = [&](const QByteArray& bytes, const QByteArray& ending) {
            if (pendingBreak)
                out.write(newline.isEmpty() ? QByteArray("\n") : newline);
            out.write(bytes);
            out.write(ending);
            pendingBreak = ending.isEmpty();
        };
        const QByteArray keyLine = keepCp1251 ? *keyBytes : keyText.toUtf8();

        bool inSection = false;
        bool done = false;
        QList<LineReader::Line> held; // blanks and comments after the section's last key
        const auto flushHeld = [&] {
            for (const LineReader::Line& l : std::as_const(held))
                put(encodeLine(l.bytes), l.ending);
            held.clear();
        };
        LineReader reader(in);
        while (exists) {
            const auto line = reader.next();
            if (!line)
                break;
            if (newline.isEmpty())
                newline = line->ending;
            // A line too long to be parsed whole is taken by its start, as reading takes it;
            // its rest is copied through, or dropped with the key line it replaces.
            const ParsedLine parsed = parse(line->bytes, encoding);
            if (parsed.kind == ParsedLine::Kind::Section) {
                if (inSection && !done) {
                    put(keyLine, newline.isEmpty() ? "\n" : newline);
                    done = true;
                }
                flushHeld();
                inSection = !done && sameName(parsed.name, section);
            } else if (inSection && !done) {
                if (parsed.kind == ParsedLine::Kind::Key && sameName(parsed.name, key)) {
                    flushHeld();
                    if (!line->cut)
                        put(keyLine, line->ending);
                    else if (reader.passRest(nullptr, dropRest))
                        put(keyLine, newline.isEmpty() ? QByteArray("\n") : newline);
                    else
                        put(keyLine, {});
                    done = true;
                    continue;
                }
                if (parsed.kind == ParsedLine::Kind::Other && !line->cut) {
                    held.append(*line);
                    continue;
                }
                flushHeld();
            }
            if (line->cut) {
                put(encodeLine(line->bytes), {});
                pendingBreak = !reader.passRest(&out, encodeLine);
                continue;
            }
            put(encodeLine(line->bytes), line->ending);
        }
        if (!done) {
            const QByteArray nl = newline.isEmpty() ? QByteArray("\n") : newline;
            if (!inSection)
                put('[' + (keepCp1251 ? *sectionBytes : section.toUtf8()) + ']', nl);
            put(keyLine, nl);
        }
        flushHeld();
        return result;
    };
    QByteArray bytes = compose();
    // Windows-1251 bytes that are valid UTF-8 as a whole (the lines that told them apart
    // replaced, one such as "Рё" left) would be read as UTF-8 next time: then the whole
    // file becomes UTF-8, which keeps every value.
    if (keepCp1251 && encodingOf(bytes) == Encoding::Utf8 &&
        std::any_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) >= 0x80; })) {
        keepCp1251 = false;
        bytes = compose();
    }
    // A file that reading would refuse is never written.
    if (bytes.size() > MaxFileSize)
        throw Error(QStringLiteral("Файл настроек «%1» стал бы больше %2 байт: значение не "
                                   "записано")
                        .arg(m_path)
                        .arg(MaxFileSize));
    QSaveFile out(m_path);
    if (in.error() != QFileDevice::NoError || !out.open(QIODevice::WriteOnly) ||
        out.write(bytes) != bytes.size() || !out.commit())
        throw refused();
}

void IniFile::writeBool(const QString& section, const QString& key, bool value)
{
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace korvalen
