// The data layer on every route: listing, filters, editing, BLOB content, schema and
// connection errors. Each case runs once per route (global data rows).

#include "common/Cancel.h"
#include "common/Error.h"
#include "common/Paths.h"
#include "data/Connection.h"
#include "data/PgBackend.h"
#include "data/TableDataset.h"
#include "DataRoutes.h"
#include "support/ErrorOf.h"

#include <csignal>
#include <map>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/resource.h>

using namespace korvalen;
using namespace korvalen::data;
using namespace korvalen::testing;

namespace {

// Fills the buffer from a generator started with the given seed, keeping the low 8 bits of each
// number. The same size and seed give the same bytes on every run, so a failing case can be
// repeated, and two contents made from different seeds can be told apart by a comparison.
QByteArray randomBytes(qint64 size, quint32 seed)
{
    // The buffer starts uninitialized, which is fine only because the loop below writes each index
    // from 0 to size - 1 before the array is returned.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(gen.generate() & 0xFF);
    return bytes;
}

} // namespace

// Fixture shared by all cases. Before each case init() has ready() set up the route of the current
// global row, if that has not been done; the case then makes its tables through the route, opens
// the connection under test with connection(), and compares what a TableDataset did with what
// stored() reads through the route. Tables stay in the route's database between cases, so a case
// must work only on names it took from m_tables.
class TestDataset : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Holds only routes whose setUp() has returned; cleanupTestCase() tears down exactly these.
    // Members are destroyed in reverse order of declaration, so the routes go before m_dir removes
    // the folders they were set up in.
    std::map<QString, std::unique_ptr<Route>> m_routes; // set up on first use
    // Reason by route name for each route that reported itself unavailable. The entry also serves
    // as a memo: later cases of that route are skipped without asking it again.
    std::map<QString, QString> m_skipped;
    // The connection of the running case. Each call of connection() replaces it and cleanup()
    // drops it, so a reference or a dataset made from an earlier call must not be used after the
    // next one.
    std::unique_ptr<Connection> m_connection;
    // Counts up over all cases and routes and is not reset, which keeps the table, role and object
    // names built from it distinct in databases that outlive a single case.
    int m_tables = 0;

    // Relies on init() having run ready() for this row: at() throws std::out_of_range for a route
    // that was not set up, instead of adding a null entry as operator[] would.
    Route& route()
    {
        QFETCH_GLOBAL(QString, routeName);
        return *m_routes.at(routeName);
    }
    // Returns false when the route cannot be used here, with the reason left in m_skipped for
    // skipReason(). Otherwise it makes sure the route is set up, which happens in the first case
    // that needs it and is reused by the later ones.
    bool ready()
    {
        QFETCH_GLOBAL(QString, routeName);
        if (m_skipped.count(routeName))
            return false;
        if (!m_routes.count(routeName)) {
            for (auto& r : routes()) {
                // Only the route of the current row is asked whether it is available and set up;
                // the others wait for their own rows, so running one row does not start every
                // database.
                if (r->name() != routeName)
                    continue;
                if (const QString why = r->unavailable(); !why.isEmpty()) {
                    m_skipped[routeName] = why;
                    return false;
                }
                // Each route gets a folder named after it under the temporary directory.
                // connection() builds the same path again to place Settings.udl, so the two must
                // stay alike.
                const QString folder = m_dir.filePath(routeName);
                QDir().mkpath(folder);
                r->setUp(folder);
                // The route is registered only after setUp() returned. If setUp() throws, no
                // half-made route is kept in the map, and cleanupTestCase() does not try to tear
                // it down.
                m_routes[routeName] = std::move(r);
                break;
            }
        }
        return true;
    }
    // Meant for the moment after ready() returned false, when the entry exists. For a route that
    // is not skipped, operator[] would add an empty reason, and ready() would then take the route
    // for skipped, since it tests only whether the key is there.
    QString skipReason()
    {
        QFETCH_GLOBAL(QString, routeName);
        return m_skipped[routeName];
    }
    // The program's connection to the route's database, through its Settings.udl.
    Connection& connection()
    {
        // The executable's folder is pointed at the route's folder, so that anything looked up
        // beside the program is found there. The setting is global to the process; cleanup() takes
        // it back.
        const QString folder = m_dir.filePath(route().name());
        SetExeFolderForTesting(folder);
        const QString udl = route().writeUdl(folder);
        // The assignment destroys the connection of an earlier call. A case that calls this more
        // than once, as valueTextAndEquality() does in its loop, must have let go of its earlier
        // datasets first.
        m_connection = std::make_unique<Connection>();
        m_connection->setConnectionString(QStringLiteral("FILE NAME=") + udl);
        return *m_connection;
    }
    // A table of the standard shape with a name of its own:
    // id (key unless keyless), "filter", "fname", "content" (BLOB).
    QString makeTable(bool key = true, const QString& base = QStringLiteral("files"))
    {
        Route& r = route();
        // Gives names such as files_12. The base has to be lower case: the table is created with a
        // quoted name, while many cases write it without quotes, and PostgreSQL folds an unquoted
        // name to lower case.
        const QString name = QStringLiteral("%1_%2").arg(base).arg(++m_tables);
        r.run(QStringLiteral("CREATE TABLE \"%1\" (id %2%3, \"filter\" %4, fname %4, content %5)")
                  .arg(name, r.type(QStringLiteral("int")),
                       key ? QStringLiteral(" PRIMARY KEY") : QString(),
                       r.type(QStringLiteral("text")), r.type(QStringLiteral("blob"))));
        return name;
    }
    // Values are bound, not pasted, so texts with quotes or SQL in them need no escaping here. An
    // omitted name or content is bound as a null variant and stored as NULL; the content's null
    // carries the QByteArray type, so the driver knows it is binary.
    void insert(const QString& table, int id, const QVariant& filter, const QVariant& name = {},
                const QVariant& content = QVariant(QMetaType::fromType<QByteArray>()))
    {
        route().run(QStringLiteral(
                        "INSERT INTO \"%1\" (id, \"filter\", fname, content) VALUES (?, ?, ?, ?)")
                        .arg(table),
                    {id, filter, name, content});
    }
    // Reads the file name and the content through the route, not through the dataset, so that an
    // error in the data layer cannot hide itself. Without such a record both variants are invalid:
    // they read as null and empty, which fails a comparison with any expected text.
    QPair<QVariant, QVariant> stored(const QString& table, int id)
    {
        QSqlQuery q = route().run(
            QStringLiteral("SELECT fname, content FROM \"%1\" WHERE id = ?").arg(table), {id});
        if (!q.next())
            return {};
        return {q.value(0), q.value(1)};
    }
    // Replaces a file of the same name, since WriteOnly truncates it. Several cases use this to
    // leave old bytes at a destination. Empty bytes give an empty file: write() then returns 0,
    // which equals the size.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        // A short write counts as a failure too. Otherwise a case would compare the database with
        // a file that does not hold what it was given.
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write test file");
        return path;
    }
    // A file that cannot be opened yields a marker text instead of an empty array, so a missing
    // download cannot pass for a correctly saved empty one.
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Walks from the first record and leaves the dataset at its end. A caller that wants to read
    // or edit a record afterwards has to move first, by first() or by setting a filter.
    static QStringList list(TableDataset& ds, const QString& column)
    {
        QStringList values;
        for (ds.first(); !ds.eof(); ds.next())
            values << ds.fieldText(column);
        return values;
    }
    // The upload as the transfer does it: the first record whose filter equals value.
    static void upload(Connection& c, const QString& table, const QString& value,
                       const QString& name, const QString& path)
    {
        // The dataset lives only for this call. If a step throws, its destructor abandons the
        // edit, which is how the failing uploads in later cases leave the record as it was.
        TableDataset ds(c);
        ds.setTableName(table);
        ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
        ds.open();
        // The filter is set on an open dataset and then switched on. No first() follows: the
        // dataset is expected to stand at the first matching record by then, and edit() takes that
        // one.
        ds.setFilter(Filter::equals(QStringLiteral("filter"), value));
        ds.setFiltered(true);
        ds.edit();
        ds.setFieldText(QStringLiteral("fname"), name);
        ds.loadBlobFromFile(QStringLiteral("content"), path);
        ds.post();
    }

private Q_SLOTS:
    // Adds every route, also those that cannot run here, so that an absent database shows up as
    // skipped cases instead of silently missing ones. The column name must match the one given to
    // QFETCH_GLOBAL in the helpers.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("routeName");
        for (const auto& r : routes())
            QTest::newRow(qPrintable(r->name())) << r->name();
    }
    // QtTest calls this before each data row of each case. A QSKIP here skips the case itself, so
    // the bodies below can take a working route for granted.
    void init()
    {
        if (!ready())
            QSKIP(qPrintable(skipReason()));
    }
    // Runs after each case, failed ones included. The connection is closed before the folder
    // setting is cleared, and the next case starts with no session, transaction or lock left over
    // from this one.
    void cleanup()
    {
        m_connection.reset();
        SetExeFolderForTesting({});
    }
    // cleanup() has already closed the connection under test after the last case, so no session of
    // it remains while the routes are torn down.
    void cleanupTestCase()
    {
        for (auto& [name, r] : m_routes)
            r->tearDown();
    }

    // One stable order, duplicates and nulls included; the key orders when there is
    // one, else the row identity (insertion order here).
    void listingOrder_data()
    {
        QTest::addColumn<bool>("key");
        QTest::newRow("primary key") << true;
        QTest::newRow("no key") << false;
    }
    void listingOrder()
    {
        QFETCH(bool, key);
        // The ids are inserted as 30, 10, 20, 40, 5, so that key order and insertion order differ
        // and a listing in the wrong one cannot pass.
        const QString t = makeTable(key);
        insert(t, 30, QStringLiteral("в"));
        insert(t, 10, QStringLiteral("a"));
        insert(t, 20, QVariant(QMetaType::fromType<QString>()));
        insert(t, 40, QStringLiteral("a"));
        insert(t, 5, QString());
        Connection& c = connection();
        TableDataset ds(c);
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter")});
        ds.open();
        // By key the ids come as 5, 10, 20, 30, 40, which gives "", "a", "", "в", "a". Without a
        // key they come as inserted: "в", "a", "", "a", "". The NULL of id 20 reads as empty text.
        const QStringList expected =
            key ? QStringList{"", "a", "", "в", "a"} : QStringList{"в", "a", "", "a", ""};
        QCOMPARE(list(ds, QStringLiteral("filter")), expected);
        // Null and empty text differ in the value, not in the text.
        ds.first();
        // Two steps lead to the third record, which is id 20 in both orders (5, 10, 20 and 30, 10,
        // 20): the one stored with NULL.
        ds.next();
        ds.next();
        QVERIFY(ds.fieldValue(QStringLiteral("filter")).isNull());
        // Listing the same table again gives the same order.
        ds.close();
        ds.open();
        QCOMPARE(list(ds, QStringLiteral("filter")), expected);
        // The BLOB column is not among the columns set, so asking for its text throws instead of
        // returning an empty string that could be taken for a value.
        QVERIFY_THROWS_EXCEPTION(Error, ds.fieldText(QStringLiteral("content")));
    }

    // A walk read in batches lists the records of one select, in its order, whatever the
    // batch size: keys inserted out of order, no key (the row identity), and on SQLite NULL
    // keys (sorted first), keys of mixed types, a composite key, a table without rowid and a
    // view without key (one select there). A filter narrows every batch.
    void walkInBatches()
    {
        Route& r = route();
        const QString keyed = makeTable(true);
        const QString keyless = makeTable(false);
        // A table or view to walk, with the number of records expected without a filter and with
        // the filter on file names. Both counts are given by hand, so that a walk that loses the
        // same records in every batch size is still noticed.
        struct Case
        {
            QString table;
            int records;
            int named; // records with a file name
        };
        QList<Case> cases{{keyed, 7, 4}, {keyless, 7, 4}};
        for (const QString& t : {keyed, keyless}) {
            // Of the seven ids 10, 20, 30 and 40 get a file name, hence the 4 above. Only 20 and
            // 40 get content, the two bytes 78 9c and the id's digits: 4 bytes in all. The other
            // contents are NULL.
            for (const int id : {30, 10, 20, 40, 5, 25, 15})
                insert(t, id, QStringLiteral("v%1").arg(id),
                       id % 10 == 0 ? QVariant(QStringLiteral("f")) : QVariant(),
                       id % 20 == 0 ? QVariant(QByteArray("\x78\x9c") + QByteArray::number(id))
                                    : QVariant(QMetaType::fromType<QByteArray>()));
        }
        if (r.engine() == QLatin1String("sqlite")) {
            const QString loose = QStringLiteral("loose_%1").arg(++m_tables);
            // Columns without a type keep each value as it was given, so integers, reals, texts
            // and blobs meet in one key column. SQLite also admits NULL in the primary key of such
            // a table, so the key does not have to be unique or complete.
            r.run(QStringLiteral("CREATE TABLE %1 (a, b, \"filter\" TEXT, fname TEXT, content "
                                 "BLOB, PRIMARY KEY (a, b))")
                      .arg(loose));
            // The rows (NULL, NULL) occur twice, so a batch may end between two records with the
            // same key. 1 and '1', '' and X'' differ only in type, and 1.0000000000000002 is the
            // next double after 1: a boundary written with fewer digits would take the two for
            // one. Text with a quote in it tests the quoting of a boundary. Six of the 17 rows
            // have a file name.
            r.run(QStringLiteral(
                      "INSERT INTO %1 (a, b, fname) VALUES (1, 'x', 'f'), (1, NULL, NULL), "
                      "(NULL, NULL, 'f'), ('1', 'x', NULL), (2.5, 'y', 'f'), (1, 'w', 'f'), "
                      "(NULL, 'q', NULL), (NULL, NULL, 'f'), ('B', 1, NULL), ('a', 1, 'f'), "
                      "(X'01', 'z', NULL), ('', 'x', NULL), (X'', 'x', NULL), ('it''s', 'x', "
                      "NULL), (-3, 'x', NULL), (1.0000000000000002, 'x', NULL), (1, 'it''s', "
                      "NULL)")
                      .arg(loose));
            // Without a rowid the key alone can say where a batch ended, and column a compares
            // without regard to case.
            const QString noRowId = QStringLiteral("norowid_%1").arg(++m_tables);
            r.run(QStringLiteral("CREATE TABLE %1 (a TEXT COLLATE NOCASE, b INTEGER, \"filter\" "
                                 "TEXT, fname TEXT, content BLOB, PRIMARY KEY (a, b)) WITHOUT "
                                 "ROWID")
                      .arg(noRowId));
            // 'x' and 'X' are equal in column a, so b decides: the order is a 3, B 0, X 1, x 2, y
            // -1. A boundary compared with case in mind would skip or repeat records here. Three
            // of the five have a file name.
            r.run(QStringLiteral("INSERT INTO %1 (a, b, fname) VALUES ('x', 2, 'f'), ('X', 1, "
                                 "NULL), ('a', 3, 'f'), ('y', -1, NULL), ('B', 0, 'f')")
                      .arg(noRowId));
            // The filter column names each record by its key's values: through the ODBC driver
            // a column of no type reads as each select's first row makes it (2.5 as 2 after an
            // integer), the record's key text with it.
            for (const QString& t : {loose, noRowId})
                r.run(QStringLiteral("UPDATE %1 SET \"filter\" = quote(a) || ',' || quote(b)")
                          .arg(t));
            // The view leaves out the id, so nothing in it identifies a record, while its records
            // and names are those of the table beneath: 7 and 4.
            const QString view = keyed + QStringLiteral("_v");
            r.run(QStringLiteral("CREATE VIEW %1 AS SELECT \"filter\", fname, content FROM %2")
                      .arg(view, keyed));
            cases << Case{loose, 17, 6} << Case{noRowId, 5, 3} << Case{view, 7, 4};
        }
        Connection& c = connection();
        TableDataset ds(c);
        ds.setColumns({QStringLiteral("filter")});
        // Filtering stays on for the whole case. The unfiltered walks use Filter::none(), which
        // lets every record through.
        ds.setFiltered(true);
        // Each record with the probe of its content, which travels in the same rows.
        ds.setProbed(QStringLiteral("content"));
        // Turns each record into one text of filter value, content size and leading bytes in hex,
        // so that whole walks can be compared as lists. Id 20 gives "v20 4 789c" and id 30, whose
        // content is NULL, gives "v30 0 " with nothing after the blank. A record without a probe
        // would show "-" and so differ from one with an empty content.
        const auto walk = [&ds](int batch) {
            // The batch size is set before first(), which starts the walk over with it; the
            // dataset stays open from one size to the next.
            ds.setWalkBatch(batch);
            QStringList records;
            for (ds.first(); !ds.eof(); ds.next()) {
                const auto probe = ds.probe();
                records << QStringLiteral("%1 %2 %3")
                               .arg(ds.fieldText(QStringLiteral("filter")),
                                    probe ? QString::number(probe->size) : QStringLiteral("-"),
                                    probe ? QString::fromLatin1(probe->head.toHex()) : QString());
            }
            return records;
        };
        for (const Case& k : cases) {
            ds.setTableName(k.table);
            for (const bool named : {false, true}) {
                ds.setFilter(named ? Filter::isNotNull(QStringLiteral("fname")) : Filter::none());
                ds.open();
                // Batch size 0 reads everything with one select. This is the reference that the
                // batched walks must repeat exactly.
                const QStringList whole = walk(0);
                QVERIFY2(whole.size() == (named ? k.named : k.records),
                         qPrintable(k.table + whole.join(QLatin1Char(' '))));
                // A fixed expectation for one table, so that the reference walk is itself checked
                // and not merely compared with others. By key the ids end in 25, 30, 40; with a
                // file name required, 25 drops out and they end in 20, 30, 40.
                if (k.table == keyed) {
                    const QStringList last = named
                                                 ? QStringList{"v20 4 789c", "v30 0 ", "v40 4 789c"}
                                                 : QStringList{"v25 0 ", "v30 0 ", "v40 4 789c"};
                    QCOMPARE(whole.mid(whole.size() - 3), last);
                }
                // Size 1 puts a boundary after each record. Sizes 2 and 3 divide seven records
                // into full batches and a last one of a single record. With 1000 the first batch
                // already holds everything.
                for (const int batch : {1, 2, 3, 1000})
                    QCOMPARE(walk(batch), whole);
                // The one dataset serves all tables and both filters. It is closed before the next
                // filter or table is set, and the batch size goes back to 0, so that the next
                // open() does not start with the 1000 of the last walk.
                ds.close();
                ds.setWalkBatch(0);
            }
        }
    }

    // Between two batches no statement of the select is under way: a writer on another
    // connection commits at once (no busy wait allowed), and the records of the batches read
    // after it are as it left them. Where a select does not block writers there are no
    // batches: the select streams.
    void writerBetweenBatches()
    {
        Route& r = route();
        if (r.engine() != QLatin1String("sqlite"))
            QSKIP("only a select that blocks writers is read in batches");
        const QString t = makeTable();
        for (int id = 1; id <= 5; ++id)
            insert(t, id, QStringLiteral("v%1").arg(id));
        Connection& c = connection();
        TableDataset ds(c);
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter")});
        // With two records to a batch, opening reads v1 and v2. The writes below come when both
        // have been shown and before the next batch is asked for.
        ds.setWalkBatch(2);
        ds.open();
        QStringList values{ds.fieldText(QStringLiteral("filter"))};
        ds.next();
        values << ds.fieldText(QStringLiteral("filter"));
        // The route's own connection does the writing. Without a waiting time, a read still under
        // way on the other connection would make the writes fail at once instead of merely slowly.
        r.run(QStringLiteral("PRAGMA busy_timeout = 0"));
        // The route's connection is shared by the later cases, so its waiting time is put back by
        // a guard, which also runs when a check below returns early.
        const auto restore =
            qScopeGuard([&] { r.run(QStringLiteral("PRAGMA busy_timeout = 10000")); });
        // The three writes touch only records beyond the batch already read: one added at the end,
        // one changed and one deleted.
        insert(t, 6, QStringLiteral("v6 added"));
        r.run(QStringLiteral("UPDATE %1 SET \"filter\" = 'v4 changed' WHERE id = 4").arg(t));
        r.run(QStringLiteral("DELETE FROM %1 WHERE id = 3").arg(t));
        for (ds.next(); !ds.eof(); ds.next())
            values << ds.fieldText(QStringLiteral("filter"));
        // v1 and v2 come from the first batch. The next one starts after key 2, where 3 is gone
        // and 4 reads as changed; the added 6 comes last.
        QCOMPARE(values, (QStringList{"v1", "v2", "v4 changed", "v5", "v6 added"}));
    }

    void contentFilter()
    {
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("with"), QStringLiteral("a.txt"));
        insert(t, 2, QStringLiteral("without"));
        // The name here is an empty text, not NULL: a non-null QString is bound. The filter on
        // "not null" must therefore keep this record.
        insert(t, 3, QStringLiteral("empty name"), QString(""));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter")});
        ds.open();
        // The filter tests fname, which is not among the columns read; a filter may use any column
        // of the table. Setting it has no effect until filtering is switched on.
        ds.setFilter(Filter::isNotNull(QStringLiteral("fname")));
        QCOMPARE(list(ds, QStringLiteral("filter")).size(), 3); // filtering still off
        ds.setFiltered(true);
        QCOMPARE(list(ds, QStringLiteral("filter")), QStringList({"with", "empty name"}));
        ds.setFilter(Filter::isNull(QStringLiteral("fname")));
        QCOMPARE(list(ds, QStringLiteral("filter")), QStringList({"without"}));
        ds.setFilter(Filter::none());
        QCOMPARE(list(ds, QStringLiteral("filter")).size(), 3);
        // On an open dataset an unknown column is refused when the filter is set, before any
        // record is asked for.
        QVERIFY_THROWS_EXCEPTION(Error,
                                 ds.setFilter(Filter::isNull(QStringLiteral("no such column"))));
    }

    void equalityFilter_data()
    {
        QTest::addColumn<QString>("value");
        // The ids expected, in key order. An empty list means that the value must find nothing,
        // which is a normal result and not an error.
        QTest::addColumn<QList<int>>("ids");
        QTest::newRow("quote in value") << "a'b" << QList<int>{2, 5};
        QTest::newRow("cyrillic") << "Отчёт №1" << QList<int>{3};
        // The table also holds "abc" under id 1. A comparison that ignores case, as a server's
        // collation may, would return 1 and 4.
        QTest::newRow("case counts") << "ABC" << QList<int>{4};
        // The value ends in a blank, which the stored texts do not. SQL comparison may pad the
        // shorter text with blanks and so find records 2 and 5.
        QTest::newRow("blank counts") << "a'b " << QList<int>{};
        QTest::newRow("SQL in value") << "x' OR '1'='1" << QList<int>{};
        QTest::newRow("no match") << "zzz" << QList<int>{};
    }
    void equalityFilter()
    {
        QFETCH(QString, value);
        QFETCH(QList<int>, ids);
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("abc"));
        insert(t, 2, QStringLiteral("a'b"));
        insert(t, 3, QStringLiteral("Отчёт №1"));
        insert(t, 4, QStringLiteral("ABC"));
        insert(t, 5, QStringLiteral("a'b"));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("id"), QStringLiteral("filter")});
        // Here the filter is in place before open(), the opposite order to upload(), so opening
        // itself has to apply it.
        ds.setFilter(Filter::equals(QStringLiteral("filter"), value));
        ds.setFiltered(true);
        ds.open();
        QList<int> found;
        // No first() is needed: open() leaves the dataset at the first matching record, or at the
        // end when there is none.
        for (; !ds.eof(); ds.next())
            found << ds.fieldValue(QStringLiteral("id")).toInt();
        QCOMPARE(found, ids);
    }

    // What the list shows for values of other types, and that the equality filter
    // finds a record by exactly that text.
    void valueTextAndEquality()
    {
        Route& r = route();
        // A column type, the SQL literal stored in it, and the text expected both in the list and
        // as the value of the filter.
        struct Case
        {
            QString type, literal, text;
        };
        // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through one would
        // show ...992. A decimal of scale 2 keeps its zero (12.5 reads as 12.50), a real drops it
        // (100.0 reads as 100), and char(4) keeps the blanks that pad 'ab' to four characters.
        QList<Case> cases;
        if (r.engine() == QLatin1String("sqlite"))
            cases = {{"INTEGER", "42", "42"},
                     {"INTEGER", "9007199254740993", "9007199254740993"},
                     {"REAL", "0.1", "0.1"},
                     {"REAL", "100.0", "100"},
                     {"NUMERIC", "'2024-01-31'", "2024-01-31"}};
        else if (r.engine() == QLatin1String("sqlserver"))
            cases = {{"int", "42", "42"},
                     {"bigint", "9007199254740993", "9007199254740993"},
                     {"float", "0.1", "0.1"},
                     {"decimal(10,2)", "12.5", "12.50"},
                     {"bit", "1", "True"},
                     {"date", "'2024-01-31'", "2024-01-31"},
                     {"datetime2(0)", "'2024-01-31 13:45:07'", "2024-01-31 13:45:07"},
                     {"char(4)", "'ab'", "ab  "}};
        else
            cases = {{"integer", "42", "42"},
                     {"bigint", "9007199254740993", "9007199254740993"},
                     {"double precision", "0.1", "0.1"},
                     {"numeric(10,2)", "12.5", "12.50"},
                     {"boolean", "true", "True"},
                     {"date", "'2024-01-31'", "2024-01-31"},
                     {"timestamp", "'2024-01-31 13:45:07'", "2024-01-31 13:45:07"},
                     {"char(4)", "'ab'", "ab  "}};
        // Each pass opens a new connection, which closes the one before it. The dataset is
        // declared inside the loop, so it is already gone when its connection is replaced.
        for (const Case& c : cases) {
            const QString t = QStringLiteral("typed_%1").arg(++m_tables);
            r.run(QStringLiteral("CREATE TABLE %1 (id integer PRIMARY KEY, v %2)").arg(t, c.type));
            // The second record holds NULL, which the equality filter below must leave out.
            r.run(QStringLiteral("INSERT INTO %1 VALUES (1, %2), (2, NULL)").arg(t, c.literal));
            TableDataset ds(connection());
            ds.setTableName(t);
            ds.setColumns({QStringLiteral("v")});
            ds.open();
            // The text is checked first, then given back as the filter's value: what a user sees
            // in the list must be enough to find the record again.
            QCOMPARE(ds.fieldText(QStringLiteral("v")), c.text);
            ds.setFilter(Filter::equals(QStringLiteral("v"), c.text));
            ds.setFiltered(true);
            QCOMPARE(list(ds, QStringLiteral("v")), QStringList{c.text});
        }
    }

    // Two records hold the same filter value: only the first in list order changes.
    void uploadChangesFirstOfEqualValues_data()
    {
        QTest::addColumn<bool>("key");
        QTest::newRow("primary key") << true;
        QTest::newRow("no key") << false;
    }
    void uploadChangesFirstOfEqualValues()
    {
        QFETCH(bool, key);
        const QString t = makeTable(key);
        // 7 is inserted before 3, so the first of the two equal records is 3 by key and 7 by
        // insertion. Each record's old name carries its id, which shows at the end which of the
        // two was left alone.
        insert(t, 7, QStringLiteral("dup"), QStringLiteral("old7"), QByteArray("seven"));
        insert(t, 3, QStringLiteral("dup"), QStringLiteral("old3"), QByteArray("three"));
        Connection& c = connection();
        TableDataset listing(c);
        listing.setTableName(t);
        listing.setColumns({QStringLiteral("id"), QStringLiteral("filter")});
        listing.open();
        // A listing without a filter tells which record comes first. The upload must then choose
        // the same one, although its select has a filter.
        const int first = listing.fieldValue(QStringLiteral("id")).toInt();
        const int second = first == 3 ? 7 : 3;
        QCOMPARE(first, key ? 3 : 7);
        listing.close();

        const QByteArray content = randomBytes(5000, 1);
        // The upload opens a dataset of its own on the same connection, after the listing was
        // closed.
        upload(c, t, QStringLiteral("dup"), QStringLiteral("новый файл.bin"),
               writeFile(QStringLiteral("upload.bin"), content));
        QCOMPARE(stored(t, first).first.toString(), QStringLiteral("новый файл.bin"));
        QCOMPARE(stored(t, first).second.toByteArray(), content);
        QCOMPARE(stored(t, second).first.toString(), QStringLiteral("old%1").arg(second));
        // PostgreSQL gives an updated row a new ctid: without a key the changed record
        // now comes last (a documented limit of keyless tables).
        if (!key && route().engine() == QLatin1String("postgresql"))
            return;
        // The download of the same value reads the same record.
        TableDataset ds(c);
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
        ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("dup")));
        ds.setFiltered(true);
        ds.open();
        QCOMPARE(ds.fieldText(QStringLiteral("fname")), QStringLiteral("новый файл.bin"));
        const QString out = m_dir.filePath(QStringLiteral("download.bin"));
        ds.saveBlobToFile(QStringLiteral("content"), out);
        QCOMPARE(readFile(out), content);
        // A second edit of the same record, through the same dataset, finds it again.
        ds.edit();
        // No content is loaded this time, so the record is posted with its text alone. The dataset
        // must find the record by what it read after the upload, not by the old name.
        ds.setFieldText(QStringLiteral("fname"), QStringLiteral("second.bin"));
        ds.post();
        QCOMPARE(stored(t, first).first.toString(), QStringLiteral("second.bin"));
        QCOMPARE(stored(t, second).first.toString(), QStringLiteral("old%1").arg(second));
    }

    void editWithoutRecordNeverInserts()
    {
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("a"));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter")});
        ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("missing")));
        ds.setFiltered(true);
        ds.open();
        // The filter matches nothing, so the dataset is open and at its end at once. Reading a
        // field there gives an empty text, whereas edit() below throws.
        QVERIFY(ds.eof());
        QCOMPARE(ds.fieldText(QStringLiteral("filter")), QString());
        const QString message = errorOf([&] { ds.edit(); });
        // The message has to contain the table's name, so that the user can tell which table had
        // no matching record.
        QVERIFY2(message.contains(t), qPrintable(message));
        QVERIFY(!ds.editing());
        // The count is taken through the route: the one record inserted above must still be the
        // only one.
        QSqlQuery q = route().run(QStringLiteral("SELECT count(*) FROM \"%1\"").arg(t));
        q.next();
        QCOMPARE(q.value(0).toInt(), 1);
    }

    // A failure at any step after the edit began leaves the old name with the old content.
    void failureKeepsOldNameAndContent_data()
    {
        // The row's word selects the step that goes wrong. "missing" and "directory" fail while
        // the file is loaded, "post" at the latest in post(), "before commit" inside post(). The
        // last three give up an edit whose content has already been loaded.
        QTest::addColumn<QString>("failure");
        QTest::newRow("missing file") << "missing";
        QTest::newRow("unreadable file") << "directory";
        QTest::newRow("post refused by the database") << "post";
        QTest::newRow("refused just before the commit") << "before commit";
        QTest::newRow("cancel") << "cancel";
        QTest::newRow("close") << "close";
        QTest::newRow("destructor") << "destroy";
    }
    void failureKeepsOldNameAndContent()
    {
        QFETCH(QString, failure);
        Route& r = route();
        const QString t = QStringLiteral("checked_%1").arg(++m_tables);
        // The CHECK constraint lets the database itself refuse the name 'refused', which gives an
        // error in the middle of an otherwise valid edit.
        r.run(
            QStringLiteral("CREATE TABLE %1 (id integer PRIMARY KEY, \"filter\" %2, fname %2 CHECK "
                           "(fname <> 'refused'), content %3)")
                .arg(t, r.type(QStringLiteral("text")), r.type(QStringLiteral("blob"))));
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old.txt"), QByteArray("old content"));
        // 3 MiB are three chunks of the transfer, so some of the new content has already gone to
        // the database when the later failures strike.
        const QString newFile =
            writeFile(QStringLiteral("new.bin"), randomBytes(3 * 1024 * 1024, 2));
        {
            // Held by pointer so that the "destroy" row can end the dataset in the middle of its
            // edit while the connection lives on.
            auto ds = std::make_unique<TableDataset>(connection());
            ds->setTableName(t);
            ds->setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
            ds->setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("v")));
            ds->setFiltered(true);
            ds->open();
            ds->edit();
            // The name is set before anything fails. Every row therefore also checks that this
            // text does not reach the database without its content.
            ds->setFieldText(QStringLiteral("fname"), failure == QLatin1String("post")
                                                          ? QStringLiteral("refused")
                                                          : QStringLiteral("new.bin"));
            if (failure == QLatin1String("missing")) {
                const QString message = errorOf([&] {
                    ds->loadBlobFromFile(QStringLiteral("content"), m_dir.filePath("nope.bin"));
                });
                QVERIFY2(message.contains(QStringLiteral("nope.bin")), qPrintable(message));
            } else if (failure == QLatin1String("directory")) {
                // The temporary directory itself is passed as the file: the path exists, so the
                // error must say what it is and not that it is missing.
                const QString message =
                    errorOf([&] { ds->loadBlobFromFile(QStringLiteral("content"), m_dir.path()); });
                QVERIFY2(message.endsWith(QStringLiteral("это не обычный файл")),
                         qPrintable(message));
            } else if (failure == QLatin1String("post")) {
                // SQLite writes the texts with the content, so the refusal may come first there.
                const QString message = errorOf([&] {
                    ds->loadBlobFromFile(QStringLiteral("content"), newFile);
                    ds->post();
                });
                QVERIFY2(message.contains(QStringLiteral("refused")), qPrintable(message));
            } else if (failure == QLatin1String("before commit")) {
                // The hook throws from inside post(), when the new values have been written but
                // not committed. The comparison is exact: the hook's own message must reach the
                // caller without additions.
                ds->setBeforeCommit([] { throw Error(QStringLiteral("refused")); });
                ds->loadBlobFromFile(QStringLiteral("content"), newFile);
                QCOMPARE(errorOf([&] { ds->post(); }), QStringLiteral("refused"));
            } else {
                ds->loadBlobFromFile(QStringLiteral("content"), newFile);
                if (failure == QLatin1String("cancel"))
                    ds->cancel();
                else if (failure == QLatin1String("close"))
                    ds->close();
                else
                    ds.reset();
            }
            // After "destroy" there is no dataset left to ask, and after "close" there are no
            // fields to read. In the other rows the dataset must have left the edit and show the
            // old name again, not the text that was typed.
            if (ds) {
                QVERIFY(!ds->editing());
                if (ds->active())
                    QCOMPARE(ds->fieldText(QStringLiteral("fname")), QStringLiteral("old.txt"));
            }
        }
        // The dataset has been destroyed at the end of the block above, so this reads the database
        // with no edit pending.
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("old.txt"));
        QCOMPARE(stored(t, 1).second.toByteArray(), QByteArray("old content"));
        // The connection is usable afterwards.
        upload(*m_connection, t, QStringLiteral("v"), QStringLiteral("after.bin"), newFile);
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("after.bin"));
    }

    // Another user changed or deleted the record after it was read.
    void changedSinceRead_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("key");
        // %1 in the statement stands for the table's name, which the case fills in because each
        // row works on a fresh table.
        QTest::newRow("filter changed, key")
            << "UPDATE \"%1\" SET \"filter\" = 'other' WHERE id = 1" << true;
        QTest::newRow("deleted, key") << "DELETE FROM \"%1\" WHERE id = 1" << true;
        QTest::newRow("filter changed, no key")
            << "UPDATE \"%1\" SET \"filter\" = 'other' WHERE id = 1" << false;
        QTest::newRow("deleted, no key") << "DELETE FROM \"%1\" WHERE id = 1" << false;
    }
    void changedSinceRead()
    {
        QFETCH(QString, change);
        QFETCH(bool, key);
        const QString t = makeTable(key);
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old.txt"), QByteArray("old"));
        // A second record that nobody touches. If the dataset lost its target and fell back on
        // another record, the new name would land here.
        insert(t, 2, QStringLiteral("w"), QStringLiteral("keep.txt"), QByteArray("keep"));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
        ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("v")));
        ds.setFiltered(true);
        ds.open();
        // The change is made between reading the record and editing it, through the route's
        // connection, so the dataset knows nothing of it.
        route().run(change.arg(t));
        // The three steps are checked together, because the change may be noticed by edit() or
        // only by post(). The case asks only that it is noticed before anything is stored.
        const QString message = errorOf([&] {
            ds.edit();
            ds.setFieldText(QStringLiteral("fname"), QStringLiteral("new.txt"));
            ds.post();
        });
        QVERIFY2(message.contains(QStringLiteral("изменена или удалена")), qPrintable(message));
        QVERIFY(!ds.editing());
        QCOMPARE(stored(t, 2).first.toString(), QStringLiteral("keep.txt"));
        // Looks for the new name in the whole table, so a write to any record, or an insert in
        // place of the deleted one, would be found.
        QSqlQuery q = route().run(
            QStringLiteral("SELECT count(*) FROM \"%1\" WHERE fname = 'new.txt'").arg(t));
        q.next();
        QCOMPARE(q.value(0).toInt(), 0);
    }

    // Where the dataset reuses the table's description while the connection lasts, a table
    // changed by another session shows itself as an error, and the description is read anew.
    void tableChangedBetweenOpens()
    {
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old.txt"), QByteArray("old"));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
        // Opening and closing once lets the dataset read the table's description, so that the
        // rename below finds an older one in use.
        ds.open();
        ds.close();
        route().run(QStringLiteral("ALTER TABLE \"%1\" RENAME COLUMN fname TO renamed").arg(t));
        (void)errorOf([&] { ds.open(); }); // the description read before, or the new one
        // Whatever the first attempt reported, the second must work from a fresh description and
        // therefore name the field that is missing.
        const QString message = errorOf([&] { ds.open(); });
        QVERIFY2(message.contains(QStringLiteral("нет поля «fname»")), qPrintable(message));
        route().run(QStringLiteral("ALTER TABLE \"%1\" RENAME COLUMN renamed TO fname").arg(t));
        // The column has its old name again and this open() must succeed at the first try: a
        // failed open may not leave the dataset or the stale description stuck.
        ds.open();
        QCOMPARE(ds.fieldText(QStringLiteral("fname")), QStringLiteral("old.txt"));
    }

    // A row version (PostgreSQL xmin) shows any change of the row, also of columns not read.
    void changedColumnNotReadSeenByRowVersion()
    {
        if (!route().hasRowVersion())
            QSKIP("no row version on this route: a change is seen in the columns read");
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old.txt"), QByteArray("old"));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter")});
        ds.open();
        // Only the content changes, which the dataset has not read. A comparison of the values it
        // knows would find nothing different, so edit() can fail only by the row version.
        route().run(QStringLiteral("UPDATE \"%1\" SET content = 'x'").arg(t));
        QVERIFY_THROWS_EXCEPTION(Error, ds.edit());
        // The other session's content is still there: the refused edit has overwritten nothing.
        QCOMPARE(stored(t, 1).second.toByteArray(), QByteArray("x"));
    }

    void blobRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file makes NULL") << QByteArray();
        // The length is passed because a zero byte would end the C string and make the array
        // empty.
        QTest::newRow("one byte") << QByteArray("\0", 1);
        // Exactly 1 MiB must count as one chunk, with no empty one after it; the next row has a
        // remainder of 17 bytes and needs a fourth chunk.
        QTest::newRow("one chunk exactly") << randomBytes(1024 * 1024, 3);
        QTest::newRow("multi-chunk") << randomBytes(3 * 1024 * 1024 + 17, 4);
        // Compressed by the server itself (PostgreSQL reads it back through a large object);
        // numbered lines, so that every part differs.
        QByteArray lines;
        // A line is nine digits and a line break, 10 bytes, so the loop stops after 524,288 lines,
        // at 5 MiB. A lost or swapped chunk would break the run of numbers.
        for (int i = 0; lines.size() < 5 * 1024 * 1024; ++i)
            lines += QByteArray::number(i).rightJustified(9, '0') + '\n';
        QTest::newRow("multi-chunk compressible") << lines.left(5 * 1024 * 1024 + 3);
    }
    void blobRoundTrip()
    {
        QFETCH(QByteArray, content);
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old"), QByteArray("old content"));
        Connection& c = connection();
        const QString in = writeFile(QStringLiteral("in.bin"), content);
        // Collects the positions reported by the progress callback, first for the upload and,
        // after clear(), for the download.
        QList<qint64> steps;
        {
            TableDataset ds(c);
            ds.setTableName(t);
            ds.setColumns({QStringLiteral("filter")});
            ds.open();
            ds.edit();
            // The callback gets the bytes done and the total, which must be the file's size from
            // the first call on. A failed QCOMPARE returns only from the lambda, so the load goes
            // on while the failure is recorded.
            ds.loadBlobFromFile(QStringLiteral("content"), in, [&](qint64 done, qint64 total) {
                QCOMPARE(total, qint64(content.size()));
                steps << done;
            });
            // The text is set after the content was loaded. On a route that sends the texts
            // together with the content it still has to be stored by post().
            ds.setFieldText(QStringLiteral("fname"), QStringLiteral("set after the load"));
            ds.post();
        }
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("set after the load"));
        const QVariant value = stored(t, 1).second;
        // An empty file is stored as NULL, so the value is null exactly when the content is empty.
        QCOMPARE(value.isNull(), content.isEmpty());
        QCOMPARE(value.toByteArray(), content);
        // Makes sure that the row tests what it is for: the value must take less room than its
        // length, or the server has not compressed it and the special path for reading it was not
        // taken.
        if (route().engine() == QLatin1String("postgresql") &&
            QTest::currentDataTag() == QLatin1String("multi-chunk compressible")) {
            QSqlQuery q = route().run(
                QStringLiteral("SELECT pg_column_size(content) < octet_length(content) FROM "
                               "\"%1\" WHERE id = 1")
                    .arg(t));
            QVERIFY(q.next() && q.value(0).toBool());
        }
        // Chunks of 1 MiB, rounded up: 0 bytes give 0, 1 byte gives 1, exactly 1 MiB gives 1, and
        // 3 MiB + 17 gives 4.
        const qint64 chunks = (content.size() + 1024 * 1024 - 1) / (1024 * 1024);
        // The steps of the upload are checked only for SQLite: one for each chunk, the last at the
        // full size. For an empty file there may be no step, and last() needs one.
        if (!content.isEmpty() && route().engine() == QLatin1String("sqlite")) {
            QCOMPARE(steps.size(), chunks);
            QCOMPARE(steps.last(), qint64(content.size()));
        }

        // The destination already holds 22 bytes, more than the two smallest contents, so a
        // download that overwrote without truncating would leave a tail.
        const QString out =
            writeFile(QStringLiteral("out.bin"), QByteArray("stale bytes to replace"));
        steps.clear();
        TableDataset ds(c);
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("filter")});
        ds.open();
        ds.saveBlobToFile(QStringLiteral("content"), out,
                          [&](qint64 done, qint64) { steps << done; });
        QCOMPARE(readFile(out), content);
        // The download reports once per chunk on every route, and not at all when the content is
        // NULL.
        QCOMPARE(steps.size(), chunks);
    }

    void nullAndEmptyContentSaveEmptyFiles_data()
    {
        QTest::addColumn<bool>("null");
        QTest::newRow("NULL") << true;
        QTest::newRow("empty, not NULL") << false;
    }
    void nullAndEmptyContentSaveEmptyFiles()
    {
        QFETCH(bool, null);
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("v"), QStringLiteral("a.txt"),
               null ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(QByteArray("")));
        // Checks the starting point: the database must really have kept NULL and an empty value
        // apart, or the two rows would test the same thing.
        QCOMPARE(stored(t, 1).second.isNull(), null);
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.open();
        // The old file has bytes in it, so a download that skipped the writing because there is
        // nothing to write would leave them behind.
        const QString out = writeFile(QStringLiteral("old.bin"), QByteArray("previous"));
        ds.saveBlobToFile(QStringLiteral("content"), out);
        QVERIFY(QFileInfo::exists(out));
        QCOMPARE(QFileInfo(out).size(), 0);
    }

    // A destination that cannot take the bytes (here: a file-size limit standing in
    // for a full disk) is an error naming the file; a file already there is kept.
    void failedDestinationWrite()
    {
        const QString t = makeTable();
        // 3 MiB against a limit of 1 MiB: the write fails after it has begun, when some of the
        // bytes have already been taken.
        insert(t, 1, QStringLiteral("v"), QStringLiteral("a.bin"), randomBytes(3 * 1024 * 1024, 5));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.open();
        const QString out = writeFile(QStringLiteral("keep me.bin"), QByteArray("previous"));
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        // Going over the file-size limit raises SIGXFSZ, which ends the process by default. When
        // it is ignored, the write fails with an error that the program can report.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again without special rights.
        small.rlim_cur = 1024 * 1024;
        // The limit holds for the whole process. While it is in force nothing but the download
        // runs, since a database or log file growing past 1 MiB would fail as well.
        setrlimit(RLIMIT_FSIZE, &small);
        const QString message = errorOf([&] { ds.saveBlobToFile(QStringLiteral("content"), out); });
        // Limit and signal handler are put back before the first check, because a failed check
        // returns at once and would leave them in force for the cases that follow.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY2(message.contains(out), qPrintable(message));
        QCOMPARE(readFile(out), QByteArray("previous"));
        const QString missing = m_dir.filePath(QStringLiteral("no such folder/x.bin"));
        QVERIFY2(errorOf([&] {
                     ds.saveBlobToFile(QStringLiteral("content"), missing);
                 }).contains(missing),
                 "a folder that does not exist");
    }

    // Table and column names from the settings are identifiers, never SQL: names with
    // statements, quotes, brackets, placeholders, blanks and Cyrillic letters list, filter,
    // upload and download, and a table that a name would drop is still there.
    void hostileNames_data()
    {
        QTest::addColumn<QStringList>("names"); // table, filter, file-name, BLOB column
        // Each name tries to end the quoting around it and to start a statement of its own. If one
        // were pasted into SQL unquoted, table t would be dropped, which the count at the end of
        // the case would show.
        QTest::newRow("statements")
            << QStringList{"x\"; DROP TABLE t; --", "f\"; DROP TABLE t; --",
                           "n'); DROP TABLE t; --", "b\" = NULL; DROP TABLE t; --"};
        QTest::newRow("brackets") << QStringList{"a]b", "[f]", "n]]", "[b"};
        QTest::newRow("quotes") << QStringList{"O'Brien", "\"f\"", "it's", "b''"};
        QTest::newRow("placeholders") << QStringList{"what?", "f?", "$1", ":b"};
        QTest::newRow("blanks, Cyrillic")
            << QStringList{"Файлы \"x\" [y]", " Фильтр 'a' ", "имя [файла]", "содержимое; --"};
        QTest::newRow("4-byte UTF-8") << QStringList{"Файлы 😀", "𝔣", "имя 🗎", "b 𠜎"};
        QTest::newRow("backslashes") << QStringList{"a\\b", "f\\", "\\n", "b\\'"};
    }
    void hostileNames()
    {
        QFETCH(QStringList, names);
        Route& r = route();
        // The counter is appended to the table's name only. It keeps the names distinct and leaves
        // the awkward characters before it in place.
        const QString table = names[0] + QString::number(++m_tables);
        // unixODBC's conversion for the SQLite ODBC driver (which has no UTF-16 entry
        // points) mangles characters outside the BMP in statement text: such a name is
        // refused there with the driver's error, and nothing else happens.
        const bool mangled = r.name() == QLatin1String("odbc-sqlite") &&
                             QString::fromLatin1(QTest::currentDataTag()).endsWith("4-byte UTF-8");
        const QString &filter = names[1], &name = names[2], &blob = names[3];
        // Quotes an identifier for the case's own statements, independently of the code under
        // test, by doubling each quote inside it: it's stays "it's", while "f" becomes """f""".
        // The name is taken by value because replace() changes it.
        auto q = [](QString n) {
            return QLatin1Char('"') + n.replace(QLatin1String("\""), QLatin1String("\"\"")) +
                   QLatin1Char('"');
        };
        // Table t is the possible victim. It is made once per database with a single row and then
        // serves all rows of this case.
        if (!r.admin().tables().contains(QStringLiteral("t"))) {
            r.run(QStringLiteral("CREATE TABLE t (id %1)").arg(r.type("int")));
            r.run(QStringLiteral("INSERT INTO t VALUES (1)"));
        }
        // All names go in with one call of arg(), which fills the places in a single pass. With a
        // chain of calls, a name that contained %1 would itself be filled in.
        r.run(QStringLiteral("CREATE TABLE %1 (id %2 PRIMARY KEY, %3 %5, %4 %5, %6 %7)")
                  .arg(q(table), r.type(QStringLiteral("int")), q(filter), q(name),
                       r.type(QStringLiteral("text")), q(blob), r.type(QStringLiteral("blob"))));
        // Two records without file names. Only the second is uploaded to, so the first shows
        // whether the filter chose the right one.
        r.run(QStringLiteral("INSERT INTO %1 (id, %2) VALUES (1, 'другой'), (2, 'ключ')")
                  .arg(q(table), q(filter)));
        Connection& c = connection();
        if (mangled) {
            const QString message = errorOf([&] {
                TableDataset ds(c);
                ds.setTableName(table);
                ds.open();
            });
            QVERIFY2(message.contains(QStringLiteral("[SQLite]")), qPrintable(message));
            return;
        }
        QVERIFY(c.tableNames().contains(table));
        // The fields must come in the order in which the columns were created, with their names
        // exactly as given: no quotes added, no blanks trimmed.
        const QList<FieldDef> fields = c.fields(table);
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields[1].name, filter);
        QCOMPARE(fields[2].name, name);
        QCOMPARE(fields[3].name, blob);
        QCOMPARE(fields[3].kind, FieldKind::Blob);
        const QByteArray content = randomBytes(2 * 1024 * 1024 + 5, 6);
        {
            TableDataset ds(c);
            ds.setTableName(table);
            ds.setColumns({filter, name});
            ds.open();
            QCOMPARE(list(ds, filter), QStringList({"другой", "ключ"}));
            // The listing above has left the dataset at its end. Setting and enabling the filter
            // moves it to the record found, which edit() then takes.
            ds.setFilter(Filter::equals(filter, QStringLiteral("ключ")));
            ds.setFiltered(true);
            ds.edit();
            ds.setFieldText(name, QStringLiteral("отчёт.xlsx"));
            ds.loadBlobFromFile(blob, writeFile(QStringLiteral("h.bin"), content));
            ds.post();
        }
        TableDataset ds(c);
        ds.setTableName(table);
        ds.setColumns({filter, name});
        // Only the record just uploaded has a file name, so this filter must return that one
        // alone. Its counterpart below must return only the other.
        ds.setFilter(Filter::isNotNull(name));
        ds.setFiltered(true);
        ds.open();
        QCOMPARE(list(ds, filter), QStringList{"ключ"});
        // Back to the record, since list() has walked past it.
        ds.first();
        QCOMPARE(ds.fieldText(name), QStringLiteral("отчёт.xlsx"));
        const QString out = m_dir.filePath(QStringLiteral("h.out"));
        ds.saveBlobToFile(blob, out);
        QCOMPARE(readFile(out), content);
        ds.setFilter(Filter::isNull(name));
        QCOMPARE(list(ds, filter), QStringList{"другой"});
        QSqlQuery count = r.run(QStringLiteral("SELECT count(*) FROM t"));
        QVERIFY(count.next());
        QCOMPARE(count.value(0).toInt(), 1);
    }

    // Filter values with quotes, backslashes, line breaks, SQL and 4-byte UTF-8 are listed
    // as stored, and the equality filter finds each one, and only it.
    void hostileFilterValues()
    {
        const QStringList values{QStringLiteral("O'Brien"),
                                 QStringLiteral("a\"b\"\"c"),
                                 QStringLiteral("back\\slash\\"),
                                 QStringLiteral("\\'"),
                                 QStringLiteral("line 1\nline 2"),
                                 QStringLiteral("crlf\r\n"),
                                 QStringLiteral("tab\there"),
                                 QStringLiteral("😀 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𠜎"),
                                 QStringLiteral("%_*?"),
                                 QStringLiteral("' OR '1'='1"),
                                 QStringLiteral("x'); DROP TABLE t; --"),
                                 QStringLiteral("$1 :name ?"),
                                 QStringLiteral("  blanks  ")};
        const QString t = makeTable();
        // The ids count from 1 in the order of the list, so the listing by key can be compared
        // with the list as a whole.
        for (int i = 0; i < values.size(); ++i)
            insert(t, i + 1, values[i]);
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.setColumns({QStringLiteral("id"), QStringLiteral("filter")});
        ds.open();
        QCOMPARE(list(ds, QStringLiteral("filter")), values);
        ds.setFiltered(true);
        for (int i = 0; i < values.size(); ++i) {
            // Each filter is set while the dataset stands at the end of the previous walk. It must
            // start the new one by itself, as no first() is called.
            ds.setFilter(Filter::equals(QStringLiteral("filter"), values[i]));
            QList<int> found;
            for (; !ds.eof(); ds.next())
                found << ds.fieldValue(QStringLiteral("id")).toInt();
            // Exactly one id may be found. A wildcard reading of "%_*?" or of the SQL in a value
            // would find more, and trimming the blanks or altering a line break would find none.
            QVERIFY2(found == QList<int>{i + 1}, qPrintable(values[i]));
        }
    }

    void tableNames()
    {
        Route& r = route();
        const QString base = QStringLiteral("names_%1").arg(++m_tables);
        // b is created before a, so that names in order of creation would not pass as sorted.
        r.run(QStringLiteral("CREATE TABLE %1_b (id integer)").arg(base));
        r.run(QStringLiteral("CREATE TABLE %1_a (id integer)").arg(base));
        r.run(QStringLiteral("CREATE VIEW %1_v AS SELECT id FROM %1_a").arg(base));
        const QStringList names = connection().tableNames();
        QStringList ours;
        // The list covers the whole database, including tables of earlier cases. Only the names
        // with this case's prefix are compared in full; for the others it is enough that none
        // belongs to the database system.
        for (const QString& n : names) {
            if (n.startsWith(base))
                ours << n;
            QVERIFY2(!n.startsWith(QLatin1String("sqlite_")) && !n.startsWith(QLatin1String("pg_")),
                     qPrintable(n));
        }
        QCOMPARE(ours, QStringList({base + "_a", base + "_b", base + "_v"}));
        // connection() makes a new connection here, so this compares the list of one session with
        // that of another.
        QCOMPARE(connection().tableNames(), names);
    }

    void classification()
    {
        Route& r = route();
        // A column type as written in CREATE TABLE, and the kind it must be given. Only
        // variable-length text of the kinds listed counts as String: char(5) is Other on both
        // servers, and so is nvarchar on SQL Server, though SQLite's NVARCHAR is String.
        QList<QPair<QString, FieldKind>> columns;
        if (r.engine() == QLatin1String("sqlite"))
            columns = {{"VARCHAR(20)", FieldKind::String},
                       {"TEXT", FieldKind::String},
                       {"NVARCHAR(10)", FieldKind::String},
                       {"CLOB", FieldKind::String},
                       {"BLOB", FieldKind::Blob},
                       {"INTEGER", FieldKind::Other},
                       {"REAL", FieldKind::Other},
                       {"DATETIME", FieldKind::Other},
                       {"", FieldKind::Other}};
        else if (r.engine() == QLatin1String("sqlserver"))
            columns = {{"varchar(20)", FieldKind::String},  {"image", FieldKind::Blob},
                       {"varbinary(max)", FieldKind::Blob}, {"nvarchar(10)", FieldKind::Other},
                       {"int", FieldKind::Other},           {"char(5)", FieldKind::Other},
                       {"text", FieldKind::Other},          {"varbinary(16)", FieldKind::Other},
                       {"datetime", FieldKind::Other},      {"varchar(max)", FieldKind::Other},
                       {"nvarchar(max)", FieldKind::Other}, {"xml", FieldKind::Other},
                       {"sql_variant", FieldKind::Other},   {"kv_name", FieldKind::String}};
        else
            columns = {{"varchar(20)", FieldKind::String}, {"character varying", FieldKind::String},
                       {"text", FieldKind::String},        {"char(5)", FieldKind::Other},
                       {"bytea", FieldKind::Blob},         {"integer", FieldKind::Other},
                       {"timestamp", FieldKind::Other},    {"numeric(10,2)", FieldKind::Other},
                       {"uuid", FieldKind::Other},         {"kv_name", FieldKind::String}};
        // kv_name is a type of the database's own over varchar(30). It must be seen through to the
        // type beneath, and it has to exist before the table that uses it.
        if (r.engine() == QLatin1String("postgresql"))
            r.run(QStringLiteral("CREATE DOMAIN kv_name AS varchar(30)"));
        if (r.engine() == QLatin1String("sqlserver"))
            r.run(QStringLiteral("CREATE TYPE kv_name FROM varchar(30)"));
        QStringList defs;
        // The columns are named c0, c1 and so on by their index, which ties each field in the
        // result to its row above.
        for (int i = 0; i < columns.size(); ++i)
            defs << QStringLiteral("c%1 %2").arg(i).arg(columns[i].first);
        const QString t = QStringLiteral("kinds_%1").arg(++m_tables);
        r.run(QStringLiteral("CREATE TABLE %1 (%2)").arg(t, defs.join(", ")));
        const QList<FieldDef> fields = connection().fields(t);
        QCOMPARE(fields.size(), columns.size());
        for (int i = 0; i < columns.size(); ++i) {
            QCOMPARE(fields[i].name, QStringLiteral("c%1").arg(i));
            QVERIFY2(fields[i].kind == columns[i].second, qPrintable(columns[i].first));
        }
        // For an unknown table the answer is an error. An empty list would look like a table
        // without columns.
        QVERIFY_THROWS_EXCEPTION(Error, connection().fields(QStringLiteral("no_such_table")));
    }

    // A view without a key: the record is found by the values read; two records
    // that cannot be told apart are refused, never both changed.
    void viewWithoutKey()
    {
        Route& r = route();
        const QString t = makeTable(false);
        const QString v = t + QStringLiteral("_v");
        r.run(QStringLiteral("CREATE VIEW %1 AS SELECT \"filter\", fname, content FROM %2")
                  .arg(v, t));
        // SQLite updates a view only through an INSTEAD OF trigger. This one finds the row by the
        // old filter and file name, compared with IS so that NULL matches NULL.
        if (r.engine() == QLatin1String("sqlite"))
            r.run(QStringLiteral(
                      "CREATE TRIGGER %1_u INSTEAD OF UPDATE ON %1 BEGIN UPDATE %2 SET fname "
                      "= NEW.fname, content = NEW.content WHERE \"filter\" IS OLD.\"filter\" "
                      "AND fname IS OLD.fname; END")
                      .arg(v, t));
        insert(t, 1, QStringLiteral("one"), QStringLiteral("a"));
        insert(t, 2, QStringLiteral("two"), QStringLiteral("b"));
        // Records 2 and 3 differ only in the id, which the view does not show. From the view's
        // side there is nothing to tell them apart.
        insert(t, 3, QStringLiteral("two"), QStringLiteral("b"));
        Connection& c = connection();
        const QByteArray content = randomBytes(100000, 7);
        const QString in = writeFile(QStringLiteral("v.bin"), content);
        upload(c, v, QStringLiteral("one"), QStringLiteral("new.bin"), in);
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("new.bin"));
        QCOMPARE(stored(t, 1).second.toByteArray(), content);
        // The upload must fail because its update would reach two records. Both names are checked
        // below: neither record may have changed, not even the first.
        const QString message =
            errorOf([&] { upload(c, v, QStringLiteral("two"), QStringLiteral("x"), in); });
        QVERIFY2(message.contains(QStringLiteral("однозначно")), qPrintable(message));
        QCOMPARE(stored(t, 2).first.toString(), QStringLiteral("b"));
        QCOMPARE(stored(t, 3).first.toString(), QStringLiteral("b"));
        TableDataset ds(c);
        ds.setTableName(v);
        ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("one")));
        ds.setFiltered(true);
        ds.open();
        const QString out = m_dir.filePath(QStringLiteral("v.out"));
        ds.saveBlobToFile(QStringLiteral("content"), out);
        QCOMPARE(readFile(out), content);
    }

    // A PostgreSQL download through a view (no ctid): a value the server keeps compressed
    // and one it keeps as it is come whole and in order. A value that is not the one the
    // record showed (the view makes it anew each time) fails the download, which leaves
    // no file, instead of being written cut.
    void postgreSqlViewDownload()
    {
        // The cast gives null for every other route, and the pointer also provides what only the
        // PostgreSQL route has.
        auto* pg = dynamic_cast<PostgreSqlRoute*>(&route());
        if (!pg)
            QSKIP("PostgreSQL only");
        const QString t = makeTable();
        const QString v = t + QStringLiteral("_v");
        pg->run(QStringLiteral("CREATE SEQUENCE %1_s").arg(t));
        // For the record 'changing' the view cuts the content at 1 MiB plus the next number of the
        // sequence. Each evaluation is thus one byte longer than the last, for example 1048577 and
        // then 1048578, and too long for a single chunk. The other records pass through unchanged.
        pg->run(QStringLiteral("CREATE VIEW %1 AS SELECT \"filter\", fname, CASE \"filter\" WHEN "
                               "'changing' THEN substring(content FROM 1 FOR 1048576 + "
                               "CAST(nextval('%2_s') AS integer)) ELSE content END AS content "
                               "FROM %2")
                    .arg(v, t));
        QByteArray lines;
        for (int i = 0; lines.size() < 3 * 1024 * 1024 + 5; ++i)
            lines += QByteArray::number(i) + '\n';
        const QByteArray random = randomBytes(2 * 1024 * 1024 + 3, 9);
        insert(t, 1, QStringLiteral("lines"), QStringLiteral("l"), lines);
        insert(t, 2, QStringLiteral("random"), QStringLiteral("r"), random);
        insert(t, 3, QStringLiteral("changing"), QStringLiteral("c"), random);
        // Each download opens a connection of its own, so no state of one can help or disturb the
        // next.
        const auto download = [&](const QString& value) {
            TableDataset ds(connection());
            ds.setTableName(v);
            ds.setFilter(Filter::equals(QStringLiteral("filter"), value));
            ds.setFiltered(true);
            ds.open();
            const QString out = m_dir.filePath(value + QStringLiteral(".out"));
            ds.saveBlobToFile(QStringLiteral("content"), out);
            return readFile(out);
        };
        QCOMPARE(download(QStringLiteral("lines")), lines);
        QCOMPARE(download(QStringLiteral("random")), random);
        const QString message = errorOf([&] { download(QStringLiteral("changing")); });
        QVERIFY2(message.contains(QStringLiteral("изменилась во время чтения")),
                 qPrintable(message));
        // The download failed after it had begun. The destination did not exist before, so it must
        // not exist now, not even with the part already read.
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("changing.out"))));
    }

    // The content is read back before the commit: a stored value that differs from the
    // file (a trigger cuts or alters it here) rolls back, keeping the old name and
    // content. A change of the same length needs the server's hash (PostgreSQL, SQL
    // Server), compared when the connection's hash check is on.
    void readBackMismatch_data()
    {
        QTest::addColumn<bool>("sameLength");
        QTest::newRow("shortened") << false;
        QTest::newRow("altered, same length") << true;
    }
    void readBackMismatch()
    {
        QFETCH(bool, sameLength);
        Route& r = route();
        const bool pg = r.engine() == QLatin1String("postgresql");
        // SQLite has no hash to compare, so only the shortened value can be detected by this check
        // there.
        if (sameLength && r.engine() == QLatin1String("sqlite"))
            QSKIP("no hash of a stored value on this database");
        const QString t = makeTable();
        if (r.engine() == QLatin1String("sqlserver")) {
            // The same length: the value turned by one byte.
            r.run(QStringLiteral("CREATE TRIGGER %1_t ON %1 AFTER UPDATE AS UPDATE f SET content "
                                 "= %2 FROM %1 f JOIN inserted i ON i.id = f.id WHERE i.content "
                                 "IS NOT NULL")
                      .arg(t, sameLength ? QStringLiteral("SUBSTRING(f.content, 2, "
                                                          "DATALENGTH(f.content)) + "
                                                          "SUBSTRING(f.content, 1, 1)")
                                         : QStringLiteral("SUBSTRING(f.content, 1, 10)")));
        } else if (pg) {
            // The byte at index 5 becomes 255 minus itself: 100 turns into 155. No byte equals its
            // own counterpart, so the value changes whatever the file holds, while its length
            // stays the same.
            r.run(QStringLiteral("CREATE FUNCTION %1_f() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                 "BEGIN NEW.content := %2; RETURN NEW; END $$")
                      .arg(t, sameLength ? QStringLiteral("set_byte(NEW.content, 5, 255 - "
                                                          "get_byte(NEW.content, 5))")
                                         : QStringLiteral("substring(NEW.content FROM 1 FOR 10)")));
            // The trigger leaves NULL alone, so the upload of an empty file at the end of the case
            // is stored unaltered.
            r.run(QStringLiteral("CREATE TRIGGER %1_t BEFORE UPDATE ON %1 FOR EACH ROW WHEN "
                                 "(NEW.content IS NOT NULL) EXECUTE FUNCTION %1_f()")
                      .arg(t));
        } else {
            // The trigger updates its own table. SQLite does not fire triggers recursively unless
            // told to, so the inner update does not set it off again.
            r.run(QStringLiteral("CREATE TRIGGER %1_t AFTER UPDATE ON %1 WHEN NEW.content IS "
                                 "NOT NULL BEGIN UPDATE %1 SET content = substr(content, 1, 10) "
                                 "WHERE id = NEW.id; END")
                      .arg(t));
        }
        // Inserted with the trigger already in place: the triggers react to updates only, so the
        // old content is stored whole.
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old.txt"), QByteArray("old content"));
        const QString in =
            writeFile(QStringLiteral("mismatch.bin"), randomBytes(3 * 1024 * 1024 + 5, 11));
        Connection& c = connection();
        // Switched on before the upload. Without it the altered value would have the right length
        // and nothing would be compared that shows the difference.
        c.setHashCheck(true);
        const QString message =
            errorOf([&] { upload(c, t, QStringLiteral("v"), QStringLiteral("new.bin"), in); });
        QVERIFY2(message.contains(QStringLiteral("не совпадает с файлом «%1»").arg(in)),
                 qPrintable(message));
        // The message must give the reason that fits: the hash for a change of equal length, or
        // the 10 bytes found in the field for the shortened value.
        QVERIFY2(message.contains(sameLength ? QStringLiteral("SHA-256")
                                             : QStringLiteral("в поле 10 байт")),
                 qPrintable(message));
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("old.txt"));
        QCOMPARE(stored(t, 1).second.toByteArray(), QByteArray("old content"));
        // An empty file stores NULL, which the read-back accepts; the connection goes on.
        upload(c, t, QStringLiteral("v"), QStringLiteral("empty.bin"),
               writeFile(QStringLiteral("empty.bin"), {}));
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("empty.bin"));
        QVERIFY(stored(t, 1).second.isNull());
    }

    // An update trigger sees one update that carries the whole file (SQLite's in-place
    // write would show it room for the content, filled in afterwards).
    void updateTriggerSeesWholeFile()
    {
        Route& r = route();
        const QString t = makeTable();
        const QString h = t + QStringLiteral("_history");
        // The history table numbers its rows itself, so they can be read back in the order in
        // which the trigger wrote them.
        const QString serial =
            r.engine() == QLatin1String("postgresql")  ? QStringLiteral("serial PRIMARY KEY")
            : r.engine() == QLatin1String("sqlserver") ? QStringLiteral("int IDENTITY PRIMARY KEY")
                                                       : QStringLiteral("INTEGER PRIMARY KEY");
        r.run(QStringLiteral("CREATE TABLE %1 (n %2, fname %3, content %4)")
                  .arg(h, serial, r.type(QStringLiteral("text")), r.type(QStringLiteral("blob"))));
        if (r.engine() == QLatin1String("sqlserver")) {
            r.run(QStringLiteral("CREATE TRIGGER %1_t ON %1 AFTER UPDATE AS INSERT INTO %2 "
                                 "(fname, content) SELECT fname, content FROM inserted")
                      .arg(t, h));
        } else if (r.engine() == QLatin1String("postgresql")) {
            r.run(QStringLiteral("CREATE FUNCTION %1_f() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                 "BEGIN INSERT INTO %2 (fname, content) VALUES (NEW.fname, "
                                 "NEW.content); RETURN NEW; END $$")
                      .arg(t, h));
            r.run(QStringLiteral(
                      "CREATE TRIGGER %1_t AFTER UPDATE ON %1 FOR EACH ROW EXECUTE FUNCTION %1_f()")
                      .arg(t));
        } else {
            r.run(QStringLiteral("CREATE TRIGGER %1_t AFTER UPDATE ON %1 BEGIN INSERT INTO %2 "
                                 "(fname, content) VALUES (NEW.fname, NEW.content); END")
                      .arg(t, h));
        }
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old.txt"), QByteArray("old"));
        Connection& c = connection();
        // Two uploads to the same record with different sizes, the second shorter. Remains of the
        // first content would show in the second.
        const QByteArray first = randomBytes(2 * 1024 * 1024 + 3, 12);
        const QByteArray second = randomBytes(1024 * 1024 + 77, 13);
        upload(c, t, QStringLiteral("v"), QStringLiteral("first.bin"),
               writeFile(QStringLiteral("first.bin"), first));
        upload(c, t, QStringLiteral("v"), QStringLiteral("second.bin"),
               writeFile(QStringLiteral("second.bin"), second));
        QSqlQuery q = r.run(QStringLiteral("SELECT fname, content FROM %1 ORDER BY n").arg(h));
        QList<QPair<QString, QByteArray>> rows;
        while (q.next())
            rows.append({q.value(0).toString(), q.value(1).toByteArray()});
        // One row for each upload. An upload that wrote the name and the content with separate
        // updates would fire the trigger more often and leave more rows.
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].first, QStringLiteral("first.bin"));
        QVERIFY(rows[0].second == first);
        QCOMPARE(rows[1].first, QStringLiteral("second.bin"));
        QVERIFY(rows[1].second == second);
        QCOMPARE(stored(t, 1).second.toByteArray(), second);
    }

    // An update the database skips changes no record: a BEFORE UPDATE trigger that drops
    // it (SQLite RAISE(IGNORE), PostgreSQL RETURN NULL), an INSTEAD OF trigger that does
    // nothing, a rule DO INSTEAD NOTHING. The upload is refused and the record keeps its name
    // and content, also for a file of the same name and length as the one stored, whose
    // stored length alone would pass the read-back. A SQLite view reports no count of the
    // rows its trigger changed: there the content read back shows it.
    void skippedUpdate_data()
    {
        // The text is read in two parts: its beginning chooses table or view as the target, its
        // ending chooses rule or trigger.
        QTest::addColumn<QString>("skip");
        QTest::newRow("table, trigger drops the update") << "table trigger";
        QTest::newRow("table, rule DO INSTEAD NOTHING") << "table rule";
        QTest::newRow("view, INSTEAD OF trigger does nothing") << "view trigger";
        QTest::newRow("view, rule DO INSTEAD NOTHING") << "view rule";
    }
    void skippedUpdate()
    {
        QFETCH(QString, skip);
        Route& r = route();
        const bool pg = r.engine() == QLatin1String("postgresql");
        if (r.engine() == QLatin1String("sqlserver"))
            QSKIP("SQL Server: at the wire (tst_wire)");
        if (!pg && skip.endsWith(QLatin1String("rule")))
            QSKIP("SQLite has no rules");
        const QString t = makeTable();
        // The uploads go to target. The checks at the end read t, which is the table itself or the
        // one beneath the view.
        QString target = t;
        if (skip.startsWith(QLatin1String("view"))) {
            target = t + QStringLiteral("_v");
            r.run(QStringLiteral("CREATE VIEW %1 AS SELECT id, \"filter\", fname, content FROM "
                                 "%2")
                      .arg(target, t));
        }
        if (skip.endsWith(QLatin1String("rule"))) {
            r.run(QStringLiteral("CREATE RULE %1_r AS ON UPDATE TO %1 DO INSTEAD NOTHING")
                      .arg(target));
        } else if (pg) {
            r.run(QStringLiteral("CREATE FUNCTION %1_f() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                 "BEGIN RETURN NULL; END $$")
                      .arg(t));
            // The function was named after the table, so the trigger refers to it by t even when
            // it sits on the view. PostgreSQL allows a row trigger to replace an update only as
            // BEFORE on a table and as INSTEAD OF on a view.
            r.run(QStringLiteral("CREATE TRIGGER %1_t %2 UPDATE ON %1 FOR EACH ROW EXECUTE "
                                 "FUNCTION %3_f()")
                      .arg(target,
                           target == t ? QStringLiteral("BEFORE") : QStringLiteral("INSTEAD OF"),
                           t));
        } else if (target == t) {
            // RAISE(IGNORE) abandons the update of the row without an error, so the statement ends
            // normally with nothing changed.
            r.run(QStringLiteral("CREATE TRIGGER %1_t BEFORE UPDATE ON %1 BEGIN SELECT "
                                 "RAISE(IGNORE); END")
                      .arg(t));
        } else {
            // A trigger body needs at least one statement. SELECT 1 is there for that and has no
            // effect.
            r.run(QStringLiteral("CREATE TRIGGER %1_t INSTEAD OF UPDATE ON %1 BEGIN SELECT 1; END")
                      .arg(target));
        }
        const QByteArray old = randomBytes(2 * 1024 * 1024 + 3, 16);
        insert(t, 1, QStringLiteral("v"), QStringLiteral("same.bin"), old);
        // The file has the stored name and the stored length, but bytes from another seed. Only a
        // count of changed rows or a comparison of the bytes themselves can tell that nothing was
        // stored.
        const QString in = writeFile(QStringLiteral("same.bin"), randomBytes(old.size(), 17));
        Connection& c = connection();
        const QString message = errorOf(
            [&] { upload(c, target, QStringLiteral("v"), QStringLiteral("same.bin"), in); });
        // PostgreSQL refuses the update that returns the new row version of a table whose
        // rule replaces it, with its own words; through the SQLite ODBC driver the content
        // goes with an update of its own, whose count the backend checks.
        if (skip == QLatin1String("table rule") ||
            (r.name() == QLatin1String("odbc-sqlite") && target == t))
            QVERIFY2(!message.isEmpty(), "stored");
        else if (!pg && target != t)
            QVERIFY2(message.contains(QStringLiteral("не совпадает с файлом «%1» (в поле другие "
                                                     "байты той же длины)")
                                          .arg(in)),
                     qPrintable(message));
        else
            QVERIFY2(message.contains(
                         QStringLiteral("База данных не изменила запись таблицы «%1»").arg(target)),
                     qPrintable(message));
        // The name is the same before and after by design, so the proof lies in the content below,
        // which must still be the old bytes.
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("same.bin"));
        QVERIFY(stored(t, 1).second.toByteArray() == old);
    }

    // A PostgreSQL parent table without a key whose child holds rows at the same places
    // (ctid): each record, the parent's own and the child's, is uploaded to alone.
    void postgreSqlInheritance()
    {
        Route& r = route();
        if (r.engine() != QLatin1String("postgresql"))
            QSKIP("PostgreSQL only");
        const QString t = makeTable(false);
        const QString child = t + QStringLiteral("_child");
        // The child adds no columns of its own. A select on the parent also returns the child's
        // rows, and the first row of each table lies at the same ctid, so a ctid alone does not
        // identify a record.
        r.run(QStringLiteral("CREATE TABLE %1 () INHERITS (%2)").arg(child, t));
        insert(t, 1, QStringLiteral("parent"), QStringLiteral("p.txt"), QByteArray("p"));
        r.run(QStringLiteral("INSERT INTO %1 (id, \"filter\", fname, content) VALUES (2, "
                             "'child', 'c.txt', 'c')")
                  .arg(child));
        Connection& c = connection();
        // The two contents differ in size and seed, so an upload that reached the wrong row, or
        // both rows, would show in the comparisons below.
        const QByteArray a = randomBytes(1024 * 1024 + 9, 14);
        const QByteArray b = randomBytes(100, 15);
        upload(c, t, QStringLiteral("parent"), QStringLiteral("a.bin"),
               writeFile(QStringLiteral("a.bin"), a));
        upload(c, t, QStringLiteral("child"), QStringLiteral("b.bin"),
               writeFile(QStringLiteral("b.bin"), b));
        // stored() selects from the parent, which returns both records, each under its own id.
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("a.bin"));
        QCOMPARE(stored(t, 1).second.toByteArray(), a);
        QCOMPARE(stored(t, 2).first.toString(), QStringLiteral("b.bin"));
        QCOMPARE(stored(t, 2).second.toByteArray(), b);
        // Each record is read back from where it lies.
        TableDataset ds(c);
        ds.setTableName(t);
        ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("child")));
        ds.setFiltered(true);
        ds.open();
        const QString out = m_dir.filePath(QStringLiteral("child.out"));
        ds.saveBlobToFile(QStringLiteral("content"), out);
        QCOMPARE(readFile(out), b);
        QCOMPARE(list(ds, QStringLiteral("filter")), QStringList{QStringLiteral("child")});
    }

    // The update that posts a record may keep the database busy for long (here a trigger
    // sleeps, or counts a huge join): events go on meanwhile. A cancel requested during it
    // stops the statement (else the case would wait out the trigger): the record keeps its
    // old name and content, the connection stays (on PostgreSQL the same server process),
    // and the next upload works. Through ODBC the statement runs on a thread of its own and
    // the cancel reaches it as SQLCancel; the SQLite driver's update carries the content
    // itself, so there it runs while the content is loaded.
    void slowPost_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancelled") << true;
        QTest::newRow("not cancelled") << false;
    }
    void slowPost()
    {
        QFETCH(bool, cancel);
        Route& r = route();
        const bool pg = r.engine() == QLatin1String("postgresql");
        if (r.engine() == QLatin1String("sqlserver"))
            QSKIP("PostgreSQL's and SQLite's triggers; a SQL Server statement is held at the wire "
                  "(tst_wire)");
        const QString t = makeTable();
        if (pg) {
            // The new file name decides how long the update sleeps: 600 seconds for slow.bin, 1
            // second for wait.bin, none for any other, such as next.bin in the closing upload.
            r.run(QStringLiteral("CREATE FUNCTION %1_slow() RETURNS trigger LANGUAGE plpgsql AS "
                                 "$$ BEGIN PERFORM pg_sleep(CASE NEW.fname WHEN 'slow.bin' THEN "
                                 "600 WHEN 'wait.bin' THEN 1 ELSE 0 END); RETURN NEW; END $$")
                      .arg(t));
            r.run(QStringLiteral("CREATE TRIGGER %1_slow BEFORE UPDATE ON %1 FOR EACH ROW "
                                 "EXECUTE FUNCTION %1_slow()")
                      .arg(t));
        } else {
            // 2,000 rows: their square is counted in a moment, their cube takes hours.
            r.run(QStringLiteral("CREATE TABLE %1_n (n INTEGER)").arg(t));
            r.run(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                 "WHERE x < 2000) INSERT INTO %1_n SELECT x FROM c")
                      .arg(t));
            r.run(QStringLiteral("CREATE TABLE %1_count (n INTEGER)").arg(t));
            // The triggers fire on one name each. The cube is 8,000,000,000 combinations, and
            // next.bin fires neither trigger.
            r.run(QStringLiteral("CREATE TRIGGER %1_slow AFTER UPDATE ON %1 WHEN NEW.fname = "
                                 "'slow.bin' BEGIN INSERT INTO %1_count SELECT count(*) FROM %1_n "
                                 "a, %1_n b, %1_n c; END")
                      .arg(t));
            r.run(QStringLiteral("CREATE TRIGGER %1_wait AFTER UPDATE ON %1 WHEN NEW.fname = "
                                 "'wait.bin' BEGIN INSERT INTO %1_count SELECT count(*) FROM %1_n "
                                 "a, %1_n b; END")
                      .arg(t));
        }
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old.txt"), QByteArray("old"));
        Connection& c = connection();
        // Gives the id of the server process behind the connection. SQLite has none and yields -1
        // each time, so the comparisons below hold there trivially; 0 means that the query gave no
        // row.
        const auto serverProcess = [&c, pg] {
            if (!pg)
                return -1;
            QSqlQuery q = c.backend().exec(QStringLiteral("SELECT pg_backend_pid()"));
            return q.next() ? q.value(0).toInt() : 0;
        };
        const int process = serverProcess();
        QVERIFY(process != 0);
        // PostgreSQL stages it in chunks, which the update assembles.
        const QByteArray content = randomBytes(2 * 1024 * 1024 + 1, 21);
        // Counts the timer's calls. The timer can fire only when events are processed, so a count
        // above 0 shows that the program did not freeze during the upload.
        int ticks = 0;
        bool sent = false; // all of the content has gone to the database
        QTimer timer;
        timer.setInterval(20);
        // From the moment the content has gone out, each tick asks for the cancel again, every 20
        // ms until the upload ends. Asking earlier would stop the transfer of the chunks and not
        // the slow statement.
        connect(&timer, &QTimer::timeout, this, [&] {
            ++ticks;
            if (cancel && sent)
                RequestCancel();
        });
        {
            TableDataset ds(c);
            ds.setTableName(t);
            ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
            ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("v")));
            ds.setFiltered(true);
            ds.open();
            ds.edit();
            ds.setFieldText(QStringLiteral("fname"),
                            cancel ? QStringLiteral("slow.bin") : QStringLiteral("wait.bin"));
            const QString path = writeFile(QStringLiteral("slow.bin"), content);
            // Loading and posting are one step here, because the slow statement may run in either
            // of them, depending on the route.
            const auto store = [&] {
                // Each report sets the flag anew, so it is true only once the bytes done equal the
                // total.
                ds.loadBlobFromFile(QStringLiteral("content"), path,
                                    [&sent](qint64 done, qint64 total) { sent = done == total; });
                ds.post();
            };
            timer.start();
            if (cancel) {
                // Cleared also when the check fails: a request left set would stop every
                // later case.
                const auto clear = qScopeGuard([] { ClearCancelRequest(); });
                QVERIFY_THROWS_EXCEPTION(Cancelled, store());
            } else {
                store();
            }
            timer.stop();
            // The dataset must have left the edit in both rows, after a cancelled post as well as
            // after a successful one.
            QVERIFY(!ds.editing());
        }
        QVERIFY(ticks > 0);
        // The same process as before: the statement was stopped inside the session, not by
        // dropping the connection and opening another.
        QCOMPARE(serverProcess(), process);
        const QPair<QVariant, QVariant> kept = stored(t, 1);
        QCOMPARE(kept.first.toString(),
                 cancel ? QStringLiteral("old.txt") : QStringLiteral("wait.bin"));
        QVERIFY(kept.second.toByteArray() == (cancel ? QByteArray("old") : content));

        // A normal upload over the same connection shows that no cancelled statement, open
        // transaction or pending request is left behind.
        const QByteArray next = randomBytes(1024 * 1024 + 3, 22);
        upload(c, t, QStringLiteral("v"), QStringLiteral("next.bin"),
               writeFile(QStringLiteral("next.bin"), next));
        QCOMPARE(stored(t, 1).first.toString(), QStringLiteral("next.bin"));
        QVERIFY(stored(t, 1).second.toByteArray() == next);
        QCOMPARE(serverProcess(), process);
    }

    // libpq numbers its placeholders; a "?" in a quoted name or a string literal is no
    // placeholder. (A pure function: checked once, with the PostgreSQL route.)
    void postgreSqlNumberedPlaceholders_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("plain") << QString("UPDATE t SET a = ?, b = ? WHERE c = CAST(? AS integer)")
                               << QString(
                                      "UPDATE t SET a = $1, b = $2 WHERE c = CAST($3 AS integer)");
        QTest::newRow("none") << QString("SELECT 1") << QString("SELECT 1");
        // Question marks inside quoted names stay, also after a doubled quote, which belongs to
        // the name and does not end it. Only the two outside become $1 and $2.
        QTest::newRow("identifiers")
            << QString("UPDATE \"what?\" SET \"a\"\"?\" = ? WHERE \"?\" = ?")
            << QString("UPDATE \"what?\" SET \"a\"\"?\" = $1 WHERE \"?\" = $2");
        // The doubled quote in 'it''s ?' must not be taken for the end of the literal, and the
        // empty literal before ::bytea must not swallow what follows. The count goes on across
        // them: the last mark is $2.
        QTest::newRow("literals") << QString("SELECT ?, 'it''s ?', '?', ''::bytea, ?")
                                  << QString("SELECT $1, 'it''s ?', '?', ''::bytea, $2");
        // A double quote inside a literal opens no name, and a single quote inside a name opens no
        // literal. Mixing them up would leave the last mark unnumbered.
        QTest::newRow("quote of the other kind")
            << QString("SELECT '\"?', \"'?\", ?") << QString("SELECT '\"?', \"'?\", $1");
        // Eleven marks lead to numbers of two digits, so the text grows by a varying amount with
        // each replacement.
        QTest::newRow("ten and more")
            << QString("?,?,?,?,?,?,?,?,?,?,?") << QString("$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11");
    }
    void postgreSqlNumberedPlaceholders()
    {
        QFETCH(QString, sql);
        QFETCH(QString, numbered);
        if (route().name() != QLatin1String("postgresql"))
            QSKIP("checked once, with the PostgreSQL route");
        QCOMPARE(PgBackend::numberedPlaceholders(sql), numbered);
    }

    // A PostgreSQL user who may not create temporary tables: uploads stage in a large
    // object instead, which is gone afterwards (also through the ODBC driver).
    void postgreSqlStagingWithoutTemporaryTables()
    {
        auto* pg = dynamic_cast<PostgreSqlRoute*>(&route());
        if (!pg)
            QSKIP("PostgreSQL only");
        const QString t = makeTable();
        insert(t, 1, QStringLiteral("v"), QStringLiteral("old"), QByteArray("old"));
        // Roles belong to the whole server, not to one database, so the process id is part of the
        // name. Two test runs at the same time do not collide.
        const QString role =
            QStringLiteral("kv_nt_%1_%2").arg(QCoreApplication::applicationPid()).arg(++m_tables);
        // The password contains a semicolon and both kinds of quotes, so it arrives intact only if
        // it is quoted correctly in the SQL, in the init string and on its way to the driver.
        const QString password = QStringLiteral("Nt;pw\"1'");
        pg->run(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'")
                    .arg(role, QString(password).replace("'", "''")));
        // PostgreSQL lets everybody create temporary tables by default, through PUBLIC. Taking
        // that away affects all ordinary users of the database until it is granted again below.
        pg->run(QStringLiteral("REVOKE TEMPORARY ON DATABASE %1 FROM PUBLIC").arg(pg->database()));
        // Reading and updating the one table is all that the role may do, so the upload has to
        // manage with that.
        pg->run(QStringLiteral("GRANT SELECT, UPDATE ON \"%1\" TO %2").arg(t, role));
        const QString folder = m_dir.filePath(QStringLiteral("nt"));
        QDir().mkpath(folder);
        // This connection needs another login than the route's, so it gets a Settings.udl of its
        // own in a folder of its own.
        QFile f(folder + QStringLiteral("/Settings.udl"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[oledb]\r\n" + pg->initStringFor(role, password).toUtf8() + "\r\n");
        f.close();
        const QByteArray content = randomBytes(3 * 1024 * 1024 + 1, 8);
        {
            // The block closes the role's session before the role is dropped, and the upload runs
            // on this connection instead of the fixture's.
            Connection c;
            c.setConnectionString(QStringLiteral("FILE NAME=") + f.fileName());
            upload(c, t, QStringLiteral("v"), QStringLiteral("lo.bin"),
                   writeFile(QStringLiteral("lo.bin"), content));
        }
        pg->run(QStringLiteral("GRANT TEMPORARY ON DATABASE %1 TO PUBLIC").arg(pg->database()));
        // The role still holds the rights granted on the table, and PostgreSQL refuses to drop a
        // role on which something depends. DROP OWNED removes these rights first.
        pg->run(QStringLiteral("DROP OWNED BY %1").arg(role));
        pg->run(QStringLiteral("DROP ROLE %1").arg(role));
        QCOMPARE(stored(t, 1).second.toByteArray(), content);
        // The catalog has one row for each large object in the database. None may remain, neither
        // from this upload nor from an earlier case.
        QSqlQuery q = pg->run(QStringLiteral("SELECT count(*) FROM pg_largeobject_metadata"));
        q.next();
        QCOMPARE(q.value(0).toInt(), 0);
    }

    // A batch session keeps 8 MiB of SQLite pages between statements; a window's single
    // transfers keep SQLite's default, as their content would only fill the cache.
    void sqliteCacheOnlyForBatches()
    {
        if (route().name() != QLatin1String("sqlite"))
            QSKIP("SQLite's own driver only");
        for (const bool batch : {false, true}) {
            // A new connection for each pass, and setBatch() before its first statement, so that
            // the second pass does not inherit the first one's cache setting.
            Connection& c = connection();
            c.setBatch(batch);
            QSqlQuery q = c.backend().exec(QStringLiteral("PRAGMA cache_size"));
            QVERIFY(q.next());
            // A negative cache_size is an amount in KiB, not a number of pages: -8192 is 8 MiB,
            // and -2000 is SQLite's default.
            QCOMPARE(q.value(0).toInt(), batch ? -8192 : -2000);
        }
    }

    // A name longer than the column's declared size is cut to that size.
    void longNameIsCut()
    {
        Route& r = route();
        const QString t = QStringLiteral("short_%1").arg(++m_tables);
        // The table has neither a key nor a BLOB column, so this also covers an edit of text alone
        // on a record found by its row identity.
        r.run(QStringLiteral("CREATE TABLE %1 (\"filter\" varchar(10), fname varchar(8))").arg(t));
        r.run(QStringLiteral("INSERT INTO %1 VALUES ('v', NULL)").arg(t));
        TableDataset ds(connection());
        ds.setTableName(t);
        ds.open();
        ds.edit();
        // The name has 16 characters and the column takes 8. The first eight are kept, "длинное-";
        // the limit counts characters, as these eight take 15 bytes in UTF-8.
        ds.setFieldText(QStringLiteral("fname"), QStringLiteral("длинное-имя.xlsx"));
        ds.post();
        QSqlQuery q = r.run(QStringLiteral("SELECT fname FROM %1").arg(t));
        q.next();
        // SQLite accepts the declared size but does not enforce it, so the whole name fits there
        // and must not be cut.
        const QString expected = r.engine() == QLatin1String("sqlite")
                                     ? QStringLiteral("длинное-имя.xlsx")
                                     : QStringLiteral("длинное-");
        QCOMPARE(q.value(0).toString(), expected);
    }

    // Errors name the server and the database and say why; no text holds the password,
    // also where the database's own text quotes it (the password given as the user name,
    // or in the database file's path): there it is masked. A missing SQLite file is
    // refused, never created.
    void connectionErrors()
    {
        Route& r = route();
        // The password holds a semicolon and both kinds of quotes. A message that quoted just a
        // part of a badly split connection string would also matter, so it has to pass whole
        // through each layer of quoting.
        const QString password = QStringLiteral("Wr0ng;'pass\"word");
        // inits and fragments run in parallel: the error of inits[i] must contain fragments[i].
        // Whoever adds a connection string has to add its fragment at the same position.
        QStringList inits;
        QStringList fragments;
        const QString host = qEnvironmentVariable("KORVALEN_TEST_PG_HOST");
        const QString port = qEnvironmentVariable("KORVALEN_TEST_PG_PORT");
        const QString user = qEnvironmentVariable("KORVALEN_TEST_PG_USER");
        const QString goodPassword = qEnvironmentVariable("KORVALEN_TEST_PG_PASSWORD");
        // PostgreSQL through its own provider or through the ODBC driver.
        auto pg = [&](const QString& server, const QString& database, const QString& secret,
                      const QString& login) {
            if (!r.viaOdbc())
                return QStringLiteral("Provider=PostgreSQL;Data Source=%1;Initial Catalog=%2;"
                                      "User ID=%3;Password=%4")
                    .arg(server, database, udlQuote(login), udlQuote(secret));
            const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
            return QStringLiteral("Provider=MSDASQL;Extended Properties=%1;User ID=%2;Password=%3")
                .arg(udlQuote(QStringLiteral("DRIVER={PostgreSQL Unicode};SERVER=%1;PORT=%2;"
                                             "DATABASE=%3")
                                  .arg(server.left(colon), server.mid(colon + 1), database)),
                     udlQuote(login), udlQuote(secret));
        };
        const QString masked = QStringLiteral("***");
        // A password the database's text quotes back (as the user it refused, or in the
        // file's path). Not one of tests/test-passwords.txt: the server logs that user. No
        // ";": the PostgreSQL ODBC driver would see the braces such a user name needs.
        const QString echoed = QStringLiteral("Ech0'd\"back");
        QString missing; // a SQLite file that must not come into being
        if (r.engine() == QLatin1String("sqlite")) {
            // A file of 4096 letters exists and can be opened, but has no SQLite header, so the
            // failure comes only when the database is first read.
            const QString notDb =
                writeFile(QStringLiteral("not a database.db"), QByteArray(4096, 'x'));
            if (!r.viaOdbc()) {
                inits << QStringLiteral("Provider=SQLite;Data Source=/nonexistent/x.db;Password=%1")
                             .arg(udlQuote(password));
                inits << QStringLiteral("Provider=SQLite;Data Source=%1").arg(udlQuote(notDb));
            } else {
                inits << QStringLiteral("Provider=MSDASQL;Extended Properties=\"DRIVER={SQLite3};"
                                        "DATABASE=/nonexistent/x.db;NoCreat=1\";Password=%1")
                             .arg(udlQuote(password));
                inits << QStringLiteral("Provider=MSDASQL;Extended Properties=\"DRIVER={SQLite3};"
                                        "DATABASE=%1\"")
                             .arg(notDb);
            }
            // Two fragments for the two strings added just before, in either branch: the path that
            // does not exist and the file that is no database.
            fragments << QStringLiteral("/nonexistent/x.db") << notDb;
            if (!r.viaOdbc()) {
                missing = m_dir.filePath(QStringLiteral("missing.db"));
                inits << QStringLiteral("Provider=SQLite;Data Source=%1").arg(udlQuote(missing));
                fragments << missing;
                inits << QStringLiteral("Provider=SQLite;Data Source=%1;Password=%2")
                             .arg(udlQuote(m_dir.filePath(echoed + QStringLiteral("/x.db"))),
                                  udlQuote(echoed));
                // The folder in the path is named like the password, so the message must show the
                // path with that part masked.
                fragments << m_dir.filePath(masked + QStringLiteral("/x.db"));
            }
        } else if (r.engine() == QLatin1String("sqlserver")) {
            const QString server = SqlServerRoute::setting(QStringLiteral("Server"));
            const QString login = SqlServerRoute::setting(QStringLiteral("UID"));
            const QString sqlServer =
                QStringLiteral("Provider=SQLOLEDB;Data Source=%1;Initial Catalog=%2;User ID=%3;"
                               "Password=%4");
            inits << sqlServer.arg(udlQuote(server), QStringLiteral("master"), udlQuote(login),
                                   udlQuote(password));
            fragments << QStringLiteral("Login failed");
            // Here the login is right and only the database is wrong, so the error must be about
            // the database's name.
            inits << sqlServer.arg(udlQuote(server), QStringLiteral("no_such_db"), udlQuote(login),
                                   udlQuote(SqlServerRoute::setting(QStringLiteral("PWD"))));
            fragments << QStringLiteral("no_such_db");
            inits << sqlServer.arg(udlQuote(server), QStringLiteral("master"), udlQuote(echoed),
                                   udlQuote(echoed));
            fragments << QStringLiteral("'%1'").arg(masked);
        } else {
            const QString local = host + QLatin1Char(':') + port;
            inits << pg(local, QStringLiteral("postgres"), password, user);
            fragments << QStringLiteral("password authentication failed");
            // The right password with a database that does not exist: the failure comes after the
            // login, so the message names the database.
            inits << pg(local, QStringLiteral("no_such_db"), goodPassword, user);
            fragments << QStringLiteral("\"no_such_db\" does not exist");
            // A port nobody listens on (the server's own port + 1 is not ours to rely on: use 1).
            inits << pg(QStringLiteral("127.0.0.1:1"), QStringLiteral("files"), password, user);
            fragments << QStringLiteral("127.0.0.1:1");
            // The server names the user it refused: here that is the password.
            inits << pg(local, QStringLiteral("postgres"), echoed, echoed);
            fragments << QStringLiteral("\"%1\"").arg(masked);
            if (r.viaOdbc()) { // the password inside the ODBC string is masked too
                inits << QStringLiteral("Provider=MSDASQL;Extended Properties=%1")
                             .arg(udlQuote(QStringLiteral("DRIVER={PostgreSQL Unicode};SERVER=%1;"
                                                          "PORT=%2;DATABASE=postgres;UID=%3;"
                                                          "PWD={%4}")
                                               .arg(host, port, user, password)));
                fragments << QStringLiteral("password authentication failed");
            }
        }
        // Each string gets a folder and a Settings.udl of its own, and each pass a new connection,
        // so that no earlier failure can influence the next.
        for (int i = 0; i < inits.size(); ++i) {
            const QString folder = m_dir.filePath(QStringLiteral("bad%1").arg(i));
            QDir().mkpath(folder);
            QFile f(folder + QStringLiteral("/Settings.udl"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[oledb]\r\n" + inits[i].toUtf8() + "\r\n");
            f.close();
            Connection c;
            c.setConnectionString(QStringLiteral("FILE NAME=") + f.fileName());
            // Setting the connection string stands outside the check, so it must not fail. The
            // connection is made, and refused, when the table names are asked for.
            const QString message = errorOf([&] { c.tableNames(); });
            QVERIFY2(!message.isEmpty(), "no error");
            QVERIFY2(message.contains(fragments[i]), qPrintable(message));
            QVERIFY2(!message.contains(password) && !message.contains(echoed), qPrintable(message));
            // Checked for PostgreSQL only, whose strings are the ones that use this password.
            // Elsewhere the variable may be unset, and every text contains an empty string, so the
            // check would fail for no reason.
            QVERIFY2(!message.contains(goodPassword) || r.engine() != QLatin1String("postgresql"),
                     qPrintable(message));
            const QString source = r.viaOdbc() ? QStringLiteral("источник данных ODBC")
                                               : QStringLiteral("сервер PostgreSQL");
            if (r.engine() == QLatin1String("postgresql"))
                QVERIFY2(message.contains(source), qPrintable(message));
            if (r.engine() == QLatin1String("sqlserver"))
                QVERIFY2(message.contains(QStringLiteral("сервер SQL Server")),
                         qPrintable(message));
            // A failed attempt must leave the object unconnected, not half open.
            QVERIFY(!c.connected());
        }
        // Only the route through SQLite's own driver fills in this path. Opening a missing file
        // would create it by SQLite's default, which would hide a mistyped path behind an empty
        // database.
        if (!missing.isEmpty())
            QVERIFY(!QFileInfo::exists(missing));
    }
};

// Creates a QCoreApplication and no GUI, which is enough: slowPost() needs an event loop for its
// timer, and nothing here opens a window.
QTEST_GUILESS_MAIN(TestDataset)
#include "tst_dataset.moc"
