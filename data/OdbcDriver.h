#pragma once

#include <QMap>
#include <QString>

namespace korvalen::data {

// The ODBC driver a connection string reaches, as far as the string's quoting and its
// keywords go.
enum class OdbcDriverFamily
{
    // FreeTDS (libtdsodbc, 1.3): a value in braces runs to the first "};" and is taken as it
    // is, a doubled "}" included; encryption is its own keyword Encryption.
    FreeTds,
    // Microsoft's ODBC Driver for SQL Server: ODBC's rule ("}" doubled inside braces);
    // Encrypt and TrustServerCertificate.
    Microsoft,
    // Any other driver: ODBC's rule.
    Other,
};

// The family of the driver a connection string's DRIVER names: a name registered in
// odbcinst.ini (its Driver entry is the library) or a library path. A name unixODBC does
// not know is judged by the name alone.
OdbcDriverFamily odbcDriverFamily(const QString& driver);

// An entry of a data source in odbc.ini (the user's, then the system's), empty when it has
// none.
QString odbcIniValue(const QString& dsn, const QString& key);

// The family of the driver a data source's Driver entry in odbc.ini names; Other when the
// data source is not found.
OdbcDriverFamily odbcDsnDriverFamily(const QString& dsn);

// What FreeTDS reads from freetds.conf for a server section (the SERVERNAME of an ODBC string,
// or a data source's Servername): the [global] section, then the server's own, of
// $FREETDSCONF, $FREETDS/etc/freetds.conf, ~/.freetds.conf and /etc/freetds/freetds.conf in
// turn, up to the first file that has the server's section. (With SERVER, FreeTDS 1.3 reads
// no freetds.conf at all.)
struct FreeTdsConf
{
    bool found = false;              // a file has the section
    QMap<QString, QString> settings; // option (lower-cased, blanks collapsed): value
    QString file;                    // the file with the section, or the last one read
};
FreeTdsConf freeTdsConf(const QString& section);

} // namespace korvalen::data
