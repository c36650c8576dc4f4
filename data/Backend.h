#pragma once

#include "common/Aside.h"
#include "data/Connection.h"
#include "data/Udl.h"

#include <functional>
#include <memory>
#include <QHash>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <utility>

class QFile;
class QIODevice;

namespace korvalen {
class EventPump;
}

namespace korvalen::data {

// What the layer knows of one column.
struct ColumnInfo
{
    QString name;
    FieldKind kind = FieldKind::Other;
    QString typeName;
    bool textLike =
        false;           // the database compares it as text: "column = ?" may narrow on the server
    int maxLength = -1;  // characters the column holds; -1: no limit the layer must respect
    bool unique = false; // part of the primary key or of a unique constraint or index
    // The condition, with one "?" for a text, that narrows to the records holding it; empty:
    // the quoted name "= ?".
    QString equalsSql;
};

// The isolation levels a transaction of the layer runs at, where the layer sets them (see
// Dialect): read committed for an edit, repeatable read or a snapshot for a read.
enum class Isolation
{
    ReadCommitted,
    RepeatableRead,
    Snapshot
};

// One part of a record's identity: the select reads readSql; the record is found
// again with compareSql, which holds one "?" for the value read. A null value is
// found with "readSql IS NULL".
struct IdentityPart
{
    QString readSql;
    QString compareSql;
};

// How the records of a table are ordered and how one of them is found again.
struct Identity
{
    enum class Kind
    {
        Key,    // the primary key
        RowId,  // the database's own row identity
        Values, // no key and no row identity (views): the values read, refused when ambiguous
    };
    Kind kind = Kind::Values;
    QList<IdentityPart> parts;
    // A value the database changes on every update of the row (PostgreSQL xmin);
    // readSql empty when the table has none.
    IdentityPart version;
    // ORDER BY expressions of the one stable order; empty: the database's order.
    QStringList orderBy;
    // The row identity the backend needs for BLOB access ("rowid", "ctid"); empty when none.
    QString rowIdSql;
};

struct TableInfo
{
    QString name;    // the bare name asked for
    QString sqlName; // quoted (and qualified) name for statements
    bool view = false;
    QList<ColumnInfo> columns;
    Identity identity;
    QString schema; // the database or schema holding it, for the backend's own use

    const ColumnInfo* column(const QString& columnName) const;
};

// A record located for a statement: a condition with "?" placeholders, its values,
// and the value of the database's row identity when the table has one.
struct RowRef
{
    QString whereSql;
    QVariantList params;
    QVariant rowId;
};

// BLOB content staged by Backend::writeBlob. Either it is already in the record
// (valueSql empty), or the update that posts the record assigns valueSql with its
// parameters to the column.
struct BlobAssignment
{
    QString valueSql;
    QVariantList params;
    std::function<void()> afterUpdate; // runs inside the transaction after the update
    std::shared_ptr<void> keepAlive;   // what the parameters point into
    bool textsWritten = false;         // the texts passed to writeBlob are in the record too
};

// New texts of an edited record: column, text.
using TextAssignments = QList<QPair<QString, QString>>;

// Turns the values of a row, as the Qt driver gives them, into the values the layer
// shows (record: the row's fields as the driver describes them).
using RowConverter = std::function<void(const QSqlRecord& record, QVariantList& row)>;

// One database family behind the connection. Qt SQL runs the statements; BLOB bytes
// move through the database's own client library in chunks (see writeBlob/readBlob).
// The generic layer (Connection, TableDataset) builds every statement from the
// identifiers this class quotes and binds every value; a backend supplies the
// schema, the record identity, the dialect hooks and the BLOB transport.
class Backend
{
public:
    explicit Backend(UdlSettings settings);
    virtual ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    const UdlSettings& settings() const { return m_settings; }

    // Opens the connection; errors name the server and database and the reason.
    virtual void open() = 0;
    // What a failed open says before the driver's reason (state: SQLSTATE, when known):
    // a refused login, an unknown server name and a server that does not answer each get
    // their own text naming Settings.udl.
    static QString openFailureText(const QString& state, const QString& reason);
    void close();
    bool isOpen() const { return m_db.isValid() && m_db.isOpen(); }
    // Raises an error while a call runs on its own (awaitStatement, runAside): an event
    // handler that would start another one on the same connection, or close or reopen it.
    void requireIdle();
    // True once a failure showed that the link to the server is gone. The connection
    // then opens the backend anew on its next use.
    bool broken() const { return m_broken; }
    // After a failed statement whose cause was not plainly a lost link, the next unit
    // of work first checks the link with a trivial statement. False when it is gone.
    bool alive();
    // Changes on every open: cursors of an earlier connection are dead.
    int generation() const { return m_generation; }

    // "сервер «host:port», база данных «name»", for messages.
    virtual QString where() const = 0;

    // Why nothing can be written through this connection, "<where>: <why>" (a hot standby, a
    // database or a file the user may only read); empty when writes are possible. A writable
    // answer holds for the connection (a database that turns read-only later fails at the
    // write); a read-only one is asked anew each time, so a promoted standby takes uploads.
    QString readOnlyReason();

    virtual QStringList tableNames() = 0;
    // Throws when the table or view does not exist.
    virtual TableInfo tableInfo(const QString& table) = 0;
    // tableInfo read once while the connection lasts, for reopening the same table; anew
    // reads it again. Every error this backend raises and every new open forget it.
    TableInfo describe(const QString& table, bool anew = false);

    virtual QString quoteIdentifier(const QString& name) const;

    // How long the caller keeps the query that exec() returns.
    enum class QueryUse
    {
        Read,  // its rows are read before the same statement runs again: the statement
               // may stay prepared and be run again on the same query (keepsPrepared)
        Cursor // kept open while other statements run: never shared
    };
    // Runs a statement with bound values. Errors become korvalen::Error naming the
    // database; a lost link marks the backend broken.
    QSqlQuery exec(const QString& sql, const QVariantList& params = {},
                   QueryUse use = QueryUse::Read);

    // What a statement run by execLong did: the rows it changed (returnsRows: the rows it
    // returned), and the values of the last row it returned.
    struct LongResult
    {
        int rows = 0;
        QVariantList returned;
    };
    // Runs a statement that may keep the server busy for long (the update that posts a
    // record assembles its whole content), inside the current transaction. A backend whose
    // client library can wait for it asynchronously keeps processing pending events
    // meanwhile and stops it on the server when a cancel is requested: the transaction is
    // then rolled back and Cancelled raised. By default it runs through exec.
    LongResult execLong(const QString& sql, const QVariantList& params, bool returnsRows)
    {
        return runLong(sql, params, returnsRows, OnCancel::Stop);
    }

    // beginWrite starts the transaction of an edit, taking the write lock where the
    // database has one; beginRead a transaction that reads one consistent state.
    virtual void beginWrite();
    virtual void beginRead();
    // Ends the transaction of an edit or a read. The commit may take long (the database
    // syncs its file, the server drops what the upload staged): it runs as execLong does,
    // but a cancel requested meanwhile does not stop it, since what it does is then done.
    virtual void commit();
    // Never throws: it runs on every failure path. A lost link has already ended the
    // transaction on the server.
    virtual void rollback() noexcept;
    bool inTransaction() const { return m_inTransaction; }

    // Appended to the select that re-reads the record an edit starts on (row lock).
    virtual QString lockClause(const TableInfo&) const { return {}; }
    // Follows the table's name in that select (SQL Server's table hints).
    virtual QString lockHint(const TableInfo&) const { return {}; }
    // Appended to the update that posts a record: returns the row identity and the
    // version afterwards, in that order, for the tables whose identity an update changes.
    virtual QString returningClause(const TableInfo&) const { return {}; }

    // Whether the count of rows an update reports is the rows it changed (SQLite
    // reports none for views updated by INSTEAD OF triggers; the edit's locked
    // re-read has then already found exactly one record).
    virtual bool updateCountKnown(const TableInfo&) const { return true; }

    // How rows read through this backend's Qt driver are to be converted; empty: as
    // they come.
    virtual RowConverter rowConverter() const { return {}; }

    // Largest BLOB the database stores, in bytes.
    virtual qint64 maxBlobSize() const = 0;

    // Whether a select under way keeps other connections from writing until it ends
    // (SQLite's read lock): a long walk over a table then reads it in batches.
    virtual bool selectBlocksWriters() const { return false; }
    // What a select reads for an expression so that exactValue gives back the very value the
    // database compares, whatever type a driver makes of the column (the SQLite ODBC driver
    // types a column of no declared type by its first row): for a batch to continue after
    // the last row read. Empty: the expression's value as it is read.
    virtual QString exactValueSql(const QString&) const { return {}; }
    virtual QVariant exactValue(const QVariant& read) const { return read; }

    // Stages size bytes of source (a non-empty file) for the column of the record,
    // inside the edit's transaction, reading and sending chunks of ChunkSize. texts
    // are the edit's new texts so far: a database that rewrites the whole row on any
    // update (SQLite) writes them with the content, as the row rewritten after the
    // content would pass the whole BLOB through memory.
    virtual BlobAssignment writeBlob(const TableInfo& table, const ColumnInfo& column,
                                     const RowRef& row, QFile& source, qint64 size,
                                     const TextAssignments& texts,
                                     const BlobProgress& progress) = 0;
    // Writes the record's content of the column to sink in chunks, inside a
    // transaction; a null value writes nothing. Throws when the record is gone.
    virtual void readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                          QIODevice& sink, const BlobProgress& progress) = 0;

    static constexpr qint64 ChunkSize = 1024 * 1024;

    // Receives one chunk of a BLOB being sent: its number, its offset and its bytes.
    using ChunkSender =
        std::function<void(qint64 index, qint64 offset, const char* data, qint64 n)>;
    // Sends size bytes of source in chunks of ChunkSize: reads each, hands it to send,
    // then reports progress. The one loop every backend's upload runs; where the server
    // can hash a stored value it also computes the SHA-256 of what it sends (sentDigest).
    void sendChunks(QFile& source, qint64 size, const BlobProgress& progress,
                    const ChunkSender& send);
    // The SHA-256 of the bytes the last upload sent through sendChunks (empty when it
    // computed none); taking it forgets it.
    QByteArray takeSentDigest() { return std::exchange(m_sentDigest, {}); }
    // Whether uploads compare the server's hash of the stored value with their own (off
    // unless the connection turns it on; the stored length is always compared).
    void setHashCheck(bool on) { m_hashCheck = on; }
    bool hashCheck() const { return m_hashCheck; }
    // Whether the session goes through many records (set before open; see Connection).
    void setBatch(bool on) { m_batch = on; }
    bool batch() const { return m_batch; }
    // Whether a cancel also stops a statement that runs outside a transaction, where the
    // backend can stop one it waits for: set around a read whose result is dropped once a
    // cancel is requested.
    void setReadsStoppable(bool on) { m_readsStoppable = on; }
    bool readsStoppable() const { return m_readsStoppable; }

    // The read-back before an upload commits: an expression of the stored length in
    // bytes of a BLOB column (quotedColumn: its quoted name), and one of its SHA-256 as
    // the server computes it, empty where the server cannot.
    virtual QString storedLengthSql(const QString& quotedColumn) const;
    virtual QString storedHashSql(const QString& quotedColumn) const;
    // The first two bytes of a BLOB column's content, without reading the rest: headSql in a
    // select, head on what it read. Spelled so that every row reads as the same type, which
    // the SQLite ODBC driver takes from a select's first row (a null there makes it text).
    QString storedHeadSql(const QString& quotedColumn) const;
    QByteArray storedHead(const QVariant& read) const;

    // Raises an error naming the database: "<where>: <what>: <reason>", secrets removed.
    [[noreturn]] void raise(const QString& what, const QString& reason);
    // Raises the error of a record that a statement found rows times, unless once.
    void requireOneRecord(const TableInfo& table, int rows);

protected:
    QSqlDatabase& db() { return m_db; }
    // The query exec() runs its statements on: the Qt driver's own by default.
    virtual QSqlQuery newQuery();
    // Whether describe may reuse a description: where a statement that names a column the
    // table no longer has always fails, and reading the description costs round trips. Not
    // SQLite, which reads a double-quoted name it does not know as a text.
    virtual bool keepsDescriptions() const { return false; }
    // Whether a statement with bound values stays prepared for the life of the connection.
    // Worth it where preparing and freeing a statement each cost a round trip to the server.
    virtual bool keepsPrepared() const { return false; }
    // Adds the database under a name of its own; open() sets it up and calls openDatabase
    // (aside: on a thread of its own, as runAside runs a call).
    QSqlDatabase& addDatabase(const QString& driver);
    void openDatabase(bool aside = false);
    // What a failed open says before the driver's reason: openFailureText, unless the backend
    // knows more of its route than the reason tells.
    virtual QString openFailure(const QString& state, const QString& reason) const
    {
        return openFailureText(state, reason);
    }
    // The backend's own answer for readOnlyReason, without the database's name; empty:
    // writable.
    virtual QString readOnlyState() { return {}; }
    // Whether a failed statement left the link to the server unusable.
    virtual bool linkLost(const QSqlError&) { return false; }
    // Whether a statement failed because another session holds the record (or the
    // database) it needs.
    virtual bool recordBusy(const QSqlError&) const { return false; }
    // Whether a statement that failed outside a transaction may run once more as it is: the
    // backend has put its session right for what the failure showed. Asked once a statement.
    virtual bool retryStatement(const QSqlError&) { return false; }
    [[noreturn]] void raise(const QString& what, const QSqlError& error);
    // What a cancel requested while a long statement runs does to it.
    enum class OnCancel
    {
        Stop,  // stops it, rolls the transaction back and raises Cancelled
        Finish // leaves it to end as it would have (a commit)
    };
    // execLong and commit. By default the statement runs through exec, blocking.
    virtual LongResult runLong(const QString& sql, const QVariantList& params, bool returnsRows,
                               OnCancel onCancel);
    // Waits for a statement that runs on its own (sent asynchronously) with AwaitPumping
    // (common/Aside.h): pending events are processed meanwhile; stop, when given, asks the
    // database to stop the statement the first time a cancel is requested. Returns whether
    // a cancel was requested meanwhile. A statement that an event would start on the
    // connection meanwhile is refused (exec raises an error), and a rollback waits.
    bool awaitStatement(const std::function<bool(int ms)>& waitEnded,
                        const std::function<void()>& stop);
    // Runs call on a thread of its own with RunAside (common/Aside.h), the connection
    // guarded as by awaitStatement; call may use the connection's handle. stop, when given,
    // asks the database to stop what call waits for the first time a cancel is requested.
    template <typename Call> auto runAside(Call&& call, const std::function<void()>& stop = {})
    {
        m_awaiting = true;
        const auto done = qScopeGuard([this] { m_awaiting = false; });
        return RunAside(std::forward<Call>(call), {}, stop);
    }
    // Whether a call runs on its own now (awaitStatement, runAside).
    bool awaiting() const { return m_awaiting; }
    // Processes pending events from inside a statement that runs on this thread (a callback
    // the database's client makes while it works or waits), the connection guarded
    // meanwhile as by awaitStatement.
    void pumpInside(EventPump& pump);
    // Ends a failed statement: rolls back the transaction it ran in (the link still there),
    // frees the failed query, if any, then raises the error (RecordBusy where it is).
    [[noreturn]] void failStatement(const QSqlError& error, QSqlQuery* failed = nullptr);
    // Raises RecordBusy: "<where>: запись занята другим пользователем…: <reason>".
    [[noreturn]] void raiseBusy(const QString& reason);
    // Called first by failStatement: raises Cancelled (after freeing the failed query) when
    // the statement failed because a cancel stopped it, which the backend has rolled back.
    virtual void raiseIfStopped(QSqlQuery*) {}
    // Raises the error of a failed statement, however the backend ran it: the link is
    // checked before the next unit of work, and a lost link (lost) marks the backend broken,
    // ends its transaction and says so in the message.
    [[noreturn]] void raiseStatementFailure(const QString& what, const QString& reason, bool lost);
    void setBroken() { m_broken = true; }
    // Runs the statement that starts a transaction (none for a backend that started it
    // its own way); endTransaction records its end for backends that end it their own way.
    void begin(const QString& statement = {});
    void endTransaction() { m_inTransaction = false; }
    QString scrub(const QString& text) const;

private:
    UdlSettings m_settings;
    QString m_connectionName;
    QSqlDatabase m_db;
    bool m_broken = false;
    bool m_suspect = false;
    bool m_inTransaction = false;
    int m_generation = 0;
    QByteArray m_sentDigest;
    bool m_hashCheck = false;
    bool m_batch = false;
    bool m_readsStoppable = false;
    bool m_awaiting = false;               // a statement runs on its own (awaitStatement)
    QHash<QString, QSqlQuery> m_prepared;  // by statement text (keepsPrepared)
    QHash<QString, TableInfo> m_described; // by table name (describe)
    bool m_writable = false;               // readOnlyReason found it writable
};

// The table's column of that name: exact, else the one column whose name differs only in
// case (SQLite and SQL Server names are case-insensitive). Raises an Error naming both.
const ColumnInfo& findColumn(const TableInfo& table, const QString& name);

// The backend for the provider the Data Link names.
std::unique_ptr<Backend> createBackend(const UdlSettings& settings);

// A value as the list shows it: integers in decimal, floating-point numbers in the
// shortest text that reads back the same, dates as ISO 8601, booleans True/False.
QString valueText(const QVariant& value);

// Whether two values read from the database are the same (null equals only null).
bool sameValue(const QVariant& a, const QVariant& b);

// A size as a user reads it: the bytes in groups of three, and from 1,000 bytes on the same
// in КБ, МБ or ГБ (units of 1,024, as Windows counts them; three significant digits):
// "1 000 000 000 байт (954 МБ)".
QString sizeText(qint64 bytes);

// Writes a chunk to the destination of a BLOB; a failed write names the file.
void writeChunk(QIODevice& sink, const char* data, qint64 size);
// Reads a chunk of a BLOB's source file; a failed or short read names the file.
void readChunk(QFile& source, char* data, qint64 size);

} // namespace korvalen::data
