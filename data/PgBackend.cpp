#include "data/PgBackend.h"

#include "common/Cancel.h"
#include "common/Error.h"

#include <cerrno>
#include <libpq-fe.h>
#include <libpq/libpq-fs.h>
#include <memory>
#include <poll.h>
#include <QFile>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QtEndian>
#include <vector>

namespace korvalen::data {

namespace {

using Result = PgResult;

// Values bound to a statement sent through libpq: SQL NULL for a null value (also a null
// text or byte array, as Qt's drivers bind them), bytes in binary format, anything else
// as its text in UTF-8, for the server to read as the type the statement gives it.
class BoundValues
{
public:
    explicit BoundValues(const QVariantList& params)
    {
        for (const QVariant& v : params) {
            const bool bytes = v.typeId() == QMetaType::QByteArray;
            const bool null = v.isNull() ||
                              (v.typeId() == QMetaType::QString && v.toString().isNull()) ||
                              (bytes && v.toByteArray().isNull());
            m_data.push_back(null ? QByteArray() : bytes ? v.toByteArray() : v.toString().toUtf8());
            m_formats.push_back(bytes ? 1 : 0);
            m_null.push_back(null);
        }
        for (std::size_t i = 0; i < m_data.size(); ++i) {
            m_values.push_back(m_null[i] ? nullptr : m_data[i].constData());
            m_lengths.push_back(int(m_data[i].size()));
        }
    }
    int count() const { return int(m_values.size()); }
    const char* const* values() const { return m_values.data(); }
    const int* lengths() const { return m_lengths.data(); }
    const int* formats() const { return m_formats.data(); }

private:
    std::vector<QByteArray> m_data;
    std::vector<bool> m_null;
    std::vector<const char*> m_values;
    std::vector<int> m_lengths, m_formats;
};

} // namespace

void PgResultClear::operator()(pg_result* r) const
{
    PQclear(r);
}

PgBackend::PgBackend(UdlSettings settings) : Backend(std::move(settings)) {}

QString PgBackend::where() const
{
    QString server = m_address.host;
    if (server.contains(QLatin1Char(':')))
        server = QLatin1Char('[') + server + QLatin1Char(']');
    if (m_address.port > 0)
        server += QLatin1Char(':') + QString::number(m_address.port);
    return QStringLiteral("сервер PostgreSQL «%1», база данных «%2»")
        .arg(server, settings().initialCatalog());
}

void PgBackend::open()
{
    m_address = parsePostgreSqlDataSource(settings().dataSource(), settings().origin);
    QSqlDatabase& d = addDatabase(QStringLiteral("QPSQL"));
    d.setHostName(m_address.host);
    if (m_address.port > 0)
        d.setPort(m_address.port);
    d.setDatabaseName(settings().initialCatalog());
    if (!settings().integratedSecurity()) {
        // Qt quotes these for libpq's connection string itself.
        d.setUserName(settings().userId());
        d.setPassword(settings().password());
    }
    d.setConnectOptions(QStringLiteral("connect_timeout=15;application_name=Korvalen"));
    // numeric values come as their exact text, not as a rounded double.
    d.setNumericalPrecisionPolicy(QSql::HighPrecision);
    openDatabase();
    m_serverVersion = PQserverVersion(handle());
}

pg_conn* PgBackend::handle()
{
    const QVariant v = db().driver()->handle();
    if (!v.isValid() ||
        (qstrcmp(v.typeName(), "PGconn*") != 0 && qstrcmp(v.typeName(), "pg_conn*") != 0))
        throw Error(QStringLiteral("Драйвер QPSQL не дал доступа к libpq"));
    return *static_cast<pg_conn* const*>(v.constData());
}

bool PgBackend::linkLost(const QSqlError& error)
{
    // Connection exceptions (class 08) and the server shutting the session down (57P0x).
    const QString state = error.nativeErrorCode();
    if (state.startsWith(QLatin1String("08")) || state.startsWith(QLatin1String("57P0")))
        return true;
    // QPSQL reports itself closed once libpq has seen the link go.
    return db().isValid() && !db().isOpen();
}

bool PgBackend::recordBusy(const QSqlError& error) const
{
    // lock_not_available: FOR UPDATE NOWAIT met a row another session holds.
    return error.nativeErrorCode() == QLatin1String("55P03");
}

void PgBackend::raisePq(const QString& what)
{
    PGconn* conn = handle();
    const QString reason = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    // A large-object call that failed leaves no result to ask; a trivial statement
    // shows whether the link is still there (an aborted transaction answers too).
    if (PQstatus(conn) != CONNECTION_BAD)
        Result(PQexec(conn, ""));
    raiseStatementFailure(what, reason, PQstatus(conn) == CONNECTION_BAD);
}

QString PgBackend::numberedPlaceholders(const QString& sql)
{
    QString out;
    out.reserve(sql.size() + 16);
    QChar quote; // the quote of the identifier or literal being read; null outside one
    int n = 0;
    for (const QChar ch : sql) {
        if (!quote.isNull()) {
            if (ch == quote) // a doubled quote closes and opens again
                quote = QChar();
        } else if (ch == QLatin1Char('\'') || ch == QLatin1Char('"')) {
            quote = ch;
        } else if (ch == QLatin1Char('?')) {
            out += QStringLiteral("$%1").arg(++n);
            continue;
        }
        out += ch;
    }
    return out;
}

Backend::LongResult PgBackend::runLong(const QString& sql, const QVariantList& params,
                                       bool returnsRows, OnCancel onCancel)
{
    const Result result = runAwaited(numberedPlaceholders(sql).toUtf8(), params, false, onCancel);
    LongResult out;
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        out.rows = QByteArray(PQcmdTuples(result.get())).toInt();
        return out;
    }
    out.rows = PQntuples(result.get());
    if (returnsRows && out.rows > 0) {
        for (int i = 0; i < PQnfields(result.get()); ++i)
            out.returned << (PQgetisnull(result.get(), out.rows - 1, i)
                                 ? QVariant()
                                 : QVariant(QString::fromUtf8(
                                       PQgetvalue(result.get(), out.rows - 1, i))));
    }
    return out;
}

PgResult PgBackend::runAwaited(const QByteArray& statement, const QVariantList& params,
                               bool binaryResults, OnCancel onCancel)
{
    requireIdle();
    const BoundValues bound(params);
    PGconn* conn = handle();
    // A result Qt's driver left unread would make libpq refuse the statement; PQexec drops
    // such results the same way.
    while (PGresult* left = PQgetResult(conn))
        PQclear(left);
    if (!PQsendQueryParams(conn, statement.constData(), bound.count(), nullptr, bound.values(),
                           bound.lengths(), bound.formats(), binaryResults ? 1 : 0))
        raisePq(QStringLiteral("ошибка запроса"));
    // The socket is polled for the results; the server's cancel request stops the
    // statement with an error, which the wait then receives. A cancel request that cannot
    // be delivered leaves the statement to finish.
    const bool stoppable = onCancel == OnCancel::Stop;
    const auto stop = [conn] {
        if (PGcancel* cancel = PQgetCancel(conn)) {
            char error[256];
            PQcancel(cancel, error, int(sizeof error));
            PQfreeCancel(cancel);
        }
    };
    const bool cancelled = awaitStatement(
        [conn](int ms) {
            if (!PQisBusy(conn))
                return true;
            pollfd socket{PQsocket(conn), POLLIN, 0};
            const int ready = ::poll(&socket, 1, ms);
            // A failed read means the link is gone: the results say so.
            if ((ready > 0 && !PQconsumeInput(conn)) || (ready < 0 && errno != EINTR))
                return true;
            return !PQisBusy(conn);
        },
        stoppable ? std::function<void()>(stop) : std::function<void()>());

    Result out, failure;
    while (PGresult* next = PQgetResult(conn)) {
        Result result(next);
        const ExecStatusType status = PQresultStatus(next);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
            out = std::move(result);
        else if (!failure)
            failure = std::move(result);
    }
    const bool lost = PQstatus(conn) == CONNECTION_BAD;
    if (stoppable && cancelled && !lost) {
        // Whether the statement was stopped or had just ended, nothing of it may stay.
        rollback();
        throw Cancelled();
    }
    if (failure || lost || !out) {
        QString state =
            failure ? QString::fromLatin1(PQresultErrorField(failure.get(), PG_DIAG_SQLSTATE))
                    : QString();
        if (lost && !state.startsWith(QLatin1String("08")))
            state = QStringLiteral("08006"); // connection_failure
        const QString reason =
            QString::fromUtf8(failure ? PQresultErrorMessage(failure.get()) : PQerrorMessage(conn))
                .trimmed();
        failStatement(QSqlError(QString(), reason, QSqlError::StatementError, state));
    }
    return out;
}

QStringList PgBackend::tableNames()
{
    return m_dialect.tableNames(*this);
}

TableInfo PgBackend::tableInfo(const QString& table)
{
    return m_dialect.tableInfo(*this, table);
}

void PgBackend::beginWrite()
{
    // Read committed: the locked re-read of the record sees the row as another user last
    // committed it, so a change since it was read shows in its version (a snapshot taken
    // before that commit would only fail with a serialization error).
    begin(QStringLiteral("BEGIN"));
}

void PgBackend::beginRead()
{
    // Slices of one value read by several statements must come from one snapshot.
    begin(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ"));
}

BlobAssignment PgBackend::writeBlob(const TableInfo&, const ColumnInfo&, const RowRef&,
                                    QFile& source, qint64 size, const TextAssignments&,
                                    const BlobProgress& progress)
{
    // The content is staged on the server inside the edit's transaction, assembled there,
    // and the update that posts the record takes it into the column. A temporary table writes no
    // WAL and is about 40 % faster than a large object; a user who may not create
    // temporary tables stages in a large object. Content of one chunk travels bound to
    // the update itself: staging it would cost three statements and the temporary table's
    // new file.
    if (size <= ChunkSize) {
        QByteArray content;
        content.reserve(size);
        sendChunks(source, size, progress,
                   [&](qint64, qint64, const char* data, qint64 n) { content.append(data, n); });
        return BlobAssignment{QStringLiteral("CAST(? AS bytea)"), {content}, {}, {}};
    }
    if (prepareStagingTable(*this))
        return stageInTemporaryTable(source, size, progress);
    return stageInLargeObject(source, size, progress);
}

bool PgBackend::prepareStagingTable(Backend& b)
{
    QSqlQuery q = b.exec(QStringLiteral("SELECT to_regclass('pg_temp.korvalen_upload') IS NOT "
                                        "NULL, has_database_privilege(current_database(), "
                                        "'TEMPORARY')"));
    q.next();
    const bool exists = q.value(0).toBool();
    const bool mayCreate = q.value(1).toBool();
    q = QSqlQuery();
    if (exists) {
        b.exec(QStringLiteral("TRUNCATE pg_temp.korvalen_upload"));
    } else if (mayCreate) {
        // Lives for the session; its rows go with every commit or rollback.
        b.exec(QStringLiteral("CREATE TEMPORARY TABLE korvalen_upload (n integer, chunk bytea) "
                              "ON COMMIT DELETE ROWS"));
        // Chunks of content already compressed gain nothing from another attempt.
        b.exec(
            QStringLiteral("ALTER TABLE pg_temp.korvalen_upload ALTER chunk SET STORAGE EXTERNAL"));
    }
    return exists || mayCreate;
}

BlobAssignment PgBackend::assembleStaged(Backend& b)
{
    // Assembled in an update of the record itself, the value was held four times in the
    // server's memory: string_agg's buffer, its result, the subquery's copy of it and the new
    // row. Stored first as one more staged row, it is held three times (the buffer, the
    // result, the row), and the update then copies a stored value, once; the temporary
    // table writes no WAL, and both steps together take no longer than the one did.
    b.execLong(QStringLiteral("INSERT INTO pg_temp.korvalen_upload (n, chunk) SELECT -1, "
                              "string_agg(chunk, ''::bytea ORDER BY n) FROM "
                              "pg_temp.korvalen_upload"),
               {}, false);
    return BlobAssignment{
        QStringLiteral("(SELECT chunk FROM pg_temp.korvalen_upload WHERE n = -1)"), {}, {}, {}};
}

BlobAssignment PgBackend::largeObjectAssignment(Backend& b, const QString& oid)
{
    // The large object lives only inside the transaction: a rollback removes it, and
    // the update that posts the record unlinks it once its bytes are in the column.
    return BlobAssignment{
        QStringLiteral("lo_get(CAST(? AS oid))"),
        {oid},
        [&b, oid] { b.exec(QStringLiteral("SELECT lo_unlink(CAST(? AS oid))"), {oid}); },
        {}};
}

BlobAssignment PgBackend::stageInTemporaryTable(QFile& source, qint64 size,
                                                const BlobProgress& progress)
{
    PGconn* conn = handle();
    sendChunks(source, size, progress, [&](qint64 index, qint64, const char* data, qint64 n) {
        const QByteArray number = QByteArray::number(index);
        const char* values[] = {number.constData(), data};
        const int lengths[] = {0, int(n)};
        const int formats[] = {0, 1}; // the chunk travels as binary
        Result result(PQexecParams(conn,
                                   "INSERT INTO pg_temp.korvalen_upload VALUES ($1::integer, "
                                   "$2::bytea)",
                                   2, nullptr, values, lengths, formats, 0));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            raisePq(QStringLiteral("ошибка передачи файла на сервер"));
    });
    return assembleStaged(*this);
}

BlobAssignment PgBackend::stageInLargeObject(QFile& source, qint64 size,
                                             const BlobProgress& progress)
{
    PGconn* conn = handle();
    const Oid oid = lo_creat(conn, INV_READ | INV_WRITE);
    if (oid == InvalidOid)
        raisePq(QStringLiteral("не удалось создать большой объект для загрузки"));
    const int fd = lo_open(conn, oid, INV_WRITE);
    if (fd < 0)
        raisePq(QStringLiteral("не удалось открыть большой объект для загрузки"));
    sendChunks(source, size, progress, [&](qint64, qint64, const char* data, qint64 n) {
        if (lo_write(conn, fd, data, std::size_t(n)) != int(n))
            raisePq(QStringLiteral("ошибка передачи файла на сервер"));
    });
    if (lo_close(conn, fd) != 0)
        raisePq(QStringLiteral("ошибка передачи файла на сервер"));
    return largeObjectAssignment(*this, QString::number(oid));
}

void PgBackend::readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                         QIODevice& sink, const BlobProgress& progress)
{
    const BlobProbe probe =
        probeBlob(*this, table, column, row, PQserverVersion(handle()) >= 140000);
    if (probe.size <= 0) // null or empty
        return;
    // The value is read through a cursor that returns it in slices, a chunk's worth per
    // fetch, all of one statement: the server takes the value once. A value kept compressed is then
    // decompressed once, whole, in the server's memory (as COPY does): slices of the stored
    // value would each decompress it from its start. set_byte of its own first byte is what
    // makes that copy; substring of one byte decompresses only the start. A value stored as
    // it is stays where it is, each slice read from its own pages.
    const QString quoted = quoteIdentifier(column.name);
    const QString value =
        probe.compressed
            ? QStringLiteral("set_byte(%1, 0, get_byte(substring(%1 FROM 1 FOR 1), 0))").arg(quoted)
            : quoted;
    // The row the probe found, by ctid where the table has one: a row updated since then
    // is not found, and the read fails instead of reading another version.
    const bool byCtid = !probe.ctid.isEmpty();
    const QString where =
        byCtid ? QStringLiteral("tableoid = CAST(? AS oid) AND ctid = CAST(? AS tid)")
               : row.whereSql;
    const QVariantList params = byCtid ? QVariantList{probe.tableOid, probe.ctid} : row.params;
    readCursor(QStringLiteral("SELECT g, substring(v FROM g + 1 FOR %1) FROM (SELECT %2 AS v "
                              "FROM %3 WHERE %4 OFFSET 0) AS s CROSS JOIN LATERAL "
                              "generate_series(0, octet_length(v) - 1, %1) AS g")
                   .arg(QString::number(SliceSize), value, table.sqlName, where),
               params, probe.size, sink, progress);
}

void PgBackend::readCursor(const QString& select, const QVariantList& params, qint64 size,
                           QIODevice& sink, const BlobProgress& progress)
{
    PGconn* conn = handle();
    runAwaited(
        numberedPlaceholders(QStringLiteral("DECLARE korvalen_read NO SCROLL CURSOR FOR ") + select)
            .toUtf8(),
        params, false, OnCancel::Stop);
    // Closing frees what the server holds for the cursor (a decompressed value) before the
    // transaction ends; a transaction that failed has dropped it already.
    const auto close = qScopeGuard([conn] {
        if (PQtransactionStatus(conn) == PQTRANS_INTRANS)
            Result(PQexec(conn, "CLOSE korvalen_read"));
    });
    // Each fetch takes a chunk's slices and is awaited as a long statement: the first one
    // waits for the server to take (and decompress) the whole value. Rows come as (offset,
    // slice), the offsets in order, until a fetch finds none.
    const QByteArray fetch = QByteArrayLiteral("FETCH FORWARD ") +
                             QByteArray::number(ChunkSize / SliceSize) +
                             QByteArrayLiteral(" FROM korvalen_read");
    for (qint64 done = 0;;) {
        const Result result = runAwaited(fetch, {}, true, OnCancel::Stop);
        const int rows = PQntuples(result.get());
        if (rows == 0 && done == size)
            return;
        bool inOrder = rows > 0;
        for (int i = 0; inOrder && i < rows; ++i) {
            const qint64 n = std::min(SliceSize, size - done);
            inOrder = n > 0 && PQgetlength(result.get(), i, 0) == 4 &&
                      qFromBigEndian<qint32>(PQgetvalue(result.get(), i, 0)) == done &&
                      PQgetlength(result.get(), i, 1) == n;
            if (inOrder) {
                writeChunk(sink, PQgetvalue(result.get(), i, 1), n);
                done += n;
            }
        }
        if (!inOrder)
            raise(QStringLiteral("ошибка чтения поля с сервера"),
                  QStringLiteral("запись изменилась во время чтения"));
        if (progress)
            progress(done, size);
    }
}

PgBackend::BlobProbe PgBackend::probeBlob(Backend& b, const TableInfo& table,
                                          const ColumnInfo& column, const RowRef& row,
                                          bool compressionFunction)
{
    const QString quoted = b.quoteIdentifier(column.name);
    const bool sliceable = !table.identity.rowIdSql.isEmpty();
    const QString compressed = compressionFunction
                                   ? QStringLiteral("pg_column_compression(%1) IS NOT NULL")
                                   : QStringLiteral("pg_column_size(%1) < octet_length(%1)");
    BlobProbe probe;
    QSqlQuery q = b.exec(QLatin1String("SELECT ") +
                             (sliceable ? QStringLiteral("tableoid::text, ctid::text")
                                        : QStringLiteral("NULL, NULL")) +
                             QLatin1String(", octet_length(") + quoted + QLatin1String("), ") +
                             compressed.arg(quoted) + QLatin1String(" FROM ") + table.sqlName +
                             QLatin1String(" WHERE ") + row.whereSql,
                         row.params);
    int rows = 0;
    while (q.next()) {
        ++rows;
        probe.tableOid = q.value(0).toString();
        probe.ctid = q.value(1).toString();
        probe.size = q.value(2).isNull() ? -1 : q.value(2).toLongLong();
        probe.compressed = q.value(3).toBool();
    }
    b.requireOneRecord(table, rows);
    return probe;
}

QString PgBackend::largeObjectOf(Backend& b, const TableInfo& table, const ColumnInfo& column,
                                 const RowRef& row, qint64 size)
{
    // The server makes one large object of the whole value, to be read in chunks. Making it
    // decompresses and copies the whole value: a long statement. The value is taken once
    // for the object and its length, as a view may make it anew each time.
    const LongResult made = b.execLong(
        QStringLiteral("SELECT lo_from_bytea(0, v)::text, octet_length(v) FROM (SELECT %1 AS v "
                       "FROM %2 WHERE %3 OFFSET 0) AS s")
            .arg(b.quoteIdentifier(column.name), table.sqlName, row.whereSql),
        row.params, true);
    b.requireOneRecord(table, made.rows);
    if (made.returned.value(1).toLongLong() != size)
        b.raise(QStringLiteral("ошибка чтения поля с сервера"),
                QStringLiteral("запись изменилась во время чтения"));
    return made.returned.value(0).toString();
}

} // namespace korvalen::data
