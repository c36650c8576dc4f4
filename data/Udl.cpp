#include "data/Udl.h"

#include "common/Error.h"
#include "common/Paths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

namespace korvalen::data {

namespace {

constexpr qint64 MaxUdlSize = 1024 * 1024;

[[noreturn]] void fail(const QString& origin, const QString& what)
{
    throw Error(QStringLiteral("Файл подключения «%1»: %2").arg(origin, what));
}

[[noreturn]] void failProvider(const QString& origin, const QString& what)
{
    fail(origin,
         QStringLiteral("%1. Поддерживаемые поставщики: %2").arg(what, supportedProviders()));
}

bool parseProvider(const QString& provider, ProviderKind& kind)
{
    QString p = provider.trimmed().toLower();
    // A version suffix: "SQLNCLI11.1", "MSDASQL.1", "SQLNCLI10".
    static const QRegularExpression dottedVersion(QStringLiteral("\\.\\d+$"));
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
        encoding = QStringDecoder::Utf16LE; // UTF-16 without its byte-order mark
    }
    const QByteArray body = bytes.mid(skip);
    if (encoding != QStringDecoder::Utf8 && body.size() % 2 != 0)
        fail(origin, QStringLiteral("файл в UTF-16 обрезан (нечётное число байтов)"));
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    QString text = decoder(body);
    if (decoder.hasError())
        fail(origin, QStringLiteral("файл не в кодировке UTF-16, UTF-8 или ASCII"));
    if (text.contains(QChar(0)))
        fail(origin, QStringLiteral("файл содержит нулевые символы"));
    return text;
}

void validate(const UdlSettings& s)
{
    auto require = [&](const QString& key, const QString& label) {
        if (s.value(key).trimmed().isEmpty())
            fail(s.origin, QStringLiteral("не указан параметр «%1» (%2) для поставщика «%3»")
                               .arg(key, label, s.provider));
    };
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
        if (!s.integratedSecurity())
            require(QStringLiteral("User ID"),
                    QStringLiteral("имя пользователя или Integrated Security=SSPI"));
        break;
    case ProviderKind::Odbc:
        if (s.dataSource().trimmed().isEmpty() && s.extendedProperties().trimmed().isEmpty())
            fail(s.origin, QStringLiteral("для поставщика «%1» нужен источник данных ODBC: "
                                          "Data Source (имя DSN) или Extended Properties")
                               .arg(s.provider));
        break;
    }
}

int parsePort(const QString& text, const QString& origin)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        fail(origin, QStringLiteral("недопустимый номер порта «%1»").arg(text.trimmed()));
    return port;
}

} // namespace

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

UdlSettings readUdlFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        fail(path, QStringLiteral("файл не найден"));
    if (!file.open(QIODevice::ReadOnly))
        fail(path, QStringLiteral("файл не открывается: %1").arg(file.errorString()));
    const auto tooBig = [&] {
        fail(path, QStringLiteral("файл слишком велик для файла подключения (больше %1 байт)")
                       .arg(MaxUdlSize));
    };
    if (file.size() > MaxUdlSize)
        tooBig();
    // Never more than the limit and a byte, whatever the size said: a device such as
    // /dev/zero reports none and never ends.
    const QByteArray bytes = file.read(MaxUdlSize + 1);
    if (file.error() != QFileDevice::NoError)
        fail(path, QStringLiteral("ошибка чтения: %1").arg(file.errorString()));
    if (bytes.size() > MaxUdlSize)
        tooBig();
    return parseUdl(bytes, path);
}

UdlSettings parseUdl(const QByteArray& bytes, const QString& origin)
{
    const QString text = decode(bytes, origin);
    const QStringList lines = text.split(QLatin1Char('\n'));
    bool header = false;
    QStringList init;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (!header) {
            if (line.compare(QLatin1String("[oledb]"), Qt::CaseInsensitive) != 0)
                fail(origin, QStringLiteral("первая строка должна быть [oledb]"));
            header = true;
            continue;
        }
        if (line.startsWith(QLatin1Char(';')))
            continue;
        init << line;
    }
    if (!header)
        fail(origin, QStringLiteral("файл пуст"));
    if (init.isEmpty())
        fail(origin, QStringLiteral("нет строки подключения после [oledb]"));
    return parseInitString(init.join(QLatin1Char(';')), origin);
}

QMap<QString, QString> splitInitString(const QString& s, const QString& origin)
{
    QMap<QString, QString> result;
    qsizetype i = 0;
    const qsizetype n = s.size();
    int part = 0;
    while (i < n) {
        while (i < n && (s[i].isSpace() || s[i] == QLatin1Char(';')))
            ++i;
        if (i >= n)
            break;
        ++part;
        QString key;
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
            while (i < n && s[i].isSpace())
                ++i;
            if (i < n && s[i] != QLatin1Char(';'))
                fail(origin,
                     QStringLiteral("текст после закрывающей кавычки в значении «%1»").arg(key));
        } else {
            const qsizetype end = s.indexOf(QLatin1Char(';'), i);
            value = s.mid(i, end < 0 ? -1 : end - i).trimmed();
            i = end < 0 ? n : end;
        }
        result.insert(key, value);
    }
    return result;
}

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

ServerAddress parsePostgreSqlDataSource(const QString& dataSource, const QString& origin)
{
    ServerAddress a;
    QString s = dataSource.trimmed();
    if (s.startsWith(QLatin1Char('['))) {
        const qsizetype close = s.indexOf(QLatin1Char(']'));
        if (close < 0)
            fail(origin, QStringLiteral("недопустимый адрес сервера «%1»").arg(dataSource));
        a.host = s.mid(1, close - 1);
        const QString rest = s.mid(close + 1);
        if (!rest.isEmpty()) {
            if (rest[0] != QLatin1Char(':') && rest[0] != QLatin1Char(','))
                fail(origin, QStringLiteral("недопустимый адрес сервера «%1»").arg(dataSource));
            a.port = parsePort(rest.mid(1), origin);
        }
    } else {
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
    if (s.compare(QLatin1String("(localdb)"), Qt::CaseInsensitive) == 0)
        fail(origin, QStringLiteral("LocalDB доступен только в Windows («%1»)").arg(dataSource));
    if (s == QLatin1String(".") || s.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0)
        s = QStringLiteral("localhost");
    if (s.isEmpty())
        fail(origin, QStringLiteral("не указан сервер в Data Source"));
    a.host = s;
    return a;
}

QString sqliteDatabasePath(const UdlSettings& settings)
{
    QString path = settings.dataSource().trimmed();
    path.replace(QLatin1Char('\\'), QLatin1Char('/')); // Data Links written on Windows
    if (QDir::isRelativePath(path))
        path = ExeFolder() + path;
    return QDir::cleanPath(path);
}

QString odbcQuote(const QString& value)
{
    return QLatin1Char('{') + QString(value).replace(QLatin1String("}"), QLatin1String("}}")) +
           QLatin1Char('}');
}

QString odbcConnectionString(const UdlSettings& s)
{
    QStringList parts;
    // FreeTDS reads every value in braces; the PostgreSQL and SQLite drivers take braces
    // literally except in PWD, so the values given to an ODBC data source are braced
    // only where they must be.
    const bool braceAll = s.kind == ProviderKind::SqlServer;
    auto add = [&](const char* key, const QString& value) {
        parts << QLatin1String(key) + QLatin1Char('=') +
                     (braceAll ? odbcQuote(value) : odbcValue(value));
    };
    if (s.kind == ProviderKind::SqlServer) {
        const ServerAddress a = parseSqlServerDataSource(s.dataSource(), s.origin);
        const QString driver = s.value(QStringLiteral("driver")).trimmed();
        add("DRIVER", driver.isEmpty() ? QStringLiteral("FreeTDS") : driver);
        add("SERVER", a.instance.isEmpty() ? a.host : a.host + QLatin1Char('\\') + a.instance);
        if (a.port > 0)
            add("PORT", QString::number(a.port));
        if (!s.initialCatalog().isEmpty())
            add("DATABASE", s.initialCatalog());
        if (s.integratedSecurity()) {
            add("Trusted_Connection", QStringLiteral("Yes"));
        } else {
            add("UID", s.userId());
            add("PWD", s.password());
        }
        add("TDS_Version", QStringLiteral("7.4"));
        add("ClientCharset", QStringLiteral("UTF-8"));
        // SQL Server cuts text and image values at 4 KiB through FreeTDS unless told otherwise.
        add("TextSize", QStringLiteral("2147483647"));
        return parts.join(QLatin1Char(';'));
    }
    if (s.kind == ProviderKind::Odbc) {
        QString extended = s.extendedProperties().trimmed();
        while (extended.endsWith(QLatin1Char(';')))
            extended.chop(1);
        const QMap<QString, QString> given = splitOdbcString(extended);
        if (!extended.isEmpty())
            parts << extended;
        if (!s.dataSource().isEmpty() && !given.contains(QStringLiteral("DSN")) &&
            !given.contains(QStringLiteral("DRIVER")) && !given.contains(QStringLiteral("FILEDSN")))
            add("DSN", s.dataSource());
        if (!s.initialCatalog().isEmpty() && !given.contains(QStringLiteral("DATABASE")))
            add("DATABASE", s.initialCatalog());
        if (s.has(QStringLiteral("user id")) && !given.contains(QStringLiteral("UID")))
            add("UID", s.userId());
        if (s.has(QStringLiteral("password")) && !given.contains(QStringLiteral("PWD")))
            add("PWD", s.password());
        return parts.join(QLatin1Char(';'));
    }
    throw Error(QStringLiteral("Поставщик «%1» работает без ODBC").arg(s.provider));
}

QString odbcValue(const QString& value)
{
    const bool plain = !value.contains(QLatin1Char(';')) && !value.startsWith(QLatin1Char('{')) &&
                       value.trimmed() == value;
    return plain ? value : odbcQuote(value);
}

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

QString withoutSecret(QString text, const QString& secret)
{
    // Very short secrets would mask ordinary letters; database messages never quote
    // a password by themselves, this guards against drivers that echo their input.
    if (secret.size() >= 4)
        text.replace(secret, QStringLiteral("***"));
    return text;
}

} // namespace korvalen::data
