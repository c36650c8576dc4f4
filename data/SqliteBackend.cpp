#include "data/SqliteBackend.h"

#include "common/Cancel.h"
#include "common/Error.h"
#include "common/SystemError.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDriver>
#include <sqlite3.h>
#include <vector>

namespace korvalen::data {

namespace {

struct BlobCloser
{
    void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using BlobHandle = std::unique_ptr<sqlite3_blob, BlobCloser>;

struct StatementCloser
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Binds a value as Qt's driver would: null (also a null text or byte array), integers,
// floating-point numbers, bytes as a BLOB (left where they are: they outlive the statement),
// anything else as text.
int bindValue(sqlite3_stmt* statement, int index, const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return v.isNull() ? sqlite3_bind_null(statement, index)
                          : sqlite3_bind_int64(statement, index, v.toLongLong());
    case QMetaType::Double:
        return v.isNull() ? sqlite3_bind_null(statement, index)
                          : sqlite3_bind_double(statement, index, v.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = v.toByteArray();
        return bytes.isNull() ? sqlite3_bind_null(statement, index)
                              : sqlite3_bind_blob64(statement, index, bytes.constData(),
                                                    sqlite3_uint64(bytes.size()), SQLITE_STATIC);
    }
    default: {
        const QString text = v.toString();
        if (v.isNull() || text.isNull())
            return sqlite3_bind_null(statement, index);
        const QByteArray utf8 = text.toUtf8();
        return sqlite3_bind_text64(statement, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    }
}

QVariant columnValue(sqlite3_stmt* statement, int i)
{
    switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(statement, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, i);
    case SQLITE_TEXT:
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                 sqlite3_column_bytes(statement, i));
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, i)),
                          sqlite3_column_bytes(statement, i));
    default:
        return {};
    }
}

// What a statement run on its own thread ended with.
struct StepOutcome
{
    int code = SQLITE_OK;
    QString message;
    Backend::LongResult result;
};

StepOutcome runStatement(sqlite3* db, const QByteArray& sql, const QVariantList& params,
                         bool returnsRows)
{
    StepOutcome out;
    sqlite3_stmt* raw = nullptr;
    out.code = sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &raw, nullptr);
    Statement statement(raw);
    for (int i = 0; out.code == SQLITE_OK && i < params.size(); ++i)
        out.code = bindValue(raw, i + 1, params[i]);
    if (out.code == SQLITE_OK) {
        while ((out.code = sqlite3_step(raw)) == SQLITE_ROW) {
            ++out.result.rows;
            if (!returnsRows)
                continue;
            out.result.returned.clear();
            for (int i = 0; i < sqlite3_column_count(raw); ++i)
                out.result.returned << columnValue(raw, i);
        }
    }
    if (out.code == SQLITE_DONE) {
        out.code = SQLITE_OK;
        if (!returnsRows)
            out.result.rows = sqlite3_changes(db);
    } else {
        out.message = QString::fromUtf8(sqlite3_errmsg(db));
    }
    return out;
}

} // namespace

SqliteBackend::SqliteBackend(UdlSettings settings) : Backend(std::move(settings)) {}

QString SqliteBackend::where() const
{
    return QStringLiteral("база данных SQLite «%1»").arg(m_path);
}

void SqliteBackend::open()
{
    m_path = sqliteDatabasePath(settings());
    // QSQLITE would create a missing file: an empty new database is not what the
    // Data Link meant.
    if (!QFileInfo(m_path).isFile())
        raise(QStringLiteral("не удалось подключиться"),
              QStringLiteral("файл базы данных не найден"));
    QSqlDatabase& d = addDatabase(QStringLiteral("QSQLITE"));
    d.setDatabaseName(m_path);
    openDatabase();
    try {
        sqlite3* db = handle();
        sqlite3_progress_handler(
            db, 1000, [](void* self) { return static_cast<SqliteBackend*>(self)->betweenSteps(); },
            this);
        // In place of the driver's busy timeout, which sleeps through it.
        sqlite3_busy_handler(
            db,
            [](void* self, int count) {
                return static_cast<SqliteBackend*>(self)->whileBusy(count);
            },
            this);
        // The journal mode stays what the file has (rollback journal by default): WAL
        // would change the user's file for every other program and fails on network
        // shares.
        exec(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
        // A record with a large content takes a page of its own even where only its other
        // columns are read, so narrowing by a column without an index reads a page per
        // record. The default cache (2 MiB) keeps 500 of them between statements; a batch
        // narrows the table once per file, so it gets 8 MiB, which keeps a table of a few
        // thousand records (this connection only, not the file). A single transfer
        // would only fill that with the pages of its own content.
        if (batch())
            exec(QStringLiteral("PRAGMA cache_size = -8192"));
    } catch (...) {
        close();
        throw;
    }
}

sqlite3* SqliteBackend::handle() const
{
    const QVariant v = const_cast<SqliteBackend*>(this)->db().driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        throw Error(QStringLiteral("Драйвер QSQLITE не дал доступа к SQLite"));
    return *static_cast<sqlite3* const*>(v.constData());
}

QString SqliteBackend::readOnlyState()
{
    if (sqlite3_db_readonly(handle(), "main") == 1)
        return QStringLiteral("файл базы данных открыт только для чтения: у пользователя нет "
                              "права записи в него, или он на диске только для чтения");
    return m_dialect.readOnlyState(*this);
}

int SqliteBackend::betweenSteps()
{
    if (awaiting())
        return stopAside() ? 1 : 0;
    if (!readsStoppable()) {
        m_pump.reset();
        return 0;
    }
    // A read that may be stopped runs on this thread (the tool tip's, a select by value that
    // reads the whole table where the column has no index): the window stays live.
    return pumpOrStop() ? 1 : 0;
}

int SqliteBackend::whileBusy(int count)
{
    // Another program writing the file makes a statement wait this long before "database is
    // locked", sleeping as SQLite's own busy timeout does, briefly at first.
    constexpr qint64 TimeoutMs = 10000;
    static constexpr int BackoffMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    if (count == 0)
        m_busySince.start();
    const qint64 waited = m_busySince.elapsed();
    if (waited >= TimeoutMs)
        return 0;
    int sleepMs = BackoffMs[std::min<size_t>(size_t(count), std::size(BackoffMs) - 1)];
    if (awaiting()) {
        if (stopAside())
            return 0;
    } else {
        // On the caller's thread: the window stays live while the other program holds the
        // lock, and a cancel stops what it may stop, as on the other backends.
        if (pumpOrStop())
            return 0;
        sleepMs = std::min(sleepMs, 2);
    }
    sqlite3_sleep(int(std::min<qint64>(sleepMs, TimeoutMs - waited)));
    return 1;
}

bool SqliteBackend::stopAside() const
{
    // Aside (runLong) the window's thread waits for the statement and pumps itself.
    return m_asideStoppable && CancelRequested();
}

bool SqliteBackend::pumpOrStop()
{
    if (!m_pump)
        m_pump.emplace();
    if (!CancelRequested())
        pumpInside(*m_pump);
    return stopHere();
}

bool SqliteBackend::stopHere()
{
    // The statements of a transaction (an edit), and reads outside one where they are
    // stoppable; never a commit, which runs aside.
    m_stopped = CancelRequested() && (inTransaction() || readsStoppable());
    return m_stopped;
}

void SqliteBackend::raiseIfStopped(QSqlQuery* failed)
{
    if (!std::exchange(m_stopped, false) || !CancelRequested())
        return;
    if (failed)
        *failed = QSqlQuery();
    rollback(); // nothing of a stopped edit may stay
    throw Cancelled();
}

bool SqliteBackend::recordBusy(const QSqlError& error) const
{
    // SQLITE_BUSY or SQLITE_LOCKED once the busy timeout has passed: another connection
    // is writing the file.
    const QString code = error.nativeErrorCode();
    return code == QString::number(SQLITE_BUSY) || code == QString::number(SQLITE_LOCKED);
}

void SqliteBackend::raiseSqlite(const QString& what)
{
    raise(what, QString::fromUtf8(sqlite3_errmsg(handle())));
}

QStringList SqliteBackend::tableNames()
{
    return m_dialect.tableNames(*this);
}

TableInfo SqliteBackend::tableInfo(const QString& table)
{
    return m_dialect.tableInfo(*this, table);
}

FieldKind SqliteBackend::classify(const QString& declaredType)
{
    // SQLite's own affinity rules, in their order.
    const QString t = declaredType.toUpper();
    if (t.contains(QLatin1String("INT")))
        return FieldKind::Other;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("CLOB")) ||
        t.contains(QLatin1String("TEXT")))
        return FieldKind::String;
    if (t.contains(QLatin1String("BLOB")))
        return FieldKind::Blob;
    return FieldKind::Other;
}

void SqliteBackend::beginWrite()
{
    begin(m_dialect.beginWriteSql());
}

qint64 SqliteBackend::maxBlobSize() const
{
    return sqlite3_limit(handle(), SQLITE_LIMIT_LENGTH, -1);
}

BlobAssignment SqliteBackend::writeBlob(const TableInfo& table, const ColumnInfo& column,
                                        const RowRef& row, QFile& source, qint64 size,
                                        const TextAssignments& texts, const BlobProgress& progress)
{
    const QString rowIdSql = table.identity.rowIdSql;
    if (rowIdSql.isEmpty() || row.rowId.isNull() || hasUpdateTriggers(table)) {
        // Views and WITHOUT ROWID tables have no rowid to open a BLOB by, and an update
        // trigger must see one update carrying the whole content (not a zeroblob filled
        // in afterwards): the update that posts the record binds the file mapped into
        // memory. Staging it in a temporary table instead took three times as long and
        // held the value in memory once more.
        auto mapped = std::make_shared<QFile>(source.fileName());
        uchar* data = nullptr;
        if (mapped->open(QIODevice::ReadOnly) && mapped->size() == size)
            data = mapped->map(0, size);
        if (!data)
            throw Error(QStringLiteral("Не удалось прочитать файл «%1»: %2")
                            .arg(source.fileName(), SystemReason(*mapped)));
        if (progress)
            progress(size, size);
        return BlobAssignment{QStringLiteral("?"),
                              {QByteArray::fromRawData(reinterpret_cast<const char*>(data), size)},
                              {},
                              mapped};
    }

    // The row is rewritten once, with the new texts and room for the content, which
    // then goes into place chunk by chunk.
    QString sets;
    QVariantList params;
    for (const auto& [name, text] : texts) {
        sets += quoteIdentifier(name) + QLatin1String(" = ?, ");
        params << text;
    }
    params << size << row.rowId;
    // Writing the room is one step that calls nothing back (about 1.7 s per GB).
    const LongResult reserved =
        execLong(QLatin1String("UPDATE ") + table.sqlName + QLatin1String(" SET ") + sets +
                     quoteIdentifier(column.name) + QLatin1String(" = zeroblob(?) WHERE ") +
                     rowIdSql + QLatin1String(" = ?"),
                 params, false);
    if (reserved.rows != 1)
        raise(QStringLiteral("запись для загрузки файла не найдена"), QStringLiteral("0 строк"));
    writeInPlace(table.schema, table.name, column.name, row.rowId.toLongLong(), source, size,
                 progress);
    BlobAssignment written;
    written.textsWritten = true;
    return written;
}

Backend::LongResult SqliteBackend::runLong(const QString& sql, const QVariantList& params,
                                           bool returnsRows, OnCancel onCancel)
{
    requireIdle();
    sqlite3* db = handle();
    const QByteArray statement = sql.toUtf8();
    const bool stoppable = onCancel == OnCancel::Stop;
    m_asideStoppable = stoppable;
    const auto done = qScopeGuard([this] { m_asideStoppable = false; });
    const StepOutcome outcome =
        runAside([&] { return runStatement(db, statement, params, returnsRows); });
    if (stoppable && CancelRequested()) {
        // Whether the statement was stopped or had just ended, nothing of it may stay.
        rollback();
        throw Cancelled();
    }
    if (outcome.code != SQLITE_OK)
        failStatement(QSqlError(QString(), outcome.message, QSqlError::StatementError,
                                QString::number(outcome.code)));
    return outcome.result;
}

bool SqliteBackend::hasUpdateTriggers(const TableInfo& table)
{
    // Triggers of the table's own schema, and temporary ones of this connection.
    QSqlQuery q = exec(QLatin1String("SELECT sql FROM ") + quoteIdentifier(table.schema) +
                           QLatin1String(".sqlite_schema WHERE type = 'trigger' AND tbl_name = ? "
                                         "COLLATE NOCASE UNION ALL SELECT sql FROM "
                                         "temp.sqlite_schema WHERE type = 'trigger' AND tbl_name "
                                         "= ? COLLATE NOCASE"),
                       {table.name, table.name});
    // The event stands in the head of the statement, before the body's BEGIN.
    static const QRegularExpression body(QStringLiteral("\\bBEGIN\\b"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression update(QStringLiteral("\\bUPDATE\\b"),
                                           QRegularExpression::CaseInsensitiveOption);
    while (q.next()) {
        const QString sql = q.value(0).toString();
        const qsizetype end = sql.indexOf(body);
        if (sql.left(end < 0 ? sql.size() : end).contains(update))
            return true;
    }
    return false;
}

void SqliteBackend::writeInPlace(const QString& schema, const QString& table, const QString& column,
                                 qint64 rowId, QFile& source, qint64 size,
                                 const BlobProgress& progress)
{
    sqlite3_blob* raw = nullptr;
    if (sqlite3_blob_open(handle(), schema.toUtf8().constData(), table.toUtf8().constData(),
                          column.toUtf8().constData(), rowId, 1, &raw) != SQLITE_OK) {
        sqlite3_blob_close(raw);
        raiseSqlite(QStringLiteral("не удалось открыть поле «%1» для записи").arg(column));
    }
    BlobHandle blob(raw);
    sendChunks(source, size, progress, [&](qint64, qint64 offset, const char* data, qint64 n) {
        if (sqlite3_blob_write(blob.get(), data, int(n), int(offset)) != SQLITE_OK)
            raiseSqlite(QStringLiteral("ошибка записи поля «%1»").arg(column));
    });
}

void SqliteBackend::readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                             QIODevice& sink, const BlobProgress& progress)
{
    const QString rowIdSql = table.identity.rowIdSql;
    const QString quoted = quoteIdentifier(column.name);
    // typeof() reads the record's header only, not the content.
    QSqlQuery q =
        exec(QLatin1String("SELECT ") + (rowIdSql.isEmpty() ? QStringLiteral("NULL") : rowIdSql) +
                 QLatin1String(", typeof(") + quoted +
                 QLatin1String(rowIdSql.isEmpty() ? "), " : "), NULL") +
                 (rowIdSql.isEmpty() ? quoted : QString()) + QLatin1String(" FROM ") +
                 table.sqlName + QLatin1String(" WHERE ") + row.whereSql,
             row.params);
    if (!q.next())
        raise(QStringLiteral("запись таблицы «%1» больше не существует").arg(table.name),
              QStringLiteral("0 строк"));
    const qint64 rowId = q.value(0).toLongLong();
    const bool null = q.value(1).toString() == QLatin1String("null");
    const QByteArray whole = rowIdSql.isEmpty() ? q.value(2).toByteArray() : QByteArray();
    if (q.next())
        raise(QStringLiteral("запись таблицы «%1» нельзя определить однозначно").arg(table.name),
              QStringLiteral("несколько строк"));
    if (null)
        return;
    if (rowIdSql.isEmpty()) { // no rowid: the value came whole with the select
        for (qint64 done = 0; done < whole.size(); done += ChunkSize) {
            const qint64 n = std::min(ChunkSize, whole.size() - done);
            writeChunk(sink, whole.constData() + done, n);
            if (progress)
                progress(done + n, whole.size());
        }
        return;
    }
    sqlite3_blob* raw = nullptr;
    if (sqlite3_blob_open(handle(), table.schema.toUtf8().constData(),
                          table.name.toUtf8().constData(), column.name.toUtf8().constData(), rowId,
                          0, &raw) != SQLITE_OK) {
        sqlite3_blob_close(raw);
        raiseSqlite(QStringLiteral("не удалось открыть поле «%1» для чтения").arg(column.name));
    }
    BlobHandle blob(raw);
    const qint64 size = sqlite3_blob_bytes(blob.get());
    std::vector<char> buffer(std::size_t(std::min(size, ChunkSize)));
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min(ChunkSize, size - done);
        if (sqlite3_blob_read(blob.get(), buffer.data(), int(n), int(done)) != SQLITE_OK)
            raiseSqlite(QStringLiteral("ошибка чтения поля «%1»").arg(column.name));
        writeChunk(sink, buffer.data(), n);
        done += n;
        if (progress)
            progress(done, size);
    }
}

} // namespace korvalen::data
