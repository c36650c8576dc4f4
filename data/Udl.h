#pragma once

#include <optional>
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace korvalen::data {

// The database families a Data Link file can name.
enum class ProviderKind
{
    Sqlite,     // "SQLite": the embedded default, Data Source is the database file
    PostgreSql, // "PostgreSQL": a PostgreSQL server
    SqlServer,  // SQLNCLI, SQLOLEDB, MSOLEDBSQL: SQL Server through ODBC (FreeTDS)
    Odbc,       // MSDASQL: any ODBC data source
};

// The connection a Data Link file describes. Keys of the init string are kept
// lower-cased with their blanks as written ("data source"); values unquoted.
struct UdlSettings
{
    QString origin;   // the Data Link file's path, or a description, for messages
    QString provider; // as written in the file
    ProviderKind kind = ProviderKind::Sqlite;
    QMap<QString, QString> properties;

    QString value(const QString& key) const { return properties.value(key.toLower()); }
    bool has(const QString& key) const { return properties.contains(key.toLower()); }

    QString dataSource() const { return value(QStringLiteral("data source")); }
    QString initialCatalog() const { return value(QStringLiteral("initial catalog")); }
    QString userId() const { return value(QStringLiteral("user id")); }
    QString password() const { return value(QStringLiteral("password")); }
    QString extendedProperties() const { return value(QStringLiteral("extended properties")); }
    bool integratedSecurity() const;
};

// A server named by a Data Source value.
struct ServerAddress
{
    QString host;
    int port = -1; // -1: the database's default
    QString instance;
};

// Reads a Data Link file: UTF-16 with a byte-order mark, UTF-8 or plain ASCII, a
// first line "[oledb]", comment lines starting with ";", then the init string.
// Errors name the file and what is wrong.
UdlSettings readUdlFile(const QString& path);
UdlSettings parseUdl(const QByteArray& bytes, const QString& origin);

// Parses an OLE DB init string ("Provider=...;Data Source=...") and validates it.
UdlSettings parseInitString(const QString& initString, const QString& origin);

// Splits an init string into key/value pairs: keys trimmed and lower-cased, values
// trimmed and unquoted ("..." or '...', the quote doubled inside). Throws on syntax errors.
QMap<QString, QString> splitInitString(const QString& initString, const QString& origin);

// The providers this build accepts, for error messages.
QString supportedProviders();

// "host", "host:port" or "host,port" ("[::1]:5432" for IPv6).
ServerAddress parsePostgreSqlDataSource(const QString& dataSource, const QString& origin);
// SQL Server forms: "host", "host\instance", "host,port", "tcp:host", "(local)", ".".
ServerAddress parseSqlServerDataSource(const QString& dataSource, const QString& origin);

// The database file of a SQLite Data Link, absolute (relative paths are taken from
// the exe folder).
QString sqliteDatabasePath(const UdlSettings& settings);

// An ODBC connection-string value in braces, a "}" inside doubled (ODBC's rule).
QString odbcQuote(const QString& value);
// The value as it is when no brace is needed, else braced.
QString odbcValue(const QString& value);
// The pairs of an ODBC connection string ("KEY=value;KEY={va;lue}"): keys trimmed and
// upper-cased, braces removed.
QMap<QString, QString> splitOdbcString(const QString& connectionString);

// The encryption a Data Link asks for: Use Encryption for Data or Encrypt (True, Yes,
// Mandatory; Strict; False, No, Optional) and Trust Server Certificate or
// TrustServerCertificate (True, Yes; False, No). For MSDASQL, Encrypt and
// TrustServerCertificate of the ODBC string in Extended Properties count too. Throws on a
// value it does not know.
struct EncryptionRequest
{
    enum class Level
    {
        NotGiven,
        Off,
        Mandatory,
        Strict, // TDS 8.0: the certificate is checked whatever Trust Server Certificate says
    };
    Level level = Level::NotGiven;
    QString asked; // "key=value" as written, for messages
    std::optional<bool> trustServerCertificate;
    bool inOdbcString = false; // asked by the ODBC string of Extended Properties

    bool required() const { return level >= Level::Mandatory; }
    bool checksCertificate() const
    {
        return level == Level::Strict || (required() && trustServerCertificate != true);
    }
};
EncryptionRequest encryptionRequest(const UdlSettings& settings);

// The ODBC driver a SQL Server provider's Data Link names ("Driver", braces or none), FreeTDS
// when it names none.
QString sqlServerDriver(const UdlSettings& settings);

// The ODBC connection string for the SQL Server providers (FreeTDS driver unless the Data
// Link names another with "Driver") and for MSDASQL, each value quoted the way the driver
// behind it reads it (see OdbcDriverFamily; a value that driver cannot be given is refused
// with an error naming its key), ending with ";". instancePort: the TCP port the SQL Server
// Browser gave for the Data Source's named instance, or -1.
QString odbcConnectionString(const UdlSettings& settings, int instancePort = -1);

// The passwords a Data Link holds: Password, and PWD in an ODBC string of Extended
// Properties.
QStringList secretsOf(const UdlSettings& settings);

// Removes a secret from a text meant for the user (database messages may quote
// what they were given).
QString withoutSecret(QString text, const QString& secret);

} // namespace korvalen::data
