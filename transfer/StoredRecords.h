#pragma once

#include "data/TableDataset.h"

#include <functional>
#include <QByteArray>
#include <QString>
#include <QVariant>

namespace korvalen::data {
class Backend;
struct TableInfo;
} // namespace korvalen::data

namespace korvalen {

// One record as it is stored, read without its content: the sizes and the first bytes
// come from the server.
struct StoredRecord
{
    QVariant value;  // the filter column
    QVariant name;   // the file-name column
    QVariant size;   // the stored size in bytes; null for a null content or an unknown size
    QByteArray head; // the first two bytes of the content
    QString key;     // the record's key (data::recordKeyText)

    QString valueText() const;
    QString nameText() const;
    bool hasName() const { return !nameText().isEmpty(); }
    // "zlib", "raw", "empty", or empty for a null content.
    QString form() const;
};

// The columns of the working table a listing reads.
struct StoredColumns
{
    QString filtr; // the filter column
    QString def;   // the file-name column
    QString blob;  // the BLOB column
};

// The records of a table in its order, each with its stored size and first two bytes; the
// content itself never travels. The filter narrows by the file-name column (IsNull,
// IsNotNull) or to the records whose filter column, as the list shows it, equals a text
// (Equals, on the filter column). A database without a known length function gives no
// sizes. A filter's record key narrows to the records with that key. Raises Cancelled between
// records when a cancel has been requested.
void ForEachStoredRecord(data::Backend& backend, const data::TableInfo& table,
                         const StoredColumns& columns, const data::Filter& filter,
                         const std::function<void(const StoredRecord&)>& each);

} // namespace korvalen
