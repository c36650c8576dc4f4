/*
 * Turns the text of a Data Link file into checked settings, and those settings into what a
 * connection needs: a server address, a database file path or an ODBC connection string. Reading
 * runs from readUdlFile through parseUdl to parseInitString, which splits the string into
 * parameters, picks the provider and validates the result. The settings keep the parameters as
 * text, so addresses and encryption wishes are parsed once to check them and again when
 * odbcConnectionString builds its string. Init-string keys are held in lower case and ODBC keys in
 * upper case, and lookups depend on that. Input that cannot be used raises an Error naming the
 * settings' origin.
 */
#include "data/Udl.h"

#include "common/Error.h"
#include "common/Paths.h"
#include "common/SystemError.h"
#include "data/OdbcDriver.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

namespace korvalen::data {

namespace {

// The largest accepted file: 1048576 bytes pass, one more is refused.
constexpr qint64 MaxUdlSize = 1024 * 1024;

// Being noreturn lets value-returning functions such as encryptionLevel end in a call to it. Both
// texts go into one arg call, which fills the places together, so a "%2" inside a path is not
// taken for a place to fill.
[[noreturn]] void fail(const QString& origin, const QString& what)
{
    throw Error(QStringLiteral("Файл подключения «%1»: %2").arg(origin, what));
}

// Used for a missing and for an unknown provider alike, so that both messages end with the names a
// user may write.
[[noreturn]] void failProvider(const QString& origin, const QString& what)
{
    fail(origin,
         QStringLiteral("%1. Поддерживаемые поставщики: %2").arg(what, supportedProviders()));
}

// Finds the provider by name without regard to case or version. False means the name is unknown,
// and kind is then left as it was.
bool parseProvider(const QString& provider, ProviderKind& kind)
{
    QString p = provider.trimmed().toLower();
    // A version suffix: "SQLNCLI11.1", "MSDASQL.1", "SQLNCLI10".
    static const QRegularExpression dottedVersion(QStringLiteral("\\.\\d+$"));
    // The dotted part must go before the trailing digits: "sqlncli11.1" becomes "sqlncli11" and
    // then "sqlncli". Removing digits first would leave "sqlncli11.", which matches nothing below.
    p.remove(dottedVersion);
    static const QRegularExpression trailingDigits(QStringLiteral("\\d+$"));
    const QString base = QString(p).remove(trailingDigits);
    if (base == u"sqlncli" || base == u"sqloledb" || base == u"msoledbsql")
        kind = ProviderKind::SqlServer;
    else if (base == u"msdasql")
        kind = ProviderKind::Odbc;
    else if (base == u"sqlite")
        kind = ProviderKind::Sqlite;
    else if (base == u"postgresql")
        kind = ProviderKind::PostgreSql;
    else
        return false;
    return true;
}

// Picks the encoding from the first bytes, strips the byte-order mark and decodes strictly:
// malformed input raises an error instead of giving replacement characters that would end up in a
// path or a password.
QString decode(const QByteArray& bytes, const QString& origin)
{
    QStringDecoder::Encoding encoding = QStringDecoder::Utf8;
    qsizetype skip = 0;
    if (bytes.startsWith("\xFF\xFE")) {
        encoding = QStringDecoder::Utf16LE;
        skip = 2;
    } else if (bytes.startsWith("\xFE\xFF")) {
        encoding = QStringDecoder::Utf16BE;
        skip = 2;
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
        skip = 3;
    } else if (bytes.size() >= 2 && bytes[0] != 0 && bytes[1] == 0) {
        // The header starts with "[", which little-endian UTF-16 stores as 5B 00: a nonzero byte
        // followed by a zero one. Big-endian text without a mark is not recognized here; it is
        // decoded as UTF-8, and its zero bytes are then refused below.
        encoding = QStringDecoder::Utf16LE; // UTF-16 without its byte-order mark
    }
    // The mark is cut off so that it does not become the first character of the header line, which
    // is compared as a whole with "[oledb]".
    const QByteArray body = bytes.mid(skip);
    if (encoding != QStringDecoder::Utf8 && body.size() % 2 != 0)
        fail(origin, QStringLiteral("файл в UTF-16 обрезан (нечётное число байтов)"));
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    QString text = decoder(body);
    if (decoder.hasError())
        fail(origin, QStringLiteral("файл не в кодировке UTF-16, UTF-8 или ASCII"));
    // A zero character decodes without an error, so it needs its own check.
    if (text.contains(QChar(0)))
        fail(origin, QStringLiteral("файл содержит нулевые символы"));
    return text;
}

// Checks what can be checked without connecting, so that a bad file is refused when it is read. It
// needs origin, provider, properties and kind already set. The parse functions and
// encryptionRequest are called here for the errors they raise; their results are dropped.
void validate(const UdlSettings& s)
{
    // A value of blanks only counts as missing.
    auto require = [&](const QString& key, const QString& label) {
        if (s.value(key).trimmed().isEmpty())
            fail(s.origin, QStringLiteral("не указан параметр «%1» (%2) для поставщика «%3»")
                               .arg(key, label, s.provider));
    };
    // integratedSecurity() reads an unknown word as false, so a misspelled "SSPI" would quietly
    // switch to a login by user name. It is therefore refused here, for each provider; a missing
    // or empty value is allowed.
    const QString security = s.value(QStringLiteral("integrated security")).trimmed().toLower();
    if (!security.isEmpty() && security != u"sspi" && security != u"true" && security != u"yes" &&
        security != u"false" && security != u"no")
        fail(s.origin,
             QStringLiteral("недопустимое значение Integrated Security «%1» (ожидается SSPI)")
                 .arg(s.value(QStringLiteral("integrated security"))));
    switch (s.kind) {
    case ProviderKind::Sqlite:
        require(QStringLiteral("Data Source"), QStringLiteral("файл базы данных"));
        break;
    case ProviderKind::PostgreSql:
        require(QStringLiteral("Data Source"), QStringLiteral("сервер"));
        parsePostgreSqlDataSource(s.dataSource(), s.origin);
        break;
    case ProviderKind::SqlServer:
        require(QStringLiteral("Data Source"), QStringLiteral("сервер"));
        parseSqlServerDataSource(s.dataSource(), s.origin);
        // Only a missing user name is refused. An empty password is left for the server to judge.
        if (!s.integratedSecurity())
            require(QStringLiteral("User ID"),
                    QStringLiteral("имя пользователя или Integrated Security=SSPI"));
        encryptionRequest(s);
        break;
    case ProviderKind::Odbc:
        // Either one is enough: dataSourceString uses Data Source as the DSN, or takes the whole
        // source from Extended Properties.
        if (s.dataSource().trimmed().isEmpty() && s.extendedProperties().trimmed().isEmpty())
            fail(s.origin, QStringLiteral("для поставщика «%1» нужен источник данных ODBC: "
                                          "Data Source (имя DSN) или Extended Properties")
                               .arg(s.provider));
        encryptionRequest(s);
        break;
    }
}

// Accepts 1 to 65535 with blanks around it. As 0 is refused, sqlServerString can take a port above
// 0 as one that was given.
int parsePort(const QString& text, const QString& origin)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        fail(origin, QStringLiteral("недопустимый номер порта «%1»").arg(text.trimmed()));
    return port;
}

} // namespace

// True for the three words validate accepts as a yes, in any case. A missing value gives false,
// and the login then goes by user name and password.
bool UdlSettings::integratedSecurity() const
{
    const QString v = value(QStringLiteral("integrated security")).trimmed().toLower();
    return v == u"sspi" || v == u"true" || v == u"yes";
}

QString supportedProviders()
{
    return QStringLiteral("SQLite, PostgreSQL, MSDASQL (ODBC), SQLNCLI.1, SQLNCLI10, SQLNCLI11, "
                          "SQLOLEDB, MSOLEDBSQL (SQL Server через ODBC)");
}

// Reads the whole file within the size limit and passes it to parseUdl with the path as origin, so
// that later messages name the file.
UdlSettings readUdlFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        fail(path, QStringLiteral("файл не найден"));
    if (!file.open(QIODevice::ReadOnly))
        fail(path, QStringLiteral("файл не открывается: %1").arg(SystemReason(file)));
    const auto tooBig = [&] {
        fail(path, QStringLiteral("файл слишком велик для файла подключения (больше %1 байт)")
                       .arg(MaxUdlSize));
    };
    // The reported size refuses an ordinary large file before any of it is read; the check after
    // the read covers what reports a wrong size or none.
    if (file.size() > MaxUdlSize)
        tooBig();
    // Never more than the limit and a byte, whatever the size said: a device such as
    // /dev/zero reports none and never ends.
    const QByteArray bytes = file.read(MaxUdlSize + 1);
    // read returns what it got before a failure, so the error is checked first; otherwise a partly
    // read file would be parsed as if it were whole.
    if (file.error() != QFileDevice::NoError)
        fail(path, QStringLiteral("ошибка чтения: %1").arg(SystemReason(file)));
    if (bytes.size() > MaxUdlSize)
        tooBig();
    return parseUdl(bytes, path);
}

// Accepts a "[oledb]" line followed by the connection string, which may be spread over several
// lines. origin is used in messages only, so the bytes need not come from a file.
UdlSettings parseUdl(const QByteArray& bytes, const QString& origin)
{
    const QString text = decode(bytes, origin);
    const QStringList lines = text.split(QLatin1Char('\n'));
    bool header = false;
    QStringList init;
    for (const QString& raw : lines) {
        // Trimming also removes the carriage return left by Windows line ends, as the text is
        // split at line feeds only.
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // The header test comes before the comment test, so a line starting with ";" above
        // "[oledb]" is refused as a wrong first line. Blank lines above it are skipped.
        if (!header) {
            if (line.compare(QLatin1String("[oledb]"), Qt::CaseInsensitive) != 0)
                fail(origin, QStringLiteral("первая строка должна быть [oledb]"));
            header = true;
            continue;
        }
        // Only a line that begins with ";" is a comment. Further along a line, ";" separates
        // parameters.
        if (line.startsWith(QLatin1Char(';')))
            continue;
        init << line;
    }
    if (!header)
        fail(origin, QStringLiteral("файл пуст"));
    if (init.isEmpty())
        fail(origin, QStringLiteral("нет строки подключения после [oledb]"));
    // Lines are joined with the parameter separator: "Provider=SQLite" and "Data Source=a.db" on
    // two lines become "Provider=SQLite;Data Source=a.db". A line that already ends in ";" only
    // adds an empty part, which splitInitString skips.
    return parseInitString(init.join(QLatin1Char(';')), origin);
}

// Walks the string once with the index i, one key and value in each turn of the outer loop. When a
// key is repeated, the last value stays. An empty string gives an empty map, and a parameter
// without a value, such as "Password=", gives an empty text.
QMap<QString, QString> splitInitString(const QString& s, const QString& origin)
{
    QMap<QString, QString> result;
    qsizetype i = 0;
    const qsizetype n = s.size();
    // Counts the parts that are not empty, from 1, for the message about a missing "=": in
    // "a=1;;b" the part "b" is number 2.
    int part = 0;
    while (i < n) {
        while (i < n && (s[i].isSpace() || s[i] == QLatin1Char(';')))
            ++i;
        if (i >= n)
            break;
        ++part;
        QString key;
        // Reads the key up to a single "=": "a==b=c" gives the key "a=b" and the value "c". The
        // loop also stops at ";" or at the end, and then the part has no "=".
        while (i < n) {
            const QChar c = s[i];
            if (c == QLatin1Char('=')) {
                if (i + 1 < n && s[i + 1] == QLatin1Char('=')) { // "==" is an "=" inside a key
                    key += c;
                    i += 2;
                    continue;
                }
                break;
            }
            if (c == QLatin1Char(';'))
                break;
            key += c;
            ++i;
        }
        // Inner runs of blanks shrink to one space and the case is dropped, so "Data   Source" is
        // stored as "data source", the form that lookups use.
        key = key.simplified().toLower();
        // The text is not shown: a part without "=" is often the rest of a password
        // holding ";" that was not put in quotes.
        if (i >= n || s[i] != QLatin1Char('='))
            fail(origin, QStringLiteral("в строке подключения нет «=» в части %1 (значение, "
                                        "содержащее «;», заключите в кавычки)")
                             .arg(part));
        if (key.isEmpty())
            fail(origin, QStringLiteral("в строке подключения пустое имя параметра"));
        ++i;
        while (i < n && s[i].isSpace() && s[i] != QLatin1Char(';'))
            ++i;
        QString value;
        // A quoted value may hold ";" and outer blanks. The quote that opened it is written twice
        // to stand for itself, and the other kind needs no doubling: "a;b""c" in double quotes
        // gives a;b"c.
        if (i < n && (s[i] == QLatin1Char('"') || s[i] == QLatin1Char('\''))) {
            const QChar quote = s[i++];
            bool closed = false;
            while (i < n) {
                if (s[i] == quote) {
                    if (i + 1 < n && s[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += s[i++];
            }
            if (!closed)
                fail(origin, QStringLiteral("незакрытая кавычка в значении «%1»").arg(key));
            // After the closing quote only blanks may come before ";" or the end. Other text there
            // often means a quote inside the value that was not doubled, and taking the part
            // before it would give a wrong value.
            while (i < n && s[i].isSpace())
                ++i;
            if (i < n && s[i] != QLatin1Char(';'))
                fail(origin,
                     QStringLiteral("текст после закрывающей кавычки в значении «%1»").arg(key));
        } else {
            // An unquoted value runs to the next ";" and loses its outer blanks. Quotes and "="
            // inside it are ordinary characters, so "Password=a=b" gives "a=b".
            const qsizetype end = s.indexOf(QLatin1Char(';'), i);
            value = s.mid(i, end < 0 ? -1 : end - i).trimmed();
            // i is left on the ";", which the skipping at the top of the outer loop steps over.
            i = end < 0 ? n : end;
        }
        result.insert(key, value);
    }
    return result;
}

// Builds the settings in the order the steps need: origin first, as messages name it, then the
// properties that value() reads, then the provider and its kind, by which validate chooses its
// checks. Settings are returned only when validate has passed.
UdlSettings parseInitString(const QString& initString, const QString& origin)
{
    UdlSettings s;
    s.origin = origin;
    s.properties = splitInitString(initString, origin);
    s.provider = s.value(QStringLiteral("provider")).trimmed();
    if (s.provider.isEmpty())
        failProvider(origin, QStringLiteral("не указан поставщик (Provider)"));
    if (!parseProvider(s.provider, s.kind))
        failProvider(origin, QStringLiteral("неизвестный поставщик «%1»").arg(s.provider));
    validate(s);
    return s;
}

// Takes "host", "host:port", "host,port" and an IPv6 address, with or without brackets. Without a
// port in the text, the address keeps its default port.
ServerAddress parsePostgreSqlDataSource(const QString& dataSource, const QString& origin)
{
    ServerAddress a;
    QString s = dataSource.trimmed();
    if (s.startsWith(QLatin1Char('['))) {
        const qsizetype close = s.indexOf(QLatin1Char(']'));
        if (close < 0)
            fail(origin, QStringLiteral("недопустимый адрес сервера «%1»").arg(dataSource));
        // For "[::1]:5433" close is 4, so the host is the 3 characters "::1" and the rest is
        // ":5433". The brackets are not part of the host.
        a.host = s.mid(1, close - 1);
        const QString rest = s.mid(close + 1);
        if (!rest.isEmpty()) {
            if (rest[0] != QLatin1Char(':') && rest[0] != QLatin1Char(','))
                fail(origin, QStringLiteral("недопустимый адрес сервера «%1»").arg(dataSource));
            a.port = parsePort(rest.mid(1), origin);
        }
    } else {
        // A comma separates the port even after a bare IPv6 address: "::1,5433". A colon does so
        // only when it is the single one, as in "db:5433"; with more of them, as in "::1", the
        // whole text is the host.
        qsizetype cut = s.lastIndexOf(QLatin1Char(','));
        if (cut < 0 && s.count(QLatin1Char(':')) == 1)
            cut = s.indexOf(QLatin1Char(':'));
        if (cut >= 0) {
            a.port = parsePort(s.mid(cut + 1), origin);
            s = s.left(cut).trimmed();
        }
        a.host = s;
    }
    if (a.host.isEmpty())
        fail(origin, QStringLiteral("не указан сервер в Data Source"));
    return a;
}

// Takes the address apart from the outside in: the protocol prefix, the port after the last comma,
// then the instance after the backslash. "tcp:db\SALES,1433" gives port 1433, then instance
// "SALES", then host "db".
ServerAddress parseSqlServerDataSource(const QString& dataSource, const QString& origin)
{
    ServerAddress a;
    QString s = dataSource.trimmed();
    if (s.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive))
        s = s.mid(4).trimmed();
    else if (s.startsWith(QLatin1String("np:"), Qt::CaseInsensitive) ||
             s.startsWith(QLatin1String("lpc:"), Qt::CaseInsensitive) ||
             s.startsWith(QLatin1String("admin:"), Qt::CaseInsensitive))
        fail(origin,
             QStringLiteral("поддерживается только подключение по TCP («%1»)").arg(dataSource));
    // The port has to be cut off before the instance is looked for, or "1433" would become part of
    // the instance name.
    const qsizetype comma = s.lastIndexOf(QLatin1Char(','));
    if (comma >= 0) {
        a.port = parsePort(s.mid(comma + 1), origin);
        s = s.left(comma).trimmed();
    }
    const qsizetype slash = s.indexOf(QLatin1Char('\\'));
    if (slash >= 0) {
        a.instance = s.mid(slash + 1).trimmed();
        s = s.left(slash).trimmed();
        if (a.instance.isEmpty())
            fail(origin,
                 QStringLiteral("не указано имя экземпляра после «\\» в «%1»").arg(dataSource));
    }
    // Compared once the instance is cut off, so that "(localdb)\name" is recognized as well.
    if (s.compare(QLatin1String("(localdb)"), Qt::CaseInsensitive) == 0)
        fail(origin, QStringLiteral("LocalDB доступен только в Windows («%1»)").arg(dataSource));
    // SQL Server's short names for the local machine mean nothing to a name lookup, so they become
    // a host name that resolves.
    if (s == QLatin1String(".") || s.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0)
        s = QStringLiteral("localhost");
    if (s.isEmpty())
        fail(origin, QStringLiteral("не указан сервер в Data Source"));
    a.host = s;
    return a;
}

// A relative path is taken from the program's folder, not from the current directory, so the same
// file opens the same database wherever the program is started.
QString sqliteDatabasePath(const UdlSettings& settings)
{
    QString path = settings.dataSource().trimmed();
    // Must come before the test for a relative path and before cleanPath: outside Windows a
    // backslash is an ordinary character of a file name, and "..\a.db" would not lead to the
    // parent folder.
    path.replace(QLatin1Char('\\'), QLatin1Char('/')); // Data Links written on Windows
    if (QDir::isRelativePath(path))
        path = ExeFolder() + path;
    return QDir::cleanPath(path);
}

// Puts the value in braces and doubles each closing brace, so that the reader does not end the
// value early: "a}b" becomes "{a}}b}". splitOdbcString undoes this.
QString odbcQuote(const QString& value)
{
    return QLatin1Char('{') + QString(value).replace(QLatin1String("}"), QLatin1String("}}")) +
           QLatin1Char('}');
}

namespace {

// Reads both the yes/no words and the newer named levels. An unknown word raises an error instead
// of counting as no encryption, so a misspelled wish is not lost.
EncryptionRequest::Level encryptionLevel(const QString& key, const QString& value,
                                         const QString& origin)
{
    const QString v = value.trimmed().toLower();
    if (v == u"true" || v == u"yes" || v == u"mandatory")
        return EncryptionRequest::Level::Mandatory;
    if (v == u"strict")
        return EncryptionRequest::Level::Strict;
    if (v == u"false" || v == u"no" || v == u"optional")
        return EncryptionRequest::Level::Off;
    fail(origin, QStringLiteral("недопустимое значение «%1» параметра «%2» (ожидается True, "
                                "False, Mandatory, Optional или Strict)")
                     .arg(value, key));
}

// Reads a yes/no value. Here too an unknown word is an error, since guessing either way would
// change whether the certificate is checked.
bool trustValue(const QString& key, const QString& value, const QString& origin)
{
    const QString v = value.trimmed().toLower();
    if (v == u"true" || v == u"yes")
        return true;
    if (v == u"false" || v == u"no")
        return false;
    fail(origin, QStringLiteral("недопустимое значение «%1» параметра «%2» (ожидается True или "
                                "False)")
                     .arg(value, key));
}

// A key of the request: as looked up (init-string keys lower-cased, ODBC keys upper-cased)
// and as messages name it.
struct RequestKey
{
    const char* lookup;
    const char* name;
};

// Takes keys into the request: the strongest encryption any of them asks for, and the
// certificate trusted unchecked only when none says otherwise.
void merge(EncryptionRequest& request, const QMap<QString, QString>& pairs,
           std::initializer_list<RequestKey> encryptKeys,
           std::initializer_list<RequestKey> trustKeys, const QString& origin, bool odbc)
{
    for (const RequestKey& key : encryptKeys) {
        const auto found = pairs.constFind(QLatin1String(key.lookup));
        if (found == pairs.cend())
            continue;
        const QString name = QLatin1String(key.name);
        const EncryptionRequest::Level level = encryptionLevel(name, *found, origin);
        // Relies on Level's enumerators rising from NotGiven through Off and Mandatory to Strict.
        // Being strictly greater, an equal wish found later changes nothing, so asked and
        // inOdbcString describe the first key with the strongest level.
        if (level > request.level) {
            request.level = level;
            request.asked = name + QLatin1Char('=') + found->trimmed();
            request.inOdbcString = odbc;
        }
    }
    for (const RequestKey& key : trustKeys) {
        const auto found = pairs.constFind(QLatin1String(key.lookup));
        if (found == pairs.cend())
            continue;
        const bool trust = trustValue(QLatin1String(key.name), *found, origin);
        // The value stays unset until a key is found, which tells "not given" from "no". After
        // that one False decides: True then False and False then True both give false.
        request.trustServerCertificate = request.trustServerCertificate.value_or(true) && trust;
    }
}

// FreeTDS 1.3 checks the server's certificate only with a file of trusted certificates, and
// reads one from freetds.conf only for a server named by its section there (SERVERNAME, or a
// data source's Servername): with SERVER it reads no freetds.conf. Where the server has no
// such section, a check asked for cannot be made, and nothing is sent.
void requireCheckableSection(const EncryptionRequest& request, const QString& section,
                             const QString& origin)
{
    const FreeTdsConf conf = freeTdsConf(section);
    // All of this is needed: a section that is named and found, a certificate file to check
    // against, and a host, since with SERVERNAME the section is what gives the address.
    if (!section.isEmpty() && conf.found &&
        !conf.settings.value(QStringLiteral("ca file")).isEmpty() &&
        !conf.settings.value(QStringLiteral("host")).isEmpty())
        return;
    const QString name = section.isEmpty() ? QStringLiteral("имя_сервера") : section;
    fail(origin,
         QStringLiteral(
             "«%1» требует шифрования с проверкой сертификата сервера, а драйвер FreeTDS "
             "проверяет сертификат только для сервера, описанного в freetds.conf вместе с "
             "файлом доверенных сертификатов: добавьте в /etc/freetds/freetds.conf (или "
             "~/.freetds.conf) раздел «[%2]» со строками «host = %2» и «ca file = system» "
             "(сертификаты, которым доверяет система; или путь к файлу сертификатов PEM)%3; "
             "если сертификату сервера можно доверять без проверки, укажите в файле "
             "подключения Trust Server Certificate=True")
             .arg(request.asked, name,
                  section.isEmpty() ? QStringLiteral(" и назовите его в строке ODBC ключом "
                                                     "SERVERNAME вместо SERVER")
                                    : QString()));
}

// An ODBC connection string for one driver: each value quoted the way that driver reads it.
class OdbcStringBuilder
{
public:
    // braceAll: every value in braces, else only those that need them.
    OdbcStringBuilder(const UdlSettings& settings, OdbcDriverFamily family, bool braceAll)
        : m_settings(settings), m_family(family), m_braceAll(braceAll)
    {}

    // source: the Data Link key the value comes from, for messages.
    void add(const QString& key, const QString& value, const QString& source)
    {
        // Other drivers get standard ODBC quoting, with closing braces doubled. FreeTDS would read
        // a doubled brace as two characters, so its values go in unchanged below.
        if (m_family != OdbcDriverFamily::FreeTds) {
            m_parts << key + QLatin1Char('=') + (m_braceAll ? odbcQuote(value) : odbcValue(value));
            return;
        }
        // FreeTDS 1.3 takes a braced value as it is, up to the first "};".
        if (value.contains(QLatin1String("};")))
            fail(m_settings.origin,
                 QStringLiteral("значение параметра «%1» нельзя передать драйверу FreeTDS: в нём "
                                "есть «};», а FreeTDS читает значение в фигурных скобках только "
                                "до первых «};» — измените это значение")
                     .arg(source));
        // A value may end in a brace: "a}" is written as "{a}}", and with the ";" after it the
        // first "};" is still the closing one, so FreeTDS reads "a}".
        m_parts << key + QStringLiteral("={") + value + QLatin1Char('}');
    }
    void addAsWritten(const QString& pairs) { m_parts << pairs; }
    // The string ends with ";": FreeTDS reads a braced value at the very end with its
    // closing brace.
    QString text() const { return m_parts.join(QLatin1Char(';')) + QLatin1Char(';'); }

private:
    // Read for the origin that messages name.
    const UdlSettings& m_settings;
    OdbcDriverFamily m_family;
    bool m_braceAll;
    QStringList m_parts;
};

// Builds the whole string for SQL Server from the settings. instancePort is used only when Data
// Source names no port; 0 or less means there is none, and the instance name then goes to the
// driver without one.
QString sqlServerString(const UdlSettings& s, int instancePort)
{
    const ServerAddress a = parseSqlServerDataSource(s.dataSource(), s.origin);
    const QString driver = sqlServerDriver(s);
    const bool freeTds = odbcDriverFamily(driver) == OdbcDriverFamily::FreeTds;
    // Every driver other than FreeTDS is taken for Microsoft's.
    OdbcStringBuilder b(s, freeTds ? OdbcDriverFamily::FreeTds : OdbcDriverFamily::Microsoft, true);
    const QString dataSource = QStringLiteral("Data Source");
    b.add(QStringLiteral("DRIVER"), driver, QStringLiteral("Driver"));
    QString server = a.instance.isEmpty() ? a.host : a.host + QLatin1Char('\\') + a.instance;
    // For host "db", instance "SALES" and instancePort 50123, FreeTDS gets SERVER={db\SALES} and
    // PORT={50123}, while Microsoft's driver gets SERVER={db,50123}.
    const int port = a.port > 0 ? a.port : instancePort;
    const EncryptionRequest e = encryptionRequest(s);
    if (freeTds) {
        // A certificate to check: the server by its freetds.conf section, which gives the file
        // of trusted certificates.
        const bool bySection = e.checksCertificate();
        if (bySection)
            requireCheckableSection(e, a.host, s.origin);
        // SERVERNAME takes the bare host because it has to match the section's name, which
        // requireCheckableSection has just looked up under a.host.
        b.add(bySection ? QStringLiteral("SERVERNAME") : QStringLiteral("SERVER"),
              bySection ? a.host : server, dataSource);
        // With SERVER and PORT, FreeTDS asks no Browser and names the instance to the server.
        if (port > 0)
            b.add(QStringLiteral("PORT"), QString::number(port), dataSource);
    } else {
        // Microsoft's driver takes the port in SERVER only, and then no instance.
        if (port > 0)
            server = a.host + QLatin1Char(',') + QString::number(port);
        b.add(QStringLiteral("SERVER"), server, dataSource);
    }
    if (!s.initialCatalog().isEmpty())
        b.add(QStringLiteral("DATABASE"), s.initialCatalog(), QStringLiteral("Initial Catalog"));
    // The two ways to log in exclude each other: with integrated security a user name or password
    // in the file is not passed on.
    if (s.integratedSecurity()) {
        b.add(QStringLiteral("Trusted_Connection"), QStringLiteral("Yes"),
              QStringLiteral("Integrated Security"));
    } else {
        b.add(QStringLiteral("UID"), s.userId(), QStringLiteral("User ID"));
        b.add(QStringLiteral("PWD"), s.password(), QStringLiteral("Password"));
    }
    // Read-only intent: an availability group's listener routes the session to a readable
    // secondary. Both drivers take the ODBC keyword.
    if (s.value(QStringLiteral("application intent"))
            .trimmed()
            .compare(QLatin1String("ReadOnly"), Qt::CaseInsensitive) == 0)
        b.add(QStringLiteral("ApplicationIntent"), QStringLiteral("ReadOnly"),
              QStringLiteral("Application Intent"));
    if (freeTds) {
        // Encryption=require is added for Mandatory and Strict. For these the certificate section
        // was checked above, unless the file says to trust the certificate.
        if (e.required())
            b.add(QStringLiteral("Encryption"), QStringLiteral("require"), e.asked);
        b.add(QStringLiteral("TDS_Version"), QStringLiteral("7.4"), {});
        b.add(QStringLiteral("ClientCharset"), QStringLiteral("UTF-8"), {});
        // SQL Server cuts text and image values at 4 KiB through FreeTDS unless told otherwise.
        b.add(QStringLiteral("TextSize"), QStringLiteral("2147483647"), {});
    } else {
        // Without a wish in the file the key is left out and the driver's own default applies.
        // That differs from Off, which writes Encrypt=no.
        if (e.level != EncryptionRequest::Level::NotGiven)
            b.add(QStringLiteral("Encrypt"),
                  e.level == EncryptionRequest::Level::Strict ? QStringLiteral("strict")
                  : e.required()                              ? QStringLiteral("yes")
                                                              : QStringLiteral("no"),
                  e.asked);
        // Written only when the file gives it, for the same reason: an unset value leaves the
        // decision to the driver.
        if (e.trustServerCertificate)
            b.add(QStringLiteral("TrustServerCertificate"),
                  *e.trustServerCertificate ? QStringLiteral("yes") : QStringLiteral("no"), {});
    }
    return b.text();
}

// The freetds.conf section FreeTDS reads for an ODBC string and its data source: the string's
// SERVERNAME or the data source's Servername. Empty where the server is given by SERVER: FreeTDS
// then reads no freetds.conf.
QString freeTdsSection(const QMap<QString, QString>& given, const QString& dsn)
{
    // given has upper-case keys, as splitOdbcString makes them. SERVER wins over SERVERNAME here,
    // and a Server entry of the data source wins over its Servername.
    if (given.contains(QStringLiteral("SERVER")))
        return {};
    QString section = given.value(QStringLiteral("SERVERNAME"));
    if (section.isEmpty() && !dsn.isEmpty() &&
        odbcIniValue(dsn, QStringLiteral("Server")).isEmpty())
        section = odbcIniValue(dsn, QStringLiteral("Servername"));
    return section.trimmed();
}

// Builds the string for an ODBC source: the user's Extended Properties first and unchanged, then
// those Data Link parameters whose keys they do not hold. For Data Source "shop" and nothing else
// the result is "DSN=shop;".
QString dataSourceString(const UdlSettings& s)
{
    QString extended = s.extendedProperties().trimmed();
    // Trailing separators go, as joining the parts adds its own.
    while (extended.endsWith(QLatin1Char(';')))
        extended.chop(1);
    const QMap<QString, QString> given = splitOdbcString(extended);
    // When the string names its own source by one of these keys, Data Source is not added as a
    // DSN, so the driver manager does not get two sources.
    const bool named = given.contains(QStringLiteral("DSN")) ||
                       given.contains(QStringLiteral("DRIVER")) ||
                       given.contains(QStringLiteral("FILEDSN"));
    const QString dsn = named ? given.value(QStringLiteral("DSN")) : s.dataSource();
    // The driver that reads the values added here: the DRIVER of the string, else the one
    // the DSN's odbc.ini entry names (a file DSN's is not looked into).
    const OdbcDriverFamily family = given.contains(QStringLiteral("DRIVER"))
                                        ? odbcDriverFamily(given.value(QStringLiteral("DRIVER")))
                                        : odbcDsnDriverFamily(dsn);
    // FreeTDS reads every value in braces; the PostgreSQL and SQLite drivers take braces
    // literally except in PWD, so theirs are braced only where they must be.
    OdbcStringBuilder b(s, family, family == OdbcDriverFamily::FreeTds);
    if (!extended.isEmpty())
        b.addAsWritten(extended);
    if (!named && !s.dataSource().isEmpty())
        b.add(QStringLiteral("DSN"), s.dataSource(), QStringLiteral("Data Source"));
    if (!s.initialCatalog().isEmpty() && !given.contains(QStringLiteral("DATABASE")))
        b.add(QStringLiteral("DATABASE"), s.initialCatalog(), QStringLiteral("Initial Catalog"));
    // has() rather than a test for empty text: a user name or password written as empty in the
    // file is still passed on, while one not mentioned leaves the data source's own in force.
    if (s.has(QStringLiteral("user id")) && !given.contains(QStringLiteral("UID")))
        b.add(QStringLiteral("UID"), s.userId(), QStringLiteral("User ID"));
    if (s.has(QStringLiteral("password")) && !given.contains(QStringLiteral("PWD")))
        b.add(QStringLiteral("PWD"), s.password(), QStringLiteral("Password"));
    const EncryptionRequest e = encryptionRequest(s);
    // Each family spells encryption differently, so the request is translated here, after the
    // login parameters.
    switch (family) {
    case OdbcDriverFamily::FreeTds:
        // FreeTDS 1.3 knows neither Encrypt nor TrustServerCertificate: they become its own.
        if (e.required()) {
            // The server may be named in the string or in the data source's entry, so the section
            // to check comes from freeTdsSection and not from Data Source.
            if (e.checksCertificate())
                requireCheckableSection(e, freeTdsSection(given, dsn), s.origin);
            b.add(QStringLiteral("Encryption"), QStringLiteral("require"), e.asked);
        }
        break;
    case OdbcDriverFamily::Microsoft:
        // A wish that came from Extended Properties is already in the string as the user wrote it.
        // Adding the key again would repeat it.
        if (e.level != EncryptionRequest::Level::NotGiven && !e.inOdbcString &&
            !given.contains(QStringLiteral("ENCRYPT")))
            b.add(QStringLiteral("Encrypt"),
                  e.level == EncryptionRequest::Level::Strict ? QStringLiteral("strict")
                  : e.required()                              ? QStringLiteral("yes")
                                                              : QStringLiteral("no"),
                  e.asked);
        if (e.trustServerCertificate && !given.contains(QStringLiteral("TRUSTSERVERCERTIFICATE")))
            b.add(QStringLiteral("TrustServerCertificate"),
                  *e.trustServerCertificate ? QStringLiteral("yes") : QStringLiteral("no"), {});
        break;
    case OdbcDriverFamily::Other:
        // Another driver's own keys go in its string; the Data Link's cannot be mapped to them.
        if (e.required() && !e.inOdbcString)
            fail(s.origin, QStringLiteral("«%1»: шифрование для этого драйвера ODBC задаётся его "
                                          "собственными параметрами в Extended Properties "
                                          "(например, sslmode=require для PostgreSQL)")
                               .arg(e.asked));
        break;
    }
    return b.text();
}

} // namespace

// Gives the bare driver name. It may be written in braces, and these are removed so that
// "{FreeTDS}" is recognized by odbcDriverFamily and is not put in braces a second time by the
// builder.
QString sqlServerDriver(const UdlSettings& settings)
{
    QString driver = settings.value(QStringLiteral("driver")).trimmed();
    if (driver.startsWith(QLatin1Char('{')) && driver.endsWith(QLatin1Char('}')))
        driver = driver.mid(1, driver.size() - 2); // as an ODBC string writes it
    return driver.isEmpty() ? QStringLiteral("FreeTDS") : driver;
}

// Gathers the encryption wishes of the settings. Both the Data Link's spellings and the short ODBC
// ones are accepted as parameters. An unknown word raises an error, which is why validate calls
// this when the file is read.
EncryptionRequest encryptionRequest(const UdlSettings& settings)
{
    EncryptionRequest request;
    merge(request, settings.properties,
          {{"use encryption for data", "Use Encryption for Data"}, {"encrypt", "Encrypt"}},
          {{"trust server certificate", "Trust Server Certificate"},
           {"trustservercertificate", "TrustServerCertificate"}},
          settings.origin, false);
    // Only an ODBC source's Extended Properties are a connection string to look into. They are
    // merged second, into the same request: a stronger level there wins, while an equal one leaves
    // the Data Link's key as the one that asked.
    if (settings.kind == ProviderKind::Odbc)
        merge(request, splitOdbcString(settings.extendedProperties()), {{"ENCRYPT", "Encrypt"}},
              {{"TRUSTSERVERCERTIFICATE", "TrustServerCertificate"}}, settings.origin, true);
    return request;
}

// Chooses the builder by provider. SQLite and PostgreSQL settings raise an error, as they have no
// ODBC string. instancePort matters to SQL Server only.
QString odbcConnectionString(const UdlSettings& s, int instancePort)
{
    if (s.kind == ProviderKind::SqlServer)
        return sqlServerString(s, instancePort);
    if (s.kind == ProviderKind::Odbc)
        return dataSourceString(s);
    throw Error(QStringLiteral("Поставщик «%1» работает без ODBC").arg(s.provider));
}

// Adds braces only where the plain text would be misread: with ";" inside, a "{" in front or
// blanks at an end. "a}b" stays as it is, while " x" becomes "{ x}".
QString odbcValue(const QString& value)
{
    const bool plain = !value.contains(QLatin1Char(';')) && !value.startsWith(QLatin1Char('{')) &&
                       value.trimmed() == value;
    return plain ? value : odbcQuote(value);
}

// Reads a connection string into a map with upper-case keys. Unlike splitInitString it raises no
// errors: parts without "=" or with an empty key are passed over. When a key is repeated, the last
// value stays.
QMap<QString, QString> splitOdbcString(const QString& connectionString)
{
    QMap<QString, QString> result;
    qsizetype i = 0;
    const qsizetype n = connectionString.size();
    while (i < n) {
        const qsizetype eq = connectionString.indexOf(QLatin1Char('='), i);
        const qsizetype semi = connectionString.indexOf(QLatin1Char(';'), i);
        if (eq < 0)
            break;
        // The next ";" comes before the next "=", so this part has no "=". In "junk;UID=x" the ";"
        // is at 4 and the "=" at 8, and reading goes on at 5 with "UID".
        if (semi >= 0 && semi < eq) {
            i = semi + 1;
            continue;
        }
        const QString key = connectionString.mid(i, eq - i).trimmed().toUpper();
        i = eq + 1;
        while (i < n && connectionString[i].isSpace())
            ++i;
        QString value;
        if (i < n && connectionString[i] == QLatin1Char('{')) {
            // A braced value may hold ";" and "=". A doubled closing brace stands for one:
            // "{a;b}}c}" gives "a;b}c". Without a closing brace the value runs to the end of the
            // string.
            for (++i; i < n; ++i) {
                if (connectionString[i] == QLatin1Char('}')) {
                    if (i + 1 < n && connectionString[i + 1] == QLatin1Char('}')) {
                        value += QLatin1Char('}');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += connectionString[i];
            }
            // Text between the closing brace and the next ";" is dropped. The search starts after
            // the brace, so a ";" inside the value does not end it.
            const qsizetype next = connectionString.indexOf(QLatin1Char(';'), i);
            i = next < 0 ? n : next + 1;
        } else {
            const qsizetype next = connectionString.indexOf(QLatin1Char(';'), i);
            value = connectionString.mid(i, next < 0 ? -1 : next - i).trimmed();
            i = next < 0 ? n : next + 1;
        }
        if (!key.isEmpty())
            result.insert(key, value);
    }
    return result;
}

// Lists the passwords the settings hold, each in its decoded form, without quotes or braces.
// Extended Properties can carry one of their own under either key. Empty ones are left out and an
// equal one is listed once; without passwords the list is empty.
QStringList secretsOf(const UdlSettings& settings)
{
    QStringList secrets;
    if (!settings.password().isEmpty())
        secrets << settings.password();
    const QMap<QString, QString> odbc = splitOdbcString(settings.extendedProperties());
    for (const char* key : {"PWD", "PASSWORD"}) {
        const QString value = odbc.value(QLatin1String(key));
        if (!value.isEmpty() && !secrets.contains(value))
            secrets << value;
    }
    return secrets;
}

// Replaces each occurrence of one secret in the text, so a caller with several from secretsOf
// applies it for each. The match is exact, including case. A secret of 3 characters leaves the
// text unchanged, one of 4 is masked.
QString withoutSecret(QString text, const QString& secret)
{
    // Very short secrets would mask ordinary letters; database messages never quote
    // a password by themselves, this guards against drivers that echo their input.
    if (secret.size() >= 4)
        text.replace(secret, QStringLiteral("***"));
    return text;
}

} // namespace korvalen::data
