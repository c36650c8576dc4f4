#pragma once

#include <functional>
#include <memory>
#include <QList>
#include <QString>
#include <QStringList>

namespace korvalen::data {

class Backend;

// How the layer presents a column; the settings window lists columns by it.
enum class FieldKind
{
    String,
    Blob,
    Other
};

struct FieldDef
{
    QString name;
    FieldKind kind = FieldKind::Other;
    QString typeName;    // the database's own type name, for messages and documentation
    bool unique = false; // part of the primary key or of a unique constraint or index
};

// Called between chunks while BLOB content moves between a file and the database.
// total is -1 when it is not known in advance.
using BlobProgress = std::function<void(qint64 done, qint64 total)>;

// The program's database connection. It is described by a Data Link file: the
// connection string is "FILE NAME=" followed by the path of that file.
// Errors are korvalen::Error; their texts name the server and database and the
// database's own reason, and never contain the password.
class Connection
{
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Changing the connection string closes an open connection.
    void setConnectionString(const QString& connectionString);
    QString connectionString() const;

    void setConnected(bool connected);
    bool connected() const;

    // Whether uploads also compare the server's SHA-256 of the stored value with the
    // file's (PostgreSQL 11+, SQL Server 2016+); off by default, as the server reads the
    // whole value back for it. The stored length is compared always.
    void setHashCheck(bool on);
    bool hashCheck() const { return m_hashCheck; }

    // Whether one session goes through many records of the table (korvalen-cli's
    // batches): the backend then keeps more of the table cached between statements, at
    // the cost of memory a single transfer does not need. Takes effect on the next open.
    void setBatch(bool on) { m_batch = on; }
    bool batch() const { return m_batch; }

    // Whether a cancel also stops the reads that run outside a transaction, for the whole
    // session (korvalen-cli, where a cancel ends the run; the window makes only its tool
    // tip's read stoppable, Backend::setReadsStoppable). Takes effect on the next open.
    void setReadsStoppable(bool on) { m_readsStoppable = on; }

    // Bare names of the database's tables and views, system objects excluded, in a
    // stable order. Opens the connection when it is not open.
    QStringList tableNames();

    // Columns of a table or view in column order, classified; columns of a type the
    // layer cannot present are left out. Opens the connection when it is not open.
    QList<FieldDef> fields(const QString& table);

    // The open backend; opens the connection when it is not open. For datasets.
    Backend& backend();
    // The backend as it is, without opening it; null before the first open.
    Backend* currentBackend() const { return m_backend.get(); }

private:
    QString m_connectionString;
    std::unique_ptr<Backend> m_backend;
    bool m_hashCheck = false;
    bool m_batch = false;
    bool m_readsStoppable = false;
};

} // namespace korvalen::data
