/*
 * Lists stored records without fetching their content: one SELECT gathers the two text columns,
 * the size, the head and the key parts, and each row that passes the filter goes to the callback
 * as a StoredRecord. The record's form is then worked out from size and head alone.
 */
#include "transfer/StoredRecords.h"

#include "common/Cancel.h"
#include "data/Backend.h"
#include "data/TableDataset.h"
#include "transfer/ZlibCodec.h"

#include <QSqlQuery>
#include <QSqlRecord>

namespace korvalen {

QString StoredRecord::valueText() const
{
    return data::valueText(value);
}

QString StoredRecord::nameText() const
{
    return data::valueText(name);
}

QString StoredRecord::form() const
{
    // The size is also null where the backend has no length function, so stored content then gives
    // an empty form too.
    if (size.isNull())
        return {};
    if (size.toLongLong() == 0)
        return QStringLiteral("empty");
    // For example, 78 9C passes: 0x789C is 30876, or 31 * 996.
    return LooksLikeZlibHeader(head) ? QStringLiteral("zlib") : QStringLiteral("raw");
}

void ForEachStoredRecord(data::Backend& b, const data::TableInfo& info,
                         const StoredColumns& columns, const data::Filter& filter,
                         const std::function<void(const StoredRecord&)>& each)
{
    using Kind = data::Filter::Kind;
    const QString value = b.quoteIdentifier(columns.filtr);
    const QString name = b.quoteIdentifier(columns.def);
    const QString blob = b.quoteIdentifier(columns.blob);
    QString length = b.storedLengthSql(blob);
    // Keeps the column positions that the row indexes below rely on.
    if (length.isEmpty())
        length = QStringLiteral("NULL");
    const QStringList key = data::recordKeySql(info.identity);
    QString sql =
        QStringLiteral("SELECT %1, %2, %3, %4").arg(value, name, length, b.storedHeadSql(blob));
    for (const QString& part : key)
        sql += QLatin1String(", ") + part;
    sql += QLatin1String(" FROM ") + info.sqlName;
    const data::FilterCondition condition = data::filterCondition(b, info, filter);
    if (!condition.whereSql.isEmpty())
        sql += QLatin1String(" WHERE ") + condition.whereSql;
    if (!info.identity.orderBy.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + info.identity.orderBy.join(QStringLiteral(", "));
    QSqlQuery q = b.exec(sql, condition.params);
    const data::RowConverter convert = b.rowConverter();
    constexpr int KeyAt = 4;
    while (q.next()) {
        // Comes before the filter checks, so a long run of skipped rows can be cancelled too.
        ThrowIfCancelRequested();
        QVariantList row;
        for (int i = 0; i < KeyAt + key.size(); ++i)
            row << q.value(i);
        // Must precede building the record: the comparisons below use the converted values.
        if (convert)
            convert(q.record(), row);
        StoredRecord record{row[0], row[1], row[2], b.storedHead(row[3]),
                            data::recordKeyText(row.mid(KeyAt))};
        if (filter.kind == Kind::Equals && !data::matchesFilterValue(record.value, filter.value))
            continue;
        if (filter.record && record.key != *filter.record)
            continue;
        each(record);
    }
}

} // namespace korvalen
