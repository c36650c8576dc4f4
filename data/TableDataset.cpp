#include "data/TableDataset.h"

#include "common/Aside.h"
#include "common/Error.h"
#include "common/SystemError.h"
#include "data/Backend.h"
#include "data/Reconnect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlRecord>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvalen::data {

namespace {

bool sameValues(const QVariantList& a, const QVariantList& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameValue);
}

// The current row of a query, converted as the backend says. shape: the query's record,
// taken once for all of its rows (making one for every row cost a tenth of reading a long
// list).
QVariantList queryRow(const QSqlQuery& query, const QSqlRecord& shape, const RowConverter& convert)
{
    QVariantList row;
    row.reserve(shape.count());
    for (int i = 0; i < shape.count(); ++i)
        row.append(query.value(i));
    if (convert)
        convert(shape, row);
    return row;
}

} // namespace

// Where a record's values sit in a row of a select on its table. The row holds, in this
// order: the row identity (when the table has one), the row version (when it has one), the
// parts of the record's identity, the columns fetched, and the filter column when an
// equality filter compares on this side.
class SelectLayout
{
public:
    SelectLayout() = default;
    // aligned: a NULL stands in for a row identity or version the table does not have, so
    // that every value sits in the same place whatever the table.
    SelectLayout(const Backend& backend, const Identity& identity, const QStringList& fetched,
                 bool aligned)
        : m_fetched(fetched)
    {
        if (!identity.rowIdSql.isEmpty() || aligned) {
            m_rowId = int(m_select.size());
            m_select << (identity.rowIdSql.isEmpty() ? QStringLiteral("NULL") : identity.rowIdSql);
        }
        if (!identity.version.readSql.isEmpty() || aligned) {
            m_version = int(m_select.size());
            m_select << (identity.version.readSql.isEmpty() ? QStringLiteral("NULL")
                                                            : identity.version.readSql);
        }
        m_parts = int(m_select.size());
        for (const IdentityPart& p : identity.parts)
            m_select << p.readSql;
        m_partCount = int(identity.parts.size());
        m_fetchedAt = int(m_select.size());
        for (const QString& name : fetched)
            m_select << backend.quoteIdentifier(name);
    }
    // Reads the column an equality filter compares on this side, last.
    void addCheck(const QString& quotedColumn)
    {
        m_check = int(m_select.size());
        m_select << quotedColumn;
    }
    // Reads the values the rows are ordered by, last, as the backend reads them exactly
    // (exactValueSql): where a batch of rows ends.
    void addOrder(const Backend& backend, const QStringList& orderBy)
    {
        m_order = int(m_select.size());
        m_orderCount = int(orderBy.size());
        for (const QString& e : orderBy) {
            const QString exact = backend.exactValueSql(e);
            m_select << (exact.isEmpty() ? e : exact);
        }
    }

    // Reads the stored size of a BLOB column's content and its first two bytes, last.
    void addProbe(const QString& lengthSql, const QString& headSql)
    {
        m_probe = int(m_select.size());
        m_select << lengthSql << headSql;
    }

    QString selectList() const { return m_select.join(QLatin1String(", ")); }
    bool hasVersion() const { return m_version >= 0; }
    bool hasCheck() const { return m_check >= 0; }
    bool hasProbe() const { return m_probe >= 0; }
    bool fetches(const QString& column) const { return m_fetched.contains(column); }

    // The values of a row; a null one where the select reads none.
    QVariant rowId(const QVariantList& row) const
    {
        return m_rowId < 0 ? QVariant() : row[m_rowId];
    }
    QVariant version(const QVariantList& row) const
    {
        return m_version < 0 ? QVariant() : row[m_version];
    }
    QVariant check(const QVariantList& row) const
    {
        return m_check < 0 ? QVariant() : row[m_check];
    }
    StoredProbe probe(const Backend& backend, const QVariantList& row) const
    {
        return {row[m_probe].isNull() ? 0 : row[m_probe].toLongLong(),
                backend.storedHead(row[m_probe + 1])};
    }
    QVariantList parts(const QVariantList& row) const { return row.mid(m_parts, m_partCount); }
    QVariantList order(const QVariantList& row) const { return row.mid(m_order, m_orderCount); }
    QVariantList fetched(const QVariantList& row) const
    {
        return row.mid(m_fetchedAt, m_fetched.size());
    }
    QVariant fetched(const QVariantList& row, const QString& column) const
    {
        const qsizetype i = m_fetched.indexOf(column);
        return i < 0 ? QVariant() : row[m_fetchedAt + int(i)];
    }

    // Places in a row, to change it: none where the select reads no such value.
    QVariant* rowIdIn(QVariantList& row) const { return m_rowId < 0 ? nullptr : &row[m_rowId]; }
    QVariant* versionIn(QVariantList& row) const
    {
        return m_version < 0 ? nullptr : &row[m_version];
    }
    QVariant& partIn(QVariantList& row, int part) const { return row[m_parts + part]; }
    QVariant* fetchedIn(QVariantList& row, const QString& column) const
    {
        const qsizetype i = m_fetched.indexOf(column);
        return i < 0 ? nullptr : &row[m_fetchedAt + int(i)];
    }

private:
    QStringList m_select;
    QStringList m_fetched;
    int m_rowId = -1;
    int m_version = -1;
    int m_parts = 0;
    int m_partCount = 0;
    int m_fetchedAt = 0;
    int m_check = -1;
    int m_probe = -1;
    int m_order = 0;
    int m_orderCount = 0;
};

// A select read in batches that follow one another in its order: each batch is the next
// rows after the last one read, read whole by a statement of its own.
struct SelectBatches
{
    SelectBatches(QString select, FilterCondition condition, QStringList orderBy, int rows)
        : select(std::move(select)), condition(std::move(condition)), orderBy(std::move(orderBy)),
          rows(rows)
    {}

    QString select; // SELECT ... FROM ..., without condition or order
    FilterCondition condition;
    QStringList orderBy;
    int rows;                          // in a batch
    std::optional<QVariantList> after; // the last row's order values, as exactValueSql reads
    bool more = true;                  // the last batch was full: rows may follow

    // The statement of the next batch on the backend, and its values.
    QString nextSql(const Backend& backend, QVariantList& values) const
    {
        values = condition.params;
        QStringList conditions;
        if (!condition.whereSql.isEmpty())
            conditions << QLatin1Char('(') + condition.whereSql + QLatin1Char(')');
        if (after)
            conditions << rowsAfter(backend, 0, values);
        QString sql = select;
        if (!conditions.isEmpty())
            sql += QLatin1String(" WHERE ") + conditions.join(QLatin1String(" AND "));
        return sql + QLatin1String(" ORDER BY ") + orderBy.join(QLatin1String(", ")) +
               QLatin1String(" LIMIT ") + QString::number(rows);
    }

private:
    // The rows after the last one read in the order from its i-th expression on. Spelled out
    // expression by expression rather than as a row value: a null in it (SQLite lets a key
    // column hold NULL, sorted first) would make the whole comparison null. The ">=" lets the
    // database start from the key's index instead of scanning up to it.
    QString rowsAfter(const Backend& backend, qsizetype i, QVariantList& values) const
    {
        const QString& e = orderBy[i];
        const QVariant v = backend.exactValue((*after)[i]);
        const bool last = i + 1 == orderBy.size();
        if (v.isNull()) {
            if (last)
                return e + QLatin1String(" IS NOT NULL");
            return QLatin1Char('(') + e + QLatin1String(" IS NOT NULL OR (") + e +
                   QLatin1String(" IS NULL AND ") + rowsAfter(backend, i + 1, values) +
                   QLatin1String("))");
        }
        if (last) {
            values << v;
            return e + QLatin1String(" > ?");
        }
        values << v << v;
        return QLatin1Char('(') + e + QLatin1String(" >= ? AND (") + e + QLatin1String(" > ? OR ") +
               rowsAfter(backend, i + 1, values) + QLatin1String("))");
    }
};

// The read position of an active dataset and the edit in progress.
class DatasetCursor
{
public:
    TableInfo table;
    QStringList fetched; // the columns read, as the table names them
    int generation = -1;

    SelectLayout layout; // of the select the rows come from
    QString checkValue;
    std::optional<QString> checkKey; // the filter's record key

    std::optional<QSqlQuery> query;
    QSqlRecord shape; // the query's columns
    RowConverter convert;
    std::deque<QVariantList> buffered;    // rows read ahead before another statement ran
    std::optional<SelectBatches> batches; // when the select is read in batches
    QVariantList current;
    bool eof = true;
    bool atFirst = false;

    bool editing = false;
    RowRef editRow;
    TextAssignments pending;   // the edit's new texts
    TextAssignments unwritten; // those not yet in the record
    QString blobColumn;
    std::optional<BlobAssignment> blob;
    QString blobPath;      // the file loaded into it
    QString blobShown;     // that file as messages name it
    qint64 blobSize = 0;   // its size
    QByteArray blobDigest; // the SHA-256 of what was sent, empty when none was computed

    QVariantList readRow() const { return queryRow(*query, shape, convert); }

    bool passes(const QVariantList& row) const
    {
        return (!layout.hasCheck() || matchesFilterValue(layout.check(row), checkValue)) &&
               (!checkKey || keyOf(row) == *checkKey);
    }

    // The record key of a row of the select: its identity parts, and the version where the
    // row identity is a place that another row may take (recordKeySql).
    QString keyOf(const QVariantList& row) const
    {
        QVariantList values = layout.parts(row);
        if (table.identity.kind == Identity::Kind::RowId && layout.hasVersion())
            values << layout.version(row);
        return recordKeyText(values);
    }

    std::optional<QVariantList> fetchRow()
    {
        while (true) {
            if (!buffered.empty()) {
                QVariantList row = std::move(buffered.front());
                buffered.pop_front();
                return row;
            }
            if (!query)
                return std::nullopt;
            if (!query->next()) {
                const QSqlError error = query->lastError();
                query.reset();
                if (error.isValid())
                    throw Error(QStringLiteral("Ошибка чтения таблицы «%1»: %2")
                                    .arg(table.name, error.text()));
                return std::nullopt;
            }
            QVariantList row = readRow();
            if (passes(row))
                return row;
        }
    }

    void advance()
    {
        if (auto row = fetchRow()) {
            current = std::move(*row);
            eof = false;
        } else {
            current.clear();
            eof = true;
        }
    }

    // Reads the rest of the select ahead, so that the connection is free for another
    // statement (PostgreSQL and ODBC connections carry one result at a time). Returns the
    // rows read.
    int detach()
    {
        if (!query)
            return 0;
        int read = 0;
        while (query->next()) {
            QVariantList row = readRow();
            ++read;
            if (batches)
                batches->after = layout.order(row);
            if (passes(row))
                buffered.push_back(std::move(row));
        }
        const QSqlError error = query->lastError();
        query.reset();
        if (error.isValid())
            throw Error(
                QStringLiteral("Ошибка чтения таблицы «%1»: %2").arg(table.name, error.text()));
        return read;
    }

    // Reads the next batch of a select read in batches, whole.
    void readBatch(Backend& b)
    {
        QVariantList values;
        const QString sql = batches->nextSql(b, values);
        generation = b.generation();
        convert = b.rowConverter();
        query = b.exec(sql, values);
        shape = query->record();
        batches->more = detach() == batches->rows;
    }

    // The current record's identity as a condition for a statement.
    RowRef currentRow() const { return rowOf(current); }

    // The identity of a record whose row of the select is values.
    RowRef rowOf(const QVariantList& values) const
    {
        const Identity& id = table.identity;
        const QVariantList parts = layout.parts(values);
        QStringList conditions;
        RowRef row;
        for (int i = 0; i < id.parts.size(); ++i) {
            const QVariant& v = parts[i];
            if (v.isNull()) {
                conditions << id.parts[i].readSql + QLatin1String(" IS NULL");
            } else {
                conditions << id.parts[i].compareSql;
                row.params << v;
            }
        }
        // No part at all (a view of BLOB columns only): the one record there may be.
        row.whereSql = conditions.isEmpty() ? QStringLiteral("1 = 1")
                                            : conditions.join(QLatin1String(" AND "));
        row.rowId = layout.rowId(values);
        return row;
    }

    // The current record's row as the edit being posted leaves it: the new texts, and
    // the row identity and version the update returned (empty when it returned none).
    QVariantList posted(const Backend& b, const QVariantList& returned) const
    {
        QVariantList values = current;
        for (const auto& [name, text] : pending) {
            if (QVariant* v = layout.fetchedIn(values, name))
                *v = text;
            if (table.identity.kind != Identity::Kind::RowId) {
                for (int i = 0; i < table.identity.parts.size(); ++i) {
                    if (table.identity.parts[i].readSql.contains(b.quoteIdentifier(name)))
                        layout.partIn(values, i) = text;
                }
            }
        }
        if (returned.size() == 2) {
            if (QVariant* v = layout.rowIdIn(values))
                *v = returned[0];
            if (QVariant* v = layout.versionIn(values))
                *v = returned[1];
            if (table.identity.kind == Identity::Kind::RowId)
                layout.partIn(values, 0) = returned[0];
        }
        return values;
    }
};

namespace {

[[noreturn]] void changedSinceRead(const TableInfo& table)
{
    throw Error(
        QStringLiteral("Запись таблицы «%1» изменена или удалена другим пользователем после "
                       "чтения; изменения не сохранены. Обновите список и повторите.")
            .arg(table.name));
}

// The update that posts an edit, after the locked re-read found the record, changed no row.
[[noreturn]] void updateSkipped(const TableInfo& table)
{
    throw Error(QStringLiteral("База данных не изменила запись таблицы «%1»: изменение пропустил "
                               "триггер или правило, или запись изменена или удалена другим "
                               "пользователем после чтения; изменения не сохранены.")
                    .arg(table.name));
}

// Compares the bytes written to it with a file's, from its start.
class SameAsFile : public QIODevice
{
public:
    explicit SameAsFile(const QString& path) : m_file(path)
    {
        if (!m_file.open(QIODevice::ReadOnly))
            throw Error(
                QStringLiteral("Не удалось открыть файл «%1»: %2").arg(path, SystemReason(m_file)));
        open(QIODevice::WriteOnly);
    }

    // Everything written matched the file, and the file holds nothing more.
    bool same()
    {
        char extra = 0;
        return !m_differs && m_file.read(&extra, 1) == 0;
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (!m_differs) {
            m_buffer.resize(std::size_t(size));
            qint64 got = 0;
            while (got < size) {
                const qint64 n = m_file.read(m_buffer.data() + got, size - got);
                if (n <= 0)
                    break;
                got += n;
            }
            m_differs = got != size || std::memcmp(m_buffer.data(), data, std::size_t(size)) != 0;
        }
        return size;
    }

private:
    QFile m_file;
    std::vector<char> m_buffer;
    bool m_differs = false;
};

[[noreturn]] void ambiguous(const TableInfo& table)
{
    throw Error(QStringLiteral("Запись таблицы «%1» нельзя определить однозначно: у неё нет ключа, "
                               "и несколько записей совпадают; изменения не сохранены.")
                    .arg(table.name));
}

} // namespace

FilterCondition filterCondition(const Backend& backend, const TableInfo& table,
                                const Filter& filter)
{
    if (filter.kind == Filter::Kind::None)
        return {};
    const ColumnInfo& column = findColumn(table, filter.column);
    const QString quoted = backend.quoteIdentifier(column.name);
    switch (filter.kind) {
    case Filter::Kind::IsNull:
        return {quoted + QLatin1String(" IS NULL"), {}};
    case Filter::Kind::IsNotNull:
        return {quoted + QLatin1String(" IS NOT NULL"), {}};
    case Filter::Kind::Equals:
        if (column.kind == FieldKind::Blob)
            throw Error(QStringLiteral("Поле «%1» — BLOB-поле; по нему нельзя отбирать записи")
                            .arg(column.name));
        if (!column.textLike)
            return {};
        return {column.equalsSql.isEmpty() ? quoted + QLatin1String(" = ?") : column.equalsSql,
                {filter.value}};
    case Filter::Kind::None:
        break;
    }
    return {};
}

bool matchesFilterValue(const QVariant& value, const QString& text)
{
    return !value.isNull() && valueText(value) == text;
}

QStringList recordKeySql(const Identity& identity)
{
    QStringList select;
    for (const IdentityPart& p : identity.parts)
        select << p.readSql;
    if (identity.kind == Identity::Kind::RowId && !identity.version.readSql.isEmpty())
        select << identity.version.readSql;
    return select;
}

QString recordKeyText(const QVariantList& values)
{
    QStringList parts;
    for (const QVariant& value : values) {
        if (value.isNull()) {
            parts << QStringLiteral("%");
            continue;
        }
        // Bytes (SQL Server's %%physloc%%) in hex: as text, different bytes could read the same.
        const QString text =
            value.typeId() == QMetaType::QByteArray
                ? QStringLiteral("0x") + QString::fromLatin1(value.toByteArray().toHex().toUpper())
                : valueText(value);
        QString part;
        for (const QChar c : text) {
            if (c != QLatin1Char('%') && c != QLatin1Char(',') && c.unicode() >= 0x20 &&
                c.unicode() != 0x7F) {
                part += c;
                continue;
            }
            for (const char byte : QString(c).toUtf8())
                part += QStringLiteral("%%1")
                            .arg(uint(static_cast<unsigned char>(byte)), 2, 16, QLatin1Char('0'))
                            .toUpper();
        }
        parts << part;
    }
    return parts.join(QLatin1Char(','));
}

TableDataset::TableDataset(Connection& connection) : m_connection(connection) {}

TableDataset::~TableDataset()
{
    try {
        cancel();
    } catch (...) { // a destructor must not throw; the rollback happened as far as it could
    }
}

void TableDataset::setTableName(const QString& table)
{
    if (table == m_tableName)
        return;
    setActive(false);
    m_tableName = table;
    m_describeAnew = true;
}

QString TableDataset::tableName() const
{
    return m_tableName;
}

void TableDataset::setColumns(const QStringList& columns)
{
    if (columns == m_columns)
        return;
    m_columns = columns;
    m_describeAnew = true; // other columns: chosen, perhaps, from a newer description
    if (active()) {
        setActive(false);
        setActive(true);
    }
}

QStringList TableDataset::columns() const
{
    return m_columns;
}

void TableDataset::setFilter(const Filter& filter)
{
    if (filter == m_filter)
        return;
    m_filter = filter;
    if (active() && m_filtered)
        reread();
}

const Filter& TableDataset::filter() const
{
    return m_filter;
}

void TableDataset::setFiltered(bool filtered)
{
    if (filtered == m_filtered)
        return;
    m_filtered = filtered;
    if (active() && m_filter != Filter::none())
        reread();
}

bool TableDataset::filtered() const
{
    return m_filtered;
}

void TableDataset::setProbed(const QString& blobColumn)
{
    if (blobColumn == m_probed)
        return;
    m_probed = blobColumn;
    if (active())
        reread();
}

std::optional<StoredProbe> TableDataset::probe() const
{
    if (!m_cursor)
        throw Error(QStringLiteral("Рабочая таблица не открыта"));
    const DatasetCursor& c = *m_cursor;
    if (c.eof || !c.layout.hasProbe())
        return std::nullopt;
    return c.layout.probe(m_connection.backend(), c.current);
}

void TableDataset::setWalkBatch(int records)
{
    if (records == m_walkBatch)
        return;
    m_walkBatch = records;
    if (active())
        reread();
}

void TableDataset::setActive(bool active)
{
    if (active == this->active())
        return;
    if (!active) {
        cancel();
        m_cursor.reset();
        return;
    }
    if (m_tableName.isEmpty())
        throw Error(QStringLiteral("Не задано имя рабочей таблицы"));
    // Set until the open succeeds: a description that did not fit (a column gone) is not
    // used again.
    const bool anew = std::exchange(m_describeAnew, true);
    auto cursor = std::make_unique<DatasetCursor>();
    cursor->table =
        withReconnect(m_connection, [&](Backend& b) { return b.describe(m_tableName, anew); });
    const TableInfo& table = cursor->table;
    if (m_columns.isEmpty()) {
        for (const ColumnInfo& c : table.columns) {
            if (c.kind != FieldKind::Blob)
                cursor->fetched << c.name;
        }
    } else {
        for (const QString& name : m_columns) {
            const ColumnInfo& c = findColumn(table, name);
            if (c.kind != FieldKind::Blob && !cursor->fetched.contains(c.name))
                cursor->fetched << c.name;
        }
    }
    m_cursor = std::move(cursor);
    try {
        first();
    } catch (...) { // a dataset that could not be opened stays closed
        m_cursor.reset();
        throw;
    }
    m_describeAnew = false;
}

void TableDataset::reread()
{
    m_cursor->atFirst = false;
    first();
}

bool TableDataset::active() const
{
    return m_cursor != nullptr;
}

void TableDataset::first()
{
    if (!m_cursor)
        throw Error(QStringLiteral("Рабочая таблица не открыта"));
    DatasetCursor& c = *m_cursor;
    if (c.editing) // leaving the edited record posts it, as next() does
        post();
    Backend& backend = m_connection.backend();
    if (c.atFirst && c.generation == backend.generation() && !backend.broken())
        return;

    const TableInfo& t = c.table;
    const Identity& id = t.identity;
    c.layout = SelectLayout(backend, id, c.fetched, false);

    const Filter none;
    const Filter& filter = m_filtered ? m_filter : none;
    const FilterCondition condition = filterCondition(backend, t, filter);
    if (filter.kind == Filter::Kind::Equals) {
        // The record matches when its value, as the list shows it, equals the text.
        c.layout.addCheck(backend.quoteIdentifier(findColumn(t, filter.column).name));
        c.checkValue = filter.value;
    }
    c.checkKey = filter.record;
    if (!m_probed.isEmpty()) {
        const QString blob = backend.quoteIdentifier(findColumn(t, m_probed).name);
        if (const QString length = backend.storedLengthSql(blob); !length.isEmpty())
            c.layout.addProbe(length, backend.storedHeadSql(blob));
    }
    const bool few = c.layout.hasCheck() || c.checkKey;
    // A batch continues after the order's values of the last row read: a table or view
    // without a key to order by (a view, say) is read by one select, which a content read on
    // this connection reads whole first, letting the read lock go.
    const bool batched =
        m_walkBatch > 0 && !few && !id.orderBy.isEmpty() && backend.selectBlocksWriters();
    if (batched)
        c.layout.addOrder(backend, id.orderBy);
    QString sql =
        QLatin1String("SELECT ") + c.layout.selectList() + QLatin1String(" FROM ") + t.sqlName;

    c.query.reset();
    c.buffered.clear();
    c.batches.reset();
    c.current.clear();
    c.eof = true;
    c.atFirst = false;
    if (batched) {
        c.batches.emplace(sql, condition, id.orderBy, m_walkBatch);
        readBatch();
    } else {
        if (!condition.whereSql.isEmpty())
            sql += QLatin1String(" WHERE ") + condition.whereSql;
        if (!id.orderBy.isEmpty())
            sql += QLatin1String(" ORDER BY ") + id.orderBy.join(QLatin1String(", "));
        c.query = withReconnect(m_connection, [&](Backend& b) {
            c.generation = b.generation();
            c.convert = b.rowConverter();
            return b.exec(sql, condition.params,
                          few ? Backend::QueryUse::Read : Backend::QueryUse::Cursor);
        });
        c.shape = c.query->record();
        // The records of an equality filter or a key are few: reading them at once frees the
        // connection and the database's read lock for other users.
        if (few)
            c.detach();
    }
    advance();
    c.atFirst = true;
}

void TableDataset::readBatch()
{
    withReconnect(m_connection, [&](Backend& b) { m_cursor->readBatch(b); });
}

void TableDataset::advance()
{
    DatasetCursor& c = *m_cursor;
    // The next batch only once the rows of the last one are used up: meanwhile no statement
    // of the select is under way. A batch may hold no row that passes the filter.
    while (c.buffered.empty() && c.batches && c.batches->more)
        readBatch();
    c.advance();
}

void TableDataset::next()
{
    if (!m_cursor)
        throw Error(QStringLiteral("Рабочая таблица не открыта"));
    DatasetCursor& c = *m_cursor;
    if (c.eof)
        return;
    if (c.editing)
        post();
    const Backend* backend = m_connection.currentBackend();
    if (c.query && (!backend || c.generation != backend->generation()))
        throw Error(
            QStringLiteral("Связь с базой данных восстановлена заново; откройте таблицу «%1» "
                           "ещё раз")
                .arg(c.table.name));
    c.atFirst = false;
    advance();
}

bool TableDataset::eof() const
{
    return !m_cursor || m_cursor->eof;
}

QVariant TableDataset::fieldValue(const QString& column) const
{
    if (!m_cursor)
        throw Error(QStringLiteral("Рабочая таблица не открыта"));
    const DatasetCursor& c = *m_cursor;
    const ColumnInfo& info = findColumn(c.table, column);
    if (info.kind == FieldKind::Blob)
        throw Error(
            QStringLiteral("Поле «%1» — BLOB-поле; его содержимое сохраняется только в файл")
                .arg(info.name));
    for (const auto& [name, text] : c.pending) {
        if (name == info.name)
            return text;
    }
    if (!c.layout.fetches(info.name))
        throw Error(QStringLiteral("Поле «%1» не читается этим набором данных").arg(info.name));
    if (c.eof)
        return {};
    return c.layout.fetched(c.current, info.name);
}

QString TableDataset::fieldText(const QString& column) const
{
    return valueText(fieldValue(column));
}

QString TableDataset::recordKey() const
{
    if (!m_cursor)
        throw Error(QStringLiteral("Рабочая таблица не открыта"));
    return m_cursor->eof ? QString() : m_cursor->keyOf(m_cursor->current);
}

void TableDataset::edit()
{
    if (!m_cursor)
        throw Error(QStringLiteral("Рабочая таблица не открыта"));
    DatasetCursor& c = *m_cursor;
    if (c.editing)
        return;
    if (c.eof)
        throw Error(QStringLiteral("В таблице «%1» нет записи для изменения (не найдено ни одной "
                                   "подходящей записи); новая запись не создаётся")
                        .arg(c.table.name));
    c.detach();

    const TableInfo& t = c.table;
    const Identity& id = t.identity;
    // Find the record again by its identity, inside the transaction and locked where
    // the database can, and check that it is still what was read.
    const RowRef found = c.currentRow();
    const SelectLayout reread(m_connection.backend(), id, c.fetched, true);

    withReconnect(m_connection, [&](Backend& b) {
        b.beginWrite();
        try {
            QSqlQuery q = b.exec(QLatin1String("SELECT ") + reread.selectList() +
                                     QLatin1String(" FROM ") + t.sqlName + b.lockHint(t) +
                                     QLatin1String(" WHERE ") + found.whereSql + b.lockClause(t),
                                 found.params);
            int rows = 0;
            QVariant rowId;
            bool same = true;
            const RowConverter convert = b.rowConverter();
            const QSqlRecord shape = q.record();
            while (q.next()) {
                ++rows;
                const QVariantList row = queryRow(q, shape, convert);
                rowId = reread.rowId(row);
                // The version, where the table has one, changes with every update.
                if (c.layout.hasVersion())
                    same = same && sameValue(reread.version(row), c.layout.version(c.current));
                else
                    same = same && sameValues(reread.parts(row), c.layout.parts(c.current)) &&
                           sameValues(reread.fetched(row), c.layout.fetched(c.current));
            }
            if (rows > 1)
                ambiguous(t);
            if (rows == 0 || !same)
                changedSinceRead(t);
            c.editRow = RowRef{found.whereSql, found.params, rowId};
        } catch (...) {
            b.rollback();
            throw;
        }
    });
    c.editing = true;
    c.pending.clear();
    c.unwritten.clear();
    c.blob.reset();
    c.blobColumn.clear();
}

bool TableDataset::editing() const
{
    return m_cursor && m_cursor->editing;
}

void TableDataset::setFieldText(const QString& column, const QString& text)
{
    if (!editing())
        throw Error(QStringLiteral("Запись не редактируется: сначала начните правку"));
    DatasetCursor& c = *m_cursor;
    const ColumnInfo& info = findColumn(c.table, column);
    if (info.kind == FieldKind::Blob)
        throw Error(
            QStringLiteral("Поле «%1» — BLOB-поле; его содержимое загружается только из файла")
                .arg(info.name));
    // A text longer than the column holds is cut to its size, as the column would be.
    const QString value = info.maxLength >= 0 ? text.left(info.maxLength) : text;
    for (TextAssignments* list : {&c.pending, &c.unwritten}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const auto& assignment) {
            return assignment.first == info.name;
        });
        if (it != list->end())
            it->second = value;
        else
            list->append({info.name, value});
    }
}

void TableDataset::loadBlobFromFile(const QString& column, const QString& path,
                                    const BlobProgress& progress, const QString& shownAs)
{
    if (!editing())
        throw Error(QStringLiteral("Запись не редактируется: сначала начните правку"));
    DatasetCursor& c = *m_cursor;
    try {
        const ColumnInfo& info = findColumn(c.table, column);
        if (info.kind != FieldKind::Blob)
            throw Error(QStringLiteral("Поле «%1» не является BLOB-полем").arg(info.name));
        QFile file(path);
        const QFileInfo fileInfo(path);
        if (!fileInfo.isFile() || !file.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("Не удалось открыть файл «%1»: %2")
                            .arg(path, !fileInfo.exists() ? QStringLiteral("файл не найден")
                                       : !fileInfo.isFile() ? QStringLiteral("это не обычный файл")
                                                            : SystemReason(file)));
        Backend& b = editBackend();
        if (c.blob && c.blob->afterUpdate)
            c.blob->afterUpdate(); // content staged by an earlier load of this edit
        c.blob.reset();
        c.blobColumn = info.name;
        const qint64 size = file.size();
        c.blobPath = path;
        c.blobShown = shownAs.isEmpty() ? path : shownAs;
        c.blobSize = size;
        c.blobDigest.clear();
        if (size == 0) {
            c.blob = BlobAssignment{QStringLiteral("NULL"), {}, {}, {}};
        } else {
            if (const qint64 most = b.maxBlobSize(); size > most)
                throw Error(QStringLiteral("Файл «%1» размером %2 больше, чем вмещает поле «%3»: "
                                           "не больше %4")
                                .arg(c.blobShown, sizeText(size), info.name, sizeText(most)));
            c.blob = b.writeBlob(c.table, info, c.editRow, file, size, c.unwritten, progress);
            c.blobDigest = b.takeSentDigest();
            if (c.blob->textsWritten)
                c.unwritten.clear();
        }
    } catch (...) {
        cancel();
        throw;
    }
}

void TableDataset::requireWritable() const
{
    const QString reason =
        withReconnect(m_connection, [](Backend& b) { return b.readOnlyReason(); });
    if (!reason.isEmpty())
        throw Error(reason);
}

qint64 TableDataset::maxBlobSize() const
{
    return withReconnect(m_connection, [](Backend& b) { return b.maxBlobSize(); });
}

Backend& TableDataset::editBackend() const
{
    // Never the connection's reconnecting accessor: a new connection would carry on
    // the edit outside its transaction and without its lock.
    Backend* b = m_connection.currentBackend();
    if (!b || b->broken() || !b->inTransaction())
        throw Error(QStringLiteral("Связь с базой данных прервалась во время правки записи таблицы "
                                   "«%1»; изменения не сохранены")
                        .arg(m_cursor->table.name));
    return *b;
}

std::pair<const ColumnInfo*, RowRef> TableDataset::blobToRead(const QString& column,
                                                              bool detach) const
{
    if (!m_cursor)
        throw Error(QStringLiteral("Рабочая таблица не открыта"));
    DatasetCursor& c = *m_cursor;
    const ColumnInfo& info = findColumn(c.table, column);
    if (info.kind != FieldKind::Blob)
        throw Error(QStringLiteral("Поле «%1» не является BLOB-полем").arg(info.name));
    if (c.eof)
        throw Error(QStringLiteral("В таблице «%1» нет текущей записи").arg(c.table.name));
    if (detach)
        c.detach();
    return {&info, c.editing ? c.editRow : c.currentRow()};
}

void TableDataset::readBlob(Backend& b, const ColumnInfo& info, const RowRef& row, QIODevice& sink,
                            const BlobProgress& progress) const
{
    const bool own = !b.inTransaction();
    if (own)
        b.beginRead();
    try {
        b.readBlob(m_cursor->table, info, row, sink, progress);
    } catch (...) {
        if (own)
            b.rollback();
        throw;
    }
    if (own)
        b.rollback(); // nothing was changed; this also drops what the read staged
}

void TableDataset::saveBlobToFile(const QString& column, const QString& path,
                                  const BlobProgress& progress) const
{
    // Not a structured binding: clang before 16 cannot capture one in the lambda.
    const std::pair<const ColumnInfo*, RowRef> target = blobToRead(column);
    withReconnect(m_connection, [&](Backend& b) {
        // Written to a new file next to the destination, which replaces it only when
        // complete: a failure (also one retried after a reconnect) leaves what was there.
        QSaveFile out(path);
        out.setDirectWriteFallback(true);
        if (!out.open(QIODevice::WriteOnly))
            throw Error(
                QStringLiteral("Не удалось создать файл «%1»: %2").arg(path, SystemReason(out)));
        readBlob(b, *target.first, target.second, out, progress);
        // The commit syncs the file to disk, about a second per GB: that is done aside
        // first, so the commit finds nothing left to flush. QSaveFile stays on this thread.
        if (out.flush()) {
            const int fd = out.handle();
            if (const int error = RunAside([fd] { return ::fdatasync(fd) == 0 ? 0 : errno; }))
                throw Error(QStringLiteral("Не удалось записать файл «%1»: %2")
                                .arg(path, SystemReason(error)));
        }
        if (!out.commit())
            throw Error(
                QStringLiteral("Не удалось записать файл «%1»: %2").arg(path, SystemReason(out)));
    });
}

void TableDataset::saveBlobToDevice(const QString& column, QIODevice& sink,
                                    const BlobProgress& progress) const
{
    const auto [info, row] = blobToRead(column);
    // No retry after a reconnect: the sink may already hold part of the content.
    readBlob(m_connection.backend(), *info, row, sink, progress);
}

void TableDataset::saveBlobToDevice(const QString& column, QIODevice& sink, Connection& through,
                                    const BlobProgress& progress) const
{
    const auto [info, row] = blobToRead(column, false);
    readBlob(through.backend(), *info, row, sink, progress);
}

void TableDataset::post()
{
    if (!editing())
        return;
    DatasetCursor& c = *m_cursor;
    const TableInfo& t = c.table;
    Backend* current = nullptr;
    try {
        current = &editBackend();
    } catch (...) {
        cancel();
        throw;
    }
    Backend& b = *current;
    QStringList sets;
    QVariantList params;
    for (const auto& [name, text] : c.unwritten) {
        sets << b.quoteIdentifier(name) + QLatin1String(" = ?");
        params << text;
    }
    if (c.blob && !c.blob->valueSql.isEmpty()) {
        sets << b.quoteIdentifier(c.blobColumn) + QLatin1String(" = ") + c.blob->valueSql;
        params += c.blob->params;
    }
    const QString returning = b.returningClause(t);
    QVariantList returned;
    QVariantList after;
    try {
        if (!sets.isEmpty()) {
            // The rows returned count the rows changed. Assembling staged content into the
            // column may take long: the backend runs it so that the window stays live.
            const Backend::LongResult update =
                b.execLong(QLatin1String("UPDATE ") + t.sqlName + QLatin1String(" SET ") +
                               sets.join(QLatin1String(", ")) + QLatin1String(" WHERE ") +
                               c.editRow.whereSql + returning,
                           params + c.editRow.params, !returning.isEmpty());
            const int rows = update.rows;
            if (update.returned.size() == 2)
                returned = update.returned;
            if (rows > 1)
                ambiguous(t);
            if (rows != 1 && b.updateCountKnown(t))
                updateSkipped(t);
            if (c.blob && c.blob->afterUpdate)
                c.blob->afterUpdate();
            // A database that cannot return the new row version with the update (SQL
            // Server's OUTPUT would refuse tables with triggers) gives it to a re-read in
            // the same transaction, so that the next edit of the record is not refused.
            if (returning.isEmpty() && c.layout.hasVersion()) {
                QSqlQuery v = b.exec(QLatin1String("SELECT NULL, ") + t.identity.version.readSql +
                                         QLatin1String(" FROM ") + t.sqlName +
                                         QLatin1String(" WHERE ") + c.editRow.whereSql,
                                     c.editRow.params);
                if (v.next())
                    returned = {c.layout.rowId(c.current), v.value(1)};
            }
        }
        after = c.posted(b, returned);
        if (c.blob)
            verifyStored(b, c.rowOf(after));
        if (m_beforeCommit)
            m_beforeCommit();
        b.commit();
    } catch (...) {
        cancel();
        throw;
    }
    // The current record now shows what was written; its identity follows the update.
    c.current = std::move(after);
    c.editing = false;
    c.pending.clear();
    c.unwritten.clear();
    c.blob.reset();
}

void TableDataset::verifyStored(Backend& b, const RowRef& row)
{
    // Read back before the commit: the content the server now holds must be what was
    // sent. The length never needs the content itself; the server's hash does, so it is
    // asked for only where there is a hash of what was sent to compare it with.
    const DatasetCursor& c = *m_cursor;
    const QString quoted = b.quoteIdentifier(c.blobColumn);
    const QString lengthSql = b.storedLengthSql(quoted);
    if (lengthSql.isEmpty())
        return;
    const QString hashSql = c.blobDigest.isEmpty() ? QString() : b.storedHashSql(quoted);
    QSqlQuery q = b.exec(QLatin1String("SELECT ") + lengthSql + QLatin1String(", ") +
                             (hashSql.isEmpty() ? QStringLiteral("NULL") : hashSql) +
                             QLatin1String(" FROM ") + c.table.sqlName + QLatin1String(" WHERE ") +
                             row.whereSql,
                         row.params);
    QString problem;
    int rows = 0;
    while (q.next()) {
        if (++rows > 1)
            continue;
        const QVariant length = q.value(0);
        // An empty file stores NULL.
        const qint64 stored = length.isNull() ? 0 : length.toLongLong();
        if (stored != c.blobSize || (length.isNull() && c.blobSize > 0))
            problem =
                length.isNull()
                    ? QStringLiteral("в поле нет значения, а передано %1 байт").arg(c.blobSize)
                    : QStringLiteral("в поле %1 байт, а передано %2").arg(stored).arg(c.blobSize);
        else if (!hashSql.isEmpty() && q.value(1).toByteArray() != c.blobDigest)
            problem = QStringLiteral("контрольная сумма SHA-256 не совпадает");
    }
    q = QSqlQuery();
    if (rows != 1)
        problem = QStringLiteral("найдено записей после изменения: %1").arg(rows);
    // Where the update does not say how many records it changed (a SQLite view whose INSTEAD
    // OF trigger may do nothing at all), a record that kept its old content of the same length
    // looks stored by its length: the content itself is compared.
    if (problem.isEmpty() && c.blobSize > 0 && !b.updateCountKnown(c.table)) {
        SameAsFile sink(c.blobPath);
        b.readBlob(c.table, findColumn(c.table, c.blobColumn), row, sink, {});
        if (!sink.same())
            problem = QStringLiteral("в поле другие байты той же длины");
    }
    if (!problem.isEmpty())
        throw Error(QStringLiteral("Содержимое поля «%1» таблицы «%2», сохранённое в базе данных, "
                                   "не совпадает с файлом «%3» (%4); изменения не сохранены")
                        .arg(c.blobColumn, c.table.name, c.blobShown, problem));
}

void TableDataset::cancel()
{
    if (!m_cursor || !m_cursor->editing)
        return;
    DatasetCursor& c = *m_cursor;
    c.editing = false;
    c.pending.clear();
    c.unwritten.clear();
    c.blob.reset();
    // No reconnect here: a lost link has taken the transaction with it.
    if (Backend* b = m_connection.currentBackend(); b && b->inTransaction())
        b->rollback();
}

} // namespace korvalen::data
