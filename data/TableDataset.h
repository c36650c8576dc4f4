#pragma once

#include "data/Connection.h"

#include <functional>
#include <memory>
#include <optional>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <utility>

class QIODevice;

namespace korvalen::data {

// A dataset filter as structure. Column names become quoted identifiers and
// values become bound parameters: no text of a filter ever becomes SQL syntax.
struct Filter
{
    enum class Kind
    {
        None,
        IsNull,
        IsNotNull,
        Equals
    };

    Kind kind = Kind::None;
    QString column;
    QString value;
    // And, when set, only the record whose key (recordKeyText) is this text.
    std::optional<QString> record;

    static Filter none() { return {}; }
    static Filter isNull(const QString& column) { return {Kind::IsNull, column, {}, {}}; }
    static Filter isNotNull(const QString& column) { return {Kind::IsNotNull, column, {}, {}}; }
    static Filter equals(const QString& column, const QString& value)
    {
        return {Kind::Equals, column, value, {}};
    }
    Filter withRecord(const QString& key) const
    {
        Filter narrowed = *this;
        narrowed.record = key;
        return narrowed;
    }
    bool operator==(const Filter&) const = default;
};

class Backend;
class DatasetCursor;
struct ColumnInfo;
struct Identity;
struct RowRef;
struct TableInfo;

// What narrows a select of the table to a filter's records on the server: a condition
// (empty for none) with its values. An Equals filter narrows text columns only roughly there
// and other columns not at all: its rows still pass through matchesFilterValue.
struct FilterCondition
{
    QString whereSql;
    QVariantList params;
};
FilterCondition filterCondition(const Backend& backend, const TableInfo& table,
                                const Filter& filter);
// The value, as the list shows it, equals the text (null never does).
bool matchesFilterValue(const QVariant& value, const QString& text);

// A record's key: what identifies the record to the layer, as a text a user can read and give
// back (korvalen-cli's --record). It is made of the primary key's columns; else of the
// database's row identity (SQLite's rowid; PostgreSQL's ctid, and tableoid where other tables
// inherit, with the row version xmin, as a ctid names another row once the row has moved;
// SQL Server's %%physloc%% with the rowversion column when the table has one); else, for views,
// of the values of all non-BLOB columns. recordKeySql gives the expressions a select reads for
// it, in order; recordKeyText makes the text of the values read.
//
// The text: each value as the list shows it (bytes as "0x" and upper-case hex), the values
// joined by ","; in each value "%", "," and control characters become %XX (their UTF-8 bytes in
// upper-case hex), and a null value is "%". One integer key column gives just the number.
QStringList recordKeySql(const Identity& identity);
QString recordKeyText(const QVariantList& values);

// What a read tells of a record's content without reading it: its stored size in bytes (0
// for a null content) and its first two bytes.
struct StoredProbe
{
    qint64 size = 0;
    QByteArray head;
};

// The working table: one table or view of the connection, read record by record
// in one stable order (primary key, else the database's row identity), narrowed
// by a filter, with one record at a time edited and posted back.
class TableDataset
{
public:
    explicit TableDataset(Connection& connection);
    ~TableDataset(); // rolls back an edit that was not posted
    TableDataset(const TableDataset&) = delete;
    TableDataset& operator=(const TableDataset&) = delete;

    Connection& connection() const { return m_connection; }

    // Setting the name closes an active dataset.
    void setTableName(const QString& table);
    QString tableName() const;

    // The columns a read fetches, besides what the order and the record's identity
    // need. BLOB content is never fetched by a read, only by saveBlobToFile.
    void setColumns(const QStringList& columns);
    QStringList columns() const;

    // Changing the filter, or switching filtering, re-reads an active dataset from
    // its first record. A filter's record key is compared on this side: the records of the
    // rest of the filter are all read once.
    void setFilter(const Filter& filter);
    const Filter& filter() const;
    void setFiltered(bool filtered);
    bool filtered() const;

    // For a walk over the whole table that does slow work at each record (reading its
    // content): where a select under way keeps writers out until it ends
    // (Backend::selectBlocksWriters: SQLite's read lock), the select is read in batches of
    // this many records that follow one another in the order's key, each batch whole, so that
    // a writer on another connection waits for one batch at most and memory holds one batch.
    // A record inserted or changed meanwhile is read as it is when its batch is read. 0 (the
    // default), where selects do not block writers, with a filter compared on this side, or
    // for a table or view without a key to order by: one select. Changing it re-reads an
    // active dataset from its first record.
    void setWalkBatch(int records);
    // Each record read also brings the stored size of this BLOB column's content and its
    // first two bytes, as the server gives them, without the content: for a walk that reads
    // contents only where it needs them. Changing it re-reads an active dataset from its
    // first record.
    void setProbed(const QString& blobColumn);
    // The batch of a walk over a table of any size: a few milliseconds of reading, a few
    // hundred KiB of rows.
    static constexpr int WalkBatch = 2000;

    // Activating checks that the table and the columns exist and positions on the
    // first record; deactivating rolls back an edit that was not posted.
    void setActive(bool active);
    bool active() const;
    void open() { setActive(true); }
    void close() { setActive(false); }

    void first();
    void next();
    bool eof() const;

    // Values of the current record. A null value is a null QVariant; fieldText gives
    // "" for it. Integers become decimal text.
    QVariant fieldValue(const QString& column) const;
    QString fieldText(const QString& column) const;
    // The current record's key (recordKeyText); a null text at the end.
    QString recordKey() const;
    // The current record's probe (setProbed) as its read brought it; none at the end, with
    // nothing probed, or where the database has no length function (Backend::storedLengthSql).
    std::optional<StoredProbe> probe() const;

    // Starts editing the current record. With no current record it raises an error:
    // it never starts a new record.
    void edit();
    bool editing() const;
    void setFieldText(const QString& column, const QString& text);
    // Replaces the column's content with the file's bytes; an empty file makes it null. A
    // file larger than maxBlobSize() is refused before anything is sent. shownAs is the file
    // that messages about the content name (the user's own file, where path is a copy of it
    // that is gone by the time the message is read); empty: path.
    void loadBlobFromFile(const QString& column, const QString& path,
                          const BlobProgress& progress = {}, const QString& shownAs = {});
    // Raises an Error saying why (Backend::readOnlyReason) when nothing can be written to the
    // database, so that an upload is refused before it stages anything; connects when needed.
    void requireWritable() const;
    // The largest content the database stores in a BLOB column, in bytes, as the backend
    // knows it (SQLite: the connection's length limit); connects when needed.
    qint64 maxBlobSize() const;
    // Writes the current record's content of the column to the file, creating or
    // replacing it; a null value writes an empty file.
    void saveBlobToFile(const QString& column, const QString& path,
                        const BlobProgress& progress = {}) const;
    // The same into a device (a null value writes nothing), in chunks, without keeping the
    // content: for checks that stream it.
    void saveBlobToDevice(const QString& column, QIODevice& sink,
                          const BlobProgress& progress = {}) const;
    // The same through another connection to the same database: this dataset's select stays
    // open on its own connection, which carries one result at a time, instead of being read
    // to its end into memory first. For a check that reads every record's content.
    void saveBlobToDevice(const QString& column, QIODevice& sink, Connection& through,
                          const BlobProgress& progress = {}) const;
    // Writes the edited columns of exactly the edited record in one transaction. If
    // that record was changed or deleted since it was read, nothing is written and an
    // error is raised.
    void post();
    void cancel();
    // Called by post once everything is written and read back, just before the commit;
    // from then on the post cannot be undone. Throwing from it rolls the post back. The
    // window closes its Cancel button here, so that no cancel comes that could only be
    // too late.
    void setBeforeCommit(std::function<void()> beforeCommit)
    {
        m_beforeCommit = std::move(beforeCommit);
    }

private:
    void reread();
    // Reads the next batch of a select read in batches.
    void readBatch();
    // Moves to the next record, reading the next batch when the last one is used up.
    void advance();
    // The column and the record a BLOB read is for; detach: the read goes through this
    // dataset's connection, which the select must leave free first.
    std::pair<const ColumnInfo*, RowRef> blobToRead(const QString& column,
                                                    bool detach = true) const;
    void readBlob(Backend& backend, const ColumnInfo& column, const RowRef& row, QIODevice& sink,
                  const BlobProgress& progress) const;
    Backend& editBackend() const;
    // Raises an error unless the record row holds exactly the content the edit loaded.
    void verifyStored(Backend& b, const RowRef& row);

    Connection& m_connection;
    QString m_tableName;
    QStringList m_columns;
    Filter m_filter;
    bool m_filtered = false;
    bool m_describeAnew = false; // the next open reads the table's description again
    int m_walkBatch = 0;
    QString m_probed; // the BLOB column whose content each read probes
    std::unique_ptr<DatasetCursor> m_cursor;
    std::function<void()> m_beforeCommit;
};

} // namespace korvalen::data
