// Table descriptions from catalog rows, without a server: columns, unique marks, and the
// record identity each database's rows give; and what the dialects read of a server's
// version and add to an edit's statements.

#include "data/Catalog.h"
#include "data/Dialect.h"

#include <memory>
#include <QtTest>
#include <sqlext.h>

using namespace korvalen::data;

namespace {

// Takes the parts in their own order, which is part of what the tests check: the lists are
// compared element by element, so a key read as (b, a) does not pass for (a, b).
QStringList reads(const Identity& id)
{
    QStringList out;
    for (const IdentityPart& p : id.parts)
        out << p.readSql;
    return out;
}

// Walks the same parts as reads(), so entry n here is the condition for the value that entry n
// there selects.
QStringList compares(const Identity& id)
{
    QStringList out;
    for (const IdentityPart& p : id.parts)
        out << p.compareSql;
    return out;
}

// One mark per described column, in the order of t.columns; a column that describe() drops or
// moves shifts the marks after it.
QList<bool> uniqueMarks(const TableInfo& t)
{
    QList<bool> out;
    for (const ColumnInfo& c : t.columns)
        out << c.unique;
    return out;
}

} // namespace

// QtTest runs every private slot as a test, except that a slot ending in _data only fills the
// table for the slot of the same name, which then runs once per row. Each test builds its catalog
// rows in place and shares no state with the others, so their order does not matter.
class TestCatalog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pgColumns()
    {
        // Each column row holds its name, the type as declared, the underlying type, a category
        // letter and the type modifier. The list after the rows names the unique columns, then
        // comes the key with its types; the final false says that no table inherits from this one.
        const TableInfo t = pg::describe({"16384", "public", "files", "r"},
                                         {{"id", "integer", "int4", "N", -1},
                                          {"name", "character varying(20)", "varchar", "S", 24},
                                          {"code", "character(3)", "bpchar", "S", 7},
                                          {"note", "text", "text", "S", -1},
                                          {"mail", "d_mail", "varchar", "S", 14}, // a domain
                                          {"data", "bytea", "bytea", "U", -1}},
                                         {"id", "code"}, {{"id", "integer"}}, false);
        QCOMPARE(t.sqlName, QStringLiteral("\"public\".\"files\""));
        QList<FieldKind> kinds;
        QList<int> lengths;
        QList<bool> textLike;
        for (const ColumnInfo& c : t.columns) {
            kinds << c.kind;
            lengths << c.maxLength;
            textLike << c.textLike;
        }
        // character(3) is Other although it is text-like and has a length, while varchar, text and
        // the domain over varchar are String. The domain is judged by its underlying type, since
        // its declared name d_mail says nothing about text.
        QVERIFY(kinds == QList<FieldKind>({FieldKind::Other, FieldKind::String, FieldKind::Other,
                                           FieldKind::String, FieldKind::String, FieldKind::Blob}));
        // PostgreSQL's modifier for character types counts four bytes more than the declared
        // length: 24 gives 20, 7 gives 3 and 14 gives 10. A modifier of -1 means no limit and
        // stays -1.
        QCOMPARE(lengths, QList<int>({-1, 20, 3, -1, 10, -1}));
        QCOMPARE(textLike, QList<bool>({false, true, true, true, true, false}));
        QCOMPARE(uniqueMarks(t), QList<bool>({true, false, true, false, false, false}));
    }

    // The rows run from the strongest identity to the weakest: the key where there is one, the
    // row's place (ctid) for a plain table without a key, and otherwise the values of the columns.
    // The version follows the kind of object alone: xmin for plain and partitioned tables, nothing
    // for views and foreign tables.
    void pgIdentity_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("inherited");
        QTest::addColumn<Identity::Kind>("identity");
        QTest::addColumn<QStringList>("reads");
        QTest::addColumn<QStringList>("compares");
        QTest::addColumn<QStringList>("orderBy");
        QTest::addColumn<QString>("rowIdSql");
        QTest::addColumn<QString>("version");
        const QStringList keyReads{"\"id\"::text", "\"at\"::text"};
        // The parameter is cast and the key column left bare, so the comparison is made in the
        // column's own type and an index on the key can serve it. The value comparisons below cast
        // the column instead and compare texts.
        const QStringList keyCompares{"\"id\" = CAST(? AS integer)",
                                      "\"at\" = CAST(? AS timestamp(3) without time zone)"};
        // Qualified on purpose: in PostgreSQL a bare "id" in ORDER BY means an output column of
        // that name first, which may be the text form, and as text 10 sorts before 9.
        const QStringList keyOrder{"\"s\".\"t\".\"id\"", "\"s\".\"t\".\"at\""};
        const QStringList valueReads{"\"id\"::text", "\"at\"::text"};
        const QStringList valueCompares{"\"id\"::text = ?", "\"at\"::text = ?"};
        QTest::newRow("table with a key") << "r" << true << false << Identity::Kind::Key << keyReads
                                          << keyCompares << keyOrder << "ctid"
                                          << "xmin::text";
        // Differs from the plain table only in the empty rowIdSql: a ctid is a place within one
        // partition, so it does not name a row of the whole table.
        QTest::newRow("partitioned table with a key") << "p" << true << false << Identity::Kind::Key
                                                      << keyReads << keyCompares << keyOrder << ""
                                                      << "xmin::text";
        QTest::newRow("table without a key")
            << "r" << false << false << Identity::Kind::RowId << QStringList{"ctid"}
            << QStringList{"ctid = CAST(? AS tid)"} << QStringList{"ctid"} << "ctid"
            << "xmin::text";
        // Parent and child tables number their places separately, so both can hold a row at (0,1).
        // tableoid tells them apart, and it leads the order so that each table's rows stay
        // together.
        QTest::newRow("inherited table without a key")
            << "r" << false << true << Identity::Kind::RowId
            << QStringList{"ctid", "tableoid::text"}
            << QStringList{"ctid = CAST(? AS tid)", "tableoid = CAST(? AS oid)"}
            << QStringList{"tableoid", "ctid"} << "ctid"
            << "xmin::text";
        // Without a key or a usable ctid only the values are left, and no order is given. The
        // version stays, because the partitions are ordinary tables whose rows carry xmin.
        QTest::newRow("partitioned table without a key")
            << "p" << false << false << Identity::Kind::Values << valueReads << valueCompares
            << QStringList{} << ""
            << "xmin::text";
        QTest::newRow("view") << "v" << false << false << Identity::Kind::Values << valueReads
                              << valueCompares << QStringList{} << ""
                              << "";
        QTest::newRow("foreign table") << "f" << false << false << Identity::Kind::Values
                                       << valueReads << valueCompares << QStringList{} << ""
                                       << "";
    }
    void pgIdentity()
    {
        QFETCH(QString, kind);
        QFETCH(bool, keyed);
        QFETCH(bool, inherited);
        const pg::CatalogObject object{"1", "s", "t", kind};
        QList<pg::KeyColumn> key;
        if (keyed)
            key = {{"id", "integer"}, {"at", "timestamp(3) without time zone"}};
        // Only a plain table without a key asks whether others inherit from it.
        QCOMPARE(pg::asksInheritance(object, key), kind == QLatin1String("r") && !keyed);
        // The bytea column stands between the other two to show that it is left out of a Values
        // identity: the expected reads are "id" and "at" alone.
        const TableInfo t =
            pg::describe(object,
                         {{"id", "integer", "int4", "N", -1},
                          {"data", "bytea", "bytea", "U", -1},
                          {"at", "timestamp(3) without time zone", "timestamp", "D", 3}},
                         {}, key, inherited);
        QCOMPARE(t.view, kind == QLatin1String("v"));
        // QTEST compares with the current row's value in the column named by its second argument.
        QTEST(t.identity.kind, "identity");
        QTEST(reads(t.identity), "reads");
        QTEST(compares(t.identity), "compares");
        QTEST(t.identity.orderBy, "orderBy");
        QTEST(t.identity.rowIdSql, "rowIdSql");
        QTEST(t.identity.version.readSql, "version");
    }

    void sqliteIdentity_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("withoutRowId");
        QTest::addColumn<QStringList>("names"); // of the columns besides the key's
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<Identity::Kind>("identity");
        QTest::addColumn<QStringList>("reads");
        QTest::addColumn<QStringList>("orderBy");
        QTest::addColumn<QString>("rowIdSql");
        // The key in its own order (b before a), whatever the columns' order.
        const QStringList keyReads{"\"b\"", "\"a\""};
        // rowid ends the order because SQLite accepts NULL in the key columns of such a table, so
        // two rows can tie on the key. A WITHOUT ROWID table refuses NULL there and has no rowid
        // to add.
        QTest::newRow("rowid table with a key")
            << "table" << false << QStringList{} << true << Identity::Kind::Key << keyReads
            << QStringList{"\"main\".\"t\".\"b\"", "\"main\".\"t\".\"a\"", "rowid"} << "rowid";
        QTest::newRow("WITHOUT ROWID table")
            << "table" << true << QStringList{} << true << Identity::Kind::Key << keyReads
            << QStringList{"\"main\".\"t\".\"b\"", "\"main\".\"t\".\"a\""} << "";
        QTest::newRow("table without a key")
            << "table" << false << QStringList{} << false << Identity::Kind::RowId
            << QStringList{"rowid"} << QStringList{"rowid"} << "rowid";
        // SQLite matches names without regard to case, so a column RowId hides rowid, and the next
        // alias, _rowid_, has to stand in for it.
        QTest::newRow("a column takes the name rowid")
            << "table" << false << QStringList{"RowId"} << false << Identity::Kind::RowId
            << QStringList{"_rowid_"} << QStringList{"_rowid_"} << "_rowid_";
        // With all three aliases hidden no name reaches the row id, and the identity falls back to
        // the values in column order, the BLOB and the hidden column left out.
        QTest::newRow("columns take every row id name")
            << "table" << false << QStringList{"rowid", "_ROWID_", "oid"} << false
            << Identity::Kind::Values
            << QStringList{"\"a\"", "\"b\"", "\"rowid\"", "\"_ROWID_\"", "\"oid\""} << QStringList{}
            << "";
        QTest::newRow("view") << "view" << false << QStringList{} << false << Identity::Kind::Values
                              << QStringList{"\"a\"", "\"b\""} << QStringList{} << "";
        QTest::newRow("virtual table")
            << "virtual" << false << QStringList{} << false << Identity::Kind::Values
            << QStringList{"\"a\"", "\"b\""} << QStringList{} << "";
    }
    void sqliteIdentity()
    {
        QFETCH(QString, type);
        QFETCH(bool, withoutRowId);
        QFETCH(QStringList, names);
        QFETCH(bool, keyed);
        // The third field is the column's position in the key, 0 for none: a has 2 and b has 1, so
        // the key reads b, a. The last field is 1 for a hidden column.
        QList<sqlite::CatalogColumn> columns{{"a", "INTEGER", keyed ? 2 : 0, 0},
                                             {"b", "TEXT", keyed ? 1 : 0, 0},
                                             {"data", "BLOB", 0, 0},
                                             {"hidden", "TEXT", 0, 1}};
        // Appended after the fixed columns, so a, b and data keep the indexes 0 to 2 that the
        // checks below use.
        for (const QString& name : names)
            columns.append({name, "INTEGER", 0, 0});
        const TableInfo t = sqlite::describe({"main", "t", type, withoutRowId}, columns, {"data"});
        QCOMPARE(t.sqlName, QStringLiteral("\"main\".\"t\""));
        QCOMPARE(t.columns.size(), 3 + names.size()); // the hidden column left out
        QCOMPARE(t.columns[2].kind, FieldKind::Blob);
        QVERIFY(t.columns[1].textLike && !t.columns[0].textLike);
        // a and b are marked through the key, data through the list of unique columns given to
        // describe(). Only the first three marks are compared, as the number of added names varies
        // by row.
        QCOMPARE(uniqueMarks(t).mid(0, 3), QList<bool>({keyed, keyed, true}));
        QTEST(t.identity.kind, "identity");
        QTEST(reads(t.identity), "reads");
        // No casts here, unlike PostgreSQL: the expression that is read is also the one compared.
        for (const IdentityPart& p : t.identity.parts)
            QCOMPARE(p.compareSql, p.readSql + " = ?");
        QTEST(t.identity.orderBy, "orderBy");
        QTEST(t.identity.rowIdSql, "rowIdSql");
    }

    // Rows as ODBC's catalog functions give them: columns out of order and of another
    // table the name pattern matched, key columns by KEY_SEQ, statistics rows of the table
    // and of indexes.
    void odbcCatalogRows()
    {
        // Backticks instead of double quotes show that describe() quotes with the function it is
        // given.
        const auto quote = [](const QString& n) { return "`" + n + "`"; };
        // The last field is the ordinal position: sorting 4, 1, 2, 3 gives id, name, code, data.
        // The rows of table txt and of schema x must be dropped first; the one of schema x even
        // shares position 2 with name.
        const QList<odbc::ColumnRow> columns{
            {"s", "t", "data", "BLOB", SQL_LONGVARBINARY, std::nullopt, 4},
            {"s", "t", "id", "INTEGER", SQL_INTEGER, 10, 1},
            {"s", "txt", "other", "INTEGER", SQL_INTEGER, 10, 1},
            {"x", "t", "elsewhere", "INTEGER", SQL_INTEGER, 10, 2},
            {"s", "t", "name", "VARCHAR", SQL_WVARCHAR, 20, 2},
            {"s", "t", "code", "CHAR", SQL_CHAR, std::nullopt, 3}};
        // The first field is ODBC's NON_UNIQUE, and only 0 marks a unique index. It is 1 for code
        // and null for data, so neither gets a mark; the SQL_TABLE_STAT row describes the table
        // itself and names no column.
        const QList<odbc::StatisticsRow> statistics{{std::nullopt, SQL_TABLE_STAT, ""},
                                                    {0, SQL_INDEX_OTHER, "name"},
                                                    {1, SQL_INDEX_OTHER, "code"},
                                                    {std::nullopt, SQL_INDEX_OTHER, "data"}};
        const TableInfo keyed = odbc::describe({"s", "t", "TABLE"}, columns,
                                               {{2, "name"}, {1, "id"}}, statistics, quote);
        QCOMPARE(keyed.sqlName, QStringLiteral("`s`.`t`"));
        QStringList names;
        for (const ColumnInfo& c : keyed.columns)
            names << c.name;
        QCOMPARE(names, QStringList({"id", "name", "code", "data"}));
        QCOMPARE(keyed.columns[1].kind, FieldKind::String);
        QCOMPARE(keyed.columns[1].maxLength, 20);
        QVERIFY(keyed.columns[2].textLike && !keyed.columns[0].textLike);
        QCOMPARE(keyed.columns[2].maxLength, -1); // no COLUMN_SIZE
        QCOMPARE(keyed.columns[3].kind, FieldKind::Blob);
        QCOMPARE(uniqueMarks(keyed), QList<bool>({true, true, false, false}));
        QCOMPARE(keyed.identity.kind, Identity::Kind::Key);
        QCOMPARE(reads(keyed.identity), QStringList({"`id`", "`name`"}));
        QCOMPARE(compares(keyed.identity), QStringList({"`id` = ?", "`name` = ?"}));
        QCOMPARE(keyed.identity.orderBy, QStringList({"`id`", "`name`"}));

        // The type is matched whatever its case, and an empty schema leaves the name unqualified.
        const TableInfo view = odbc::describe({"", "t", "view"}, columns, {}, {}, quote);
        QVERIFY(view.view);
        QCOMPARE(view.sqlName, QStringLiteral("`t`"));
        QVERIFY(view.columns.isEmpty()); // its rows name schema s
        // The same columns without a key: the values identify the row, the BLOB excluded, and
        // there is neither an order nor a row id to fall back on.
        const TableInfo plain = odbc::describe({"s", "t", "TABLE"}, columns, {}, {}, quote);
        QCOMPARE(plain.identity.kind, Identity::Kind::Values);
        QCOMPARE(reads(plain.identity), QStringList({"`id`", "`name`", "`code`"}));
        QVERIFY(plain.identity.orderBy.isEmpty() && plain.identity.rowIdSql.isEmpty());
    }

    // SQL_DBMS_VER as the drivers give it; PostgreSQL's counted as server_version_num.
    void serverVersion_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("version");
        // Major times 10000, plus the second part times 100: 16.00 gives 160000 and 09.06 gives
        // 90600. The third part is not counted, so 09.06.0024 does not become 90624.
        QTest::newRow("PostgreSQL 16") << "pg"
                                       << "16.00.0002" << 160000;
        QTest::newRow("PostgreSQL 9.6") << "pg"
                                        << "09.06.0024" << 90600;
        // SQL Server's version is the major number alone, with blanks around the text ignored.
        QTest::newRow("SQL Server 2022") << "sqlserver"
                                         << "16.00.4135" << 16;
        QTest::newRow("SQL Server, blanks") << "sqlserver"
                                            << " 12.0.2000 " << 12;
        QTest::newRow("SQLite, none given") << "sqlite"
                                            << "" << 0;
    }
    void serverVersion()
    {
        QFETCH(QString, dialect);
        QFETCH(QString, text);
        std::unique_ptr<Dialect> d;
        if (dialect == QLatin1String("pg"))
            d = std::make_unique<PgDialect>();
        else if (dialect == QLatin1String("sqlserver"))
            d = std::make_unique<SqlServerDialect>();
        else
            d = std::make_unique<SqliteDialect>();
        QTEST(d->serverVersion(text), "version");
    }

    // PostgreSQL locks and returns the row version only where the table has one, and the
    // row's place only where it has one.
    void pgEditClauses()
    {
        const PgDialect pg;
        const TableInfo table =
            pg::describe({"1", "s", "t", "r"}, {{"id", "integer", "int4", "N", -1}}, {},
                         {{"id", "integer"}}, false);
        const TableInfo partitioned =
            pg::describe({"1", "s", "t", "p"}, {{"id", "integer", "int4", "N", -1}}, {},
                         {{"id", "integer"}}, false);
        const TableInfo view =
            pg::describe({"1", "s", "v", "v"}, {{"id", "integer", "int4", "N", -1}}, {}, {}, false);
        // NOWAIT makes the statement fail at once when another transaction holds the row, instead
        // of waiting for it.
        QCOMPARE(pg.lockClause(table), QStringLiteral(" FOR UPDATE NOWAIT"));
        QCOMPARE(pg.returningClause(table), QStringLiteral(" RETURNING ctid, xmin::text"));
        // NULL holds the place of the missing ctid, so the version is the second returned column
        // for both kinds of table.
        QCOMPARE(pg.returningClause(partitioned), QStringLiteral(" RETURNING NULL, xmin::text"));
        QVERIFY(pg.lockClause(view).isEmpty() && pg.returningClause(view).isEmpty());
        // The second argument is a version as serverVersion() counts it. PostgreSQL has sha256()
        // built in from 11 on, hence 110000; for 100000 the empty text says that the server cannot
        // compute the hash this way.
        QVERIFY(pg.storedHashSql("\"c\"", 100000).isEmpty());
        QCOMPARE(pg.storedHashSql("\"c\"", 110000), QStringLiteral("sha256(\"c\")"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCatalog)
#include "tst_catalog.moc"
