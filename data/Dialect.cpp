/*
 * Supplies the catalog queries, SQL fragments and read-only checks that differ between SQL Server,
 * PostgreSQL and SQLite. Each tableInfo() resolves a bare name to one catalog object, raises
 * through the backend when nothing matches, then reads the columns and unique columns of that
 * object and passes the rows to the engine's describe(), which builds the TableInfo. The clause
 * methods work from that finished TableInfo, so it has to be read first. The dialects here keep no
 * state: the backend to query is passed in with each call, and an empty string from a clause or
 * readOnlyState() means there is nothing to add or report.
 */
#include "data/Dialect.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>
#include <unistd.h>

namespace korvalen::data {

namespace {

// The queries that append this must alias pg_namespace as n. The escaped underscore is literal:
// "pg_toast" is left out, while a user's schema "pgdata", which a bare 'pg_%' would match too,
// stays in.
const char* const SystemSchemas =
    "n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema'";

// The texts of the first column of every row of q.
QStringList FirstColumn(QSqlQuery& q)
{
    // Expects a query that has run but has not been stepped: next() moves on from the current row,
    // so rows already read would be missing. A NULL becomes an empty string.
    QStringList texts;
    while (q.next())
        texts << q.value(0).toString();
    return texts;
}

// Whether this process may write the file or folder: access() answers as the system would
// (root, a read-only file system), where the permission bits alone would not.
bool Writable(const QString& path)
{
    // encodeName() gives the bytes the system call expects for a name with non-ASCII letters. A
    // path that does not exist also counts as not writable.
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

// Takes the number before the first dot: "16.00.4135" gives 16. Empty or non-numeric text gives 0,
// so callers see an unknown version as the oldest.
int Dialect::serverVersion(const QString& text) const
{
    return text.trimmed().split(QLatin1Char('.')).value(0).toInt();
}

QString SqlServerDialect::readOnlyState(Backend& b) const
{
    QSqlQuery q = b.exec(QLatin1String(sqlserver::UpdateabilitySql));
    // No row at all is taken as writable; only an explicit READ_ONLY gives a reason.
    if (q.next() && q.value(0).toString().trimmed() == QLatin1String("READ_ONLY"))
        return QStringLiteral("база данных только для чтения (READ_ONLY: так она открыта, или "
                              "это вторичная реплика Always On, доступная только для чтения)");
    return {};
}

QStringList SqlServerDialect::tableNames(Backend& b) const
{
    QSqlQuery q = b.exec(QLatin1String(sqlserver::TableNamesSql));
    return FirstColumn(q);
}

// Resolves the name to an object id once and reads columns, key and unique columns by that id, so
// the later queries cannot pick up a table of the same name in another schema.
TableInfo SqlServerDialect::tableInfo(Backend& b, const QString& table) const
{
    // One match for the name. It is filled by position, so the fields must stay in the order of
    // the values appended below.
    struct Found
    {
        QVariant id;
        QString schema, name;
        bool view;
        // Rank of the match. The code below takes the first row as the best one, so it depends on
        // the order the query returns.
        int preference;
    };
    QList<Found> found;
    {
        // The block destroys the query before the next statement is sent; only the copied rows
        // outlive it.
        QSqlQuery q = b.exec(QLatin1String(sqlserver::FindObjectSql), {table});
        while (q.next())
            found.append({q.value(0), q.value(1).toString(), q.value(2).toString(),
                          q.value(3).toString().trimmed() == QLatin1String("V"),
                          q.value(4).toInt()});
    }
    // This relies on raise() not returning: found[0] below needs at least one row.
    if (found.isEmpty())
        b.raise(QStringLiteral("нет таблицы или представления «%1»").arg(table),
                QStringLiteral("объект не найден"));
    // Only a tie at rank 2 is ambiguous: ranks 1 and 2 take the first row, 2 and 2 raise, and a
    // single row of rank 2 is accepted.
    if (found.size() > 1 && found[0].preference == 2)
        b.raise(QStringLiteral("таблица «%1» есть в нескольких схемах").arg(table),
                QStringLiteral("перенесите нужную в схему пользователя по умолчанию или в dbo"));
    const Found& f = found[0];
    QList<sqlserver::CatalogColumn> columns;
    {
        QSqlQuery q = b.exec(QLatin1String(sqlserver::ColumnsSql), {f.id});
        while (q.next())
            columns.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toInt(),
                            q.value(3).toInt(), q.value(4).toString()});
    }
    QStringList key;
    {
        QSqlQuery q = b.exec(QLatin1String(sqlserver::KeySql), {f.id});
        key = FirstColumn(q);
    }
    TableInfo info = sqlserver::describe(f.schema, f.name, f.view, columns, key);
    // Unique columns are marked on the finished description, so this has to follow describe().
    QSqlQuery u = b.exec(QLatin1String(sqlserver::UniqueSql), {f.id});
    while (u.next())
        markUnique(info, u.value(0).toString());
    return info;
}

QStringList PgDialect::tableNames(Backend& b) const
{
    // Lists tables, views, materialized views, partitioned tables and foreign tables. Partitions
    // are left out, so a partitioned table appears once under its own name. A name present in two
    // schemas is listed twice.
    QSqlQuery q =
        b.exec(QStringLiteral("SELECT c.relname FROM pg_catalog.pg_class c JOIN "
                              "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
                              "c.relkind IN ('r', 'v', 'm', 'p', 'f') AND NOT c.relispartition "
                              "AND ") +
               QLatin1String(SystemSchemas) + QLatin1String(" ORDER BY c.relname, n.nspname"));
    return FirstColumn(q);
}

// The oid found first keys all the later queries. It travels as text and is cast back in SQL, so
// it does not depend on how a driver maps the oid type.
TableInfo PgDialect::tableInfo(Backend& b, const QString& table) const
{
    // A bare name: the table the search path finds, else the one schema that has it.
    QSqlQuery q =
        b.exec(QStringLiteral("SELECT c.oid::text, n.nspname, c.relname, c.relkind, "
                              "pg_catalog.pg_table_is_visible(c.oid) FROM "
                              "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid "
                              "= c.relnamespace WHERE c.relname = ? AND c.relkind IN ('r', "
                              "'v', 'm', 'p', 'f') AND ") +
                   QLatin1String(SystemSchemas) + QLatin1String(" ORDER BY 5 DESC, n.nspname"),
               {table});
    QList<pg::CatalogObject> found;
    bool visible = false;
    while (q.next()) {
        found.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                      q.value(3).toString()});
        // Visible rows sort first, so the first row's flag answers for all: if it is false, the
        // search path finds none of them.
        if (found.size() == 1)
            visible = q.value(4).toBool();
    }
    if (found.isEmpty())
        b.raise(QStringLiteral("нет таблицы или представления «%1»").arg(table),
                QStringLiteral("объект не найден"));
    // A single match outside the search path is accepted, since there is nothing to confuse it
    // with; two or more raise.
    if (!visible && found.size() > 1)
        b.raise(QStringLiteral("таблица «%1» есть в нескольких схемах").arg(table),
                QStringLiteral("добавьте нужную схему в search_path пользователя"));
    const pg::CatalogObject& f = found[0];

    // For a domain, the type name, category and modifier come from its base type, while
    // format_type() keeps the domain's own name. A domain over varchar(20) gives typname varchar
    // and modifier 24, the length plus 4. Positive attnum leaves out system columns such as ctid.
    QSqlQuery c = b.exec(
        QStringLiteral(
            "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), b.typname, "
            "b.typcategory, CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END "
            "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
            "JOIN pg_catalog.pg_type b ON b.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype "
            "ELSE t.oid END WHERE a.attrelid = CAST(? AS oid) AND a.attnum > 0 AND NOT "
            "a.attisdropped ORDER BY a.attnum"),
        {f.oid});
    QList<pg::CatalogColumn> columns;
    while (c.next())
        columns.append({c.value(0).toString(), c.value(1).toString(), c.value(2).toString(),
                        c.value(3).toString(), c.value(4).toInt()});
    // DISTINCT because one column may belong to several unique indexes. An expression in an index
    // has 0 in indkey and so joins to no column.
    QSqlQuery u =
        b.exec(QStringLiteral("SELECT DISTINCT a.attname FROM pg_catalog.pg_index i JOIN "
                              "pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND "
                              "a.attnum = ANY(i.indkey) WHERE i.indrelid = CAST(? AS oid) "
                              "AND i.indisunique"),
               {f.oid});
    QStringList unique;
    while (u.next())
        unique << u.value(0).toString();
    // WITH ORDINALITY keeps the order of the key, not of the table: for columns (a, b) and PRIMARY
    // KEY (b, a), indkey is "2 1" and the rows come as b, a.
    QSqlQuery k =
        b.exec(QStringLiteral("SELECT a.attname, pg_catalog.format_type(a.atttypid, "
                              "a.atttypmod) FROM pg_catalog.pg_index i CROSS JOIN LATERAL "
                              "unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) JOIN "
                              "pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND "
                              "a.attnum = k.attnum WHERE i.indrelid = CAST(? AS oid) AND "
                              "i.indisprimary ORDER BY k.ord"),
               {f.oid});
    QList<pg::KeyColumn> key;
    while (k.next())
        key.append({k.value(0).toString(), k.value(1).toString()});
    bool inherited = false;
    // The extra query runs only when the object and its key make the answer matter; otherwise
    // describe() gets false.
    if (pg::asksInheritance(f, key)) {
        QSqlQuery children =
            b.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_inherits WHERE "
                                  "inhparent = CAST(? AS oid))"),
                   {f.oid});
        inherited = children.next() && children.value(0).toBool();
    }
    return pg::describe(f, columns, unique, key, inherited);
}

QString PgDialect::lockClause(const TableInfo& table) const
{
    // Another edit of the same record fails at once instead of waiting for it.
    return table.identity.version.readSql.isEmpty() ? QString()
                                                    : QStringLiteral(" FOR UPDATE NOWAIT");
}

// Returns the record's new place and version from the update itself, under the same condition as
// lockClause().
QString PgDialect::returningClause(const TableInfo& table) const
{
    if (table.identity.version.readSql.isEmpty())
        return {};
    // Both forms return two columns: NULL holds the place of ctid, so xmin is always the second.
    return table.identity.rowIdSql.isEmpty() ? QStringLiteral(" RETURNING NULL, xmin::text")
                                             : QStringLiteral(" RETURNING ctid, xmin::text");
}

QString PgDialect::storedHashSql(const QString& quotedColumn, int serverVersion) const
{
    // The threshold is in serverVersion()'s scale: 11 gives 110000, while "9.6" gives 90600 and so
    // no hash. The column is inserted as it stands and must already be quoted.
    return serverVersion >= 110000 ? QStringLiteral("sha256(%1)").arg(quotedColumn) : QString();
}

QString PgDialect::readOnlyState(Backend& b) const
{
    // A standby refuses every write; default_transaction_read_only (set for the database, the
    // user or the session) makes every transaction read-only unless it asks otherwise.
    QSqlQuery q = b.exec(QStringLiteral(
        "SELECT CASE WHEN pg_catalog.pg_is_in_recovery() THEN 'standby' WHEN "
        "pg_catalog.current_setting('default_transaction_read_only') = 'on' THEN 'read only' "
        "ELSE '' END"));
    const QString state = q.next() ? q.value(0).toString() : QString();
    if (state == QLatin1String("standby"))
        return QStringLiteral("сервер только для чтения: это резервный сервер (реплика в режиме "
                              "hot standby); загружайте файлы через основной сервер");
    if (!state.isEmpty())
        return QStringLiteral("база данных только для чтения: для неё или для пользователя "
                              "включён параметр default_transaction_read_only");
    return {};
}

QString PgDialect::storedLengthSql(const QString& quotedColumn) const
{
    return QStringLiteral("octet_length(%1)").arg(quotedColumn);
}

int PgDialect::serverVersion(const QString& text) const
{
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    const int major = parts.value(0).toInt();
    // From 10 on the second number is only a minor release and is dropped: "16.4" gives 160000.
    // Before that it is part of the major version: "9.6.3" gives 9 * 10000 + 6 * 100 = 90600.
    return major >= 10 ? major * 10000 : major * 10000 + parts.value(1).toInt() * 100;
}

QStringList SqliteDialect::tableNames(Backend& b) const
{
    // SQLite's LIKE has no escape character unless ESCAPE names one. Only the main schema is
    // listed, though tableInfo() also finds temporary and attached tables.
    QSqlQuery q = b.exec(QStringLiteral(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'view', "
        "'virtual') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"));
    return FirstColumn(q);
}

TableInfo SqliteDialect::tableInfo(Backend& b, const QString& table) const
{
    // The name is bound twice: once to match in any letter case, once to put the exact spelling
    // first. For "Orders", a main table "Orders" wins over a temporary "orders"; among equal
    // spellings temp comes before main, and main before attached databases.
    QSqlQuery q =
        b.exec(QStringLiteral(
                   "SELECT schema, name, type, wr FROM pragma_table_list WHERE name = ? COLLATE "
                   "NOCASE AND type IN ('table', 'view', 'virtual') ORDER BY name = ? DESC, "
                   "schema = 'temp' DESC, schema = 'main' DESC"),
               {table, table});
    if (!q.next())
        b.raise(QStringLiteral("нет таблицы или представления «%1»").arg(table),
                QStringLiteral("объект не найден"));
    // From here on the catalog's own spelling and schema are used, not the caller's.
    const sqlite::CatalogObject object{q.value(0).toString(), q.value(1).toString(),
                                       q.value(2).toString(), q.value(3).toInt() != 0};
    // table_xinfo also gives hidden and generated columns, told apart by the hidden value. pk is
    // the column's position in the key, from 1, or 0 outside it, so no separate key query is
    // needed.
    QSqlQuery c =
        b.exec(QStringLiteral("SELECT name, type, pk, hidden FROM pragma_table_xinfo(?, ?) "
                              "ORDER BY cid"),
               {object.name, object.schema});
    QList<sqlite::CatalogColumn> columns;
    while (c.next())
        columns.append(
            {c.value(0).toString(), c.value(1).toString(), c.value(2).toInt(), c.value(3).toInt()});
    QSqlQuery u = b.exec(QStringLiteral("SELECT ii.name FROM pragma_index_list(?, ?) il JOIN "
                                        "pragma_index_info(il.name, ?) ii WHERE il.\"unique\" = 1"),
                         {object.name, object.schema, object.schema});
    QStringList unique;
    while (u.next())
        unique << u.value(0).toString();
    return sqlite::describe(object, columns, unique);
}

QString SqliteDialect::readOnlyState(Backend& b) const
{
    QSqlQuery q = b.exec(
        QStringLiteral("SELECT (SELECT file FROM pragma_database_list WHERE name = 'main'), "
                       "(SELECT query_only FROM pragma_query_only), (SELECT journal_mode FROM "
                       "pragma_journal_mode)"));
    if (!q.next())
        return {};
    const QString file = q.value(0).toString();
    // Tested before the file, because query_only refuses writes to an in-memory database as well.
    if (q.value(1).toInt() != 0)
        return QStringLiteral("база данных открыта только для чтения (PRAGMA query_only)");
    if (file.isEmpty()) // in memory
        return {};
    if (!Writable(file))
        return QStringLiteral("файл базы данных только для чтения: у пользователя нет права "
                              "записи в него, или он на диске только для чтения");
    // A rollback journal is created beside the file for every write; the other modes keep
    // it in memory, or in files that are already there.
    const QString journal = q.value(2).toString().toLower();
    // For /srv/db/files.db the folder tested is /srv/db. With journal mode "delete" it must be
    // writable; with "wal" it is not tested.
    if (journal != QLatin1String("memory") && journal != QLatin1String("off") &&
        journal != QLatin1String("wal") && !Writable(QFileInfo(file).absolutePath()))
        return QStringLiteral("папка файла базы данных только для чтения: SQLite не может "
                              "создать в ней журнал изменений");
    return {};
}

QString SqliteDialect::exactValueSql(const QString& expression) const
{
    // The result is a literal as text, which exactValue() must parse; the two methods have to
    // change together.
    return QLatin1String("quote(") + expression + QLatin1Char(')');
}

QVariant SqliteDialect::exactValue(const QVariant& read) const
{
    // NULL, 'text' with its quotes doubled, X'hex', or a number: an integer, or a real
    // written with the digits that give it back exactly.
    const QString literal = read.toString();
    // A stored text NULL arrives as 'NULL' with its quotes, so it is not mistaken for a null here.
    if (read.isNull() || literal == QLatin1String("NULL"))
        return {};
    if (literal.startsWith(QLatin1Char('\''))) {
        // Drops the outer quotes: 'it''s' has 7 characters, the middle 5 are it''s, and undoubling
        // gives it's.
        const QString text = literal.mid(1, literal.size() - 2);
        // Not a null string: that would be bound as NULL.
        return text.isEmpty() ? QStringLiteral("")
                              : QString(text).replace(QLatin1String("''"), QLatin1String("'"));
    }
    if (literal.startsWith(QLatin1String("X'"))) {
        // Drops X' and the closing quote: X'0AFF' has 7 characters, and the 4 from position 2 are
        // 0AFF, two bytes.
        const QByteArray bytes = QByteArray::fromHex(literal.mid(2, literal.size() - 3).toLatin1());
        // An empty BLOB must stay distinct from NULL, so it is returned as an empty but non-null
        // array.
        return bytes.isEmpty() ? QByteArray("", 0) : bytes;
    }
    bool whole = false;
    // Integers are tried first because a double cannot hold every 64-bit value: 9007199254740993
    // would come back as 9007199254740992. "1.0" fails this parse and stays a real.
    const qlonglong number = literal.toLongLong(&whole);
    if (whole)
        return number;
    return literal.toDouble();
}

// A text "é" in a UTF-8 database is 1 character but measures 2 here. A single arg() call fills all
// three places of the column.
QString SqliteDialect::storedLengthSql(const QString& quotedColumn) const
{
    // length() and typeof() of a column read only its header, not its content; length()
    // of a text counts characters, so a text (which an upload never stores) is measured
    // as bytes.
    return QStringLiteral("CASE typeof(%1) WHEN 'blob' THEN length(%1) WHEN 'null' THEN NULL "
                          "ELSE length(CAST(%1 AS BLOB)) END")
        .arg(quotedColumn);
}

} // namespace korvalen::data
