#include "transfer/StoredRecords.h"

#include "common/Cancel.h"
#include "data/Backend.h"
#include "data/TableDataset.h"
#include "transfer/ZvFileCompressAndBLOB.h"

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
    if (size.isNull())
        return {};
    if (size.toLongLong() == 0)
        return QStringLiteral("empty");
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
    if (length.isEmpty())
        length = QStringLiteral("NULL");
    QString sql = QStringLiteral("SELECT %1, %2, %3, SUBSTRING(%4, 1, 2) FROM %5")
                      .arg(value, name, length, blob, info.sqlName);
    const data::FilterCondition condition = data::filterCondition(b, info, filter);
    if (!condition.whereSql.isEmpty())
        sql += QLatin1String(" WHERE ") + condition.whereSql;
    if (!info.identity.orderBy.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + info.identity.orderBy.join(QStringLiteral(", "));
    QSqlQuery q = b.exec(sql, condition.params);
    const data::RowConverter convert = b.rowConverter();
    while (q.next()) {
        ThrowIfCancelRequested();
        QVariantList row{q.value(0), q.value(1), q.value(2), q.value(3)};
        if (convert)
            convert(q.record(), row);
        StoredRecord record{row[0], row[1], row[2], row[3].toByteArray()};
        if (filter.kind == Kind::Equals && !data::matchesFilterValue(record.value, filter.value))
            continue;
        each(record);
    }
}

} // namespace korvalen
