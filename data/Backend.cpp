/*
 * Carries a connection's life from registering a Qt SQL driver to removing it, and runs statements
 * on it with one common way of failing. A concrete backend calls addDatabase, sets up the handle
 * it gets and calls openDatabase; then begin, exec and commit or rollback do the work. A statement
 * that fails in exec ends in failStatement, which settles the transaction before it throws. The
 * flags m_awaiting, m_inTransaction, m_suspect and m_broken carry state from one call to the next:
 * they decide whether a statement may start, be repeated, be rolled back or needs the link checked
 * first. The free functions create the backend for the settings, word values and sizes for
 * display, and move BLOB bytes.
 */
#include "data/Backend.h"

#include "common/Cancel.h"
#include "common/Error.h"
#include "common/Pump.h"
#include "common/SystemError.h"
#include "data/Catalog.h"
#include "data/OdbcBackend.h"
#include "data/PgBackend.h"
#include "data/Sha256.h"
#include "data/SqliteBackend.h"

#include <atomic>
#include <iterator>
#include <optional>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileDevice>
#include <QLocale>
#include <QScopeGuard>
#include <QTime>
#include <vector>

namespace korvalen::data {

// The result refers into table.columns, so it lives no longer than the table passed in.
const ColumnInfo& findColumn(const TableInfo& table, const QString& name)
{
    if (const ColumnInfo* c = table.column(name))
        return *c;
    const ColumnInfo* found = nullptr;
    int matches = 0;
    for (const ColumnInfo& c : table.columns) {
        if (c.name.compare(name, Qt::CaseInsensitive) == 0) {
            found = &c;
            ++matches;
        }
    }
    // With columns "Name" and "NAME", asking for "NAME" returns at the exact match above, while
    // "name" counts two matches and is refused rather than guessed.
    if (matches != 1)
        throw Error(QStringLiteral("В таблице «%1» нет поля «%2»").arg(table.name, name));
    return *found;
}

const ColumnInfo* TableInfo::column(const QString& columnName) const
{
    for (const ColumnInfo& c : columns) {
        if (c.name == columnName)
            return &c;
    }
    return nullptr;
}

Backend::Backend(UdlSettings settings) : m_settings(std::move(settings))
{
    // Qt keeps connections in one registry by name, where adding a name again replaces the earlier
    // connection; the counter gives each backend its own ("korvalen-1", "korvalen-2"), whichever
    // thread creates it.
    static std::atomic<int> counter{0};
    m_connectionName = QStringLiteral("korvalen-%1").arg(++counter);
}

Backend::~Backend()
{
    // The derived part is already destroyed here, so close() must not come to depend on a virtual
    // method.
    close();
}

QSqlDatabase& Backend::addDatabase(const QString& driver)
{
    // Reopening uses the same connection name, so the earlier registration and its statements have
    // to go first.
    close();
    if (!QSqlDatabase::isDriverAvailable(driver))
        raise(QStringLiteral("нет драйвера Qt SQL %1").arg(driver),
              QStringLiteral("установите пакет драйвера"));
    m_db = QSqlDatabase::addDatabase(driver, m_connectionName);
    return m_db;
}

namespace {

bool containsAny(const QString& text, std::initializer_list<const char*> parts)
{
    for (const char* part : parts) {
        if (text.contains(QLatin1String(part), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

// The order of the tests decides, since a general connection state can come with a more telling
// reason: state "08001" with "password authentication failed" is reported as a refused login, not
// as a silent server. An empty state matches no prefix and leaves the choice to the reason.
QString Backend::openFailureText(const QString& state, const QString& reason)
{
    // Client libraries and drivers say it in their own words; these are the words of libpq,
    // psqlODBC, FreeTDS and the system's resolver.
    if (state.startsWith(QLatin1String("28")) ||
        containsAny(reason, {"password authentication failed", "authentication failed",
                             "no pg_hba.conf entry", "login failed", "no password supplied",
                             "password is required"}))
        return QStringLiteral("не удалось подключиться: сервер отказал во входе — проверьте "
                              "имя пользователя и пароль (User ID, Password) в файле "
                              "подключения Settings.udl");
    // Tested before the "08" states below, which would otherwise report a misspelt server name as
    // a server that does not answer.
    if (containsAny(reason, {"could not translate host name", "name or service not known",
                             "unknown host", "nodename nor servname",
                             "temporary failure in name resolution", "no such host"}))
        return QStringLiteral("не удалось подключиться: имя сервера не найдено — проверьте "
                              "имя сервера (Data Source, Server) в файле подключения "
                              "Settings.udl");
    if (state.startsWith(QLatin1String("08")) || state.startsWith(QLatin1String("HYT")) ||
        containsAny(reason, {"connection refused", "timeout expired", "timed out",
                             "no route to host", "network is unreachable", "could not connect",
                             "unavailable or does not exist", "unable to connect"}))
        return QStringLiteral("не удалось подключиться: сервер не отвечает — проверьте имя "
                              "сервера и порт (Data Source, Server, Port) в файле подключения "
                              "Settings.udl и что сервер запущен и доступен по сети");
    return QStringLiteral("не удалось подключиться");
}

void Backend::openDatabase(bool aside)
{
    // A link that never worked is not a lost one: the reason says why it was not made.
    if (!(aside ? runAside([this] { return m_db.open(); }) : m_db.open())) {
        const QSqlError error = m_db.lastError();
        QString reason = error.databaseText().trimmed();
        if (reason.isEmpty())
            reason = error.driverText().trimmed();
        // Throws, so the flags below are reset only for a link that was really made.
        raise(openFailure(error.nativeErrorCode(), reason), reason);
    }
    m_broken = false;
    m_suspect = false;
    m_inTransaction = false;
    // What was learned about writing belonged to the earlier link; readOnlyReason asks again on
    // this one.
    m_writable = false;
    ++m_generation;
}

QString Backend::readOnlyReason()
{
    if (m_writable)
        return {};
    const QString state = readOnlyState();
    m_writable = state.isEmpty();
    return m_writable ? QString() : where() + QStringLiteral(": ") + state;
}

void Backend::close()
{
    m_prepared.clear(); // the statements are freed while their connection still exists
    m_described.clear();
    // Nothing is registered before the first addDatabase or after an earlier close, so repeated
    // calls end here.
    if (!m_db.isValid())
        return;
    m_db.close();
    // removeDatabase expects no handle on the connection to remain, so the member gives up its own
    // first.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
    m_inTransaction = false;
}

QString Backend::quoteIdentifier(const QString& name) const
{
    return doubleQuote(name);
}

QSqlQuery Backend::newQuery()
{
    return QSqlQuery(m_db);
}

namespace {

// Another handle on the same query and result. Qt discourages such copies because they share
// the result; a kept statement is shared that way with the caller on purpose (QueryUse::Read:
// the caller reads its rows before the statement runs again).
QSqlQuery sharedQuery(const QSqlQuery& query)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return QSqlQuery(query);
    QT_WARNING_POP
}

// The database's words for a failed statement, else the driver's.
QString reasonOf(const QSqlError& error)
{
    const QString reason = error.databaseText().trimmed();
    return reason.isEmpty() ? error.driverText().trimmed() : reason;
}

} // namespace

// Without parameters the text runs directly. With them it is prepared, and where the backend keeps
// statements and the caller only reads, the query is stored under its text and later calls just
// bind new values. A failure outside a transaction may be repeated; any other goes to
// failStatement, which does not return.
QSqlQuery Backend::exec(const QString& sql, const QVariantList& params, QueryUse use)
{
    requireIdle();
    // Bounds the prepared statements a connection keeps; the data layer uses a few dozen.
    constexpr qsizetype MaxPrepared = 64;
    const bool keep = use == QueryUse::Read && !params.isEmpty() && keepsPrepared();
    // The end iterator stands for "not kept" too, so a Cursor query never picks up a shared
    // result.
    const auto found = keep ? m_prepared.constFind(sql) : m_prepared.cend();
    const bool prepared = found != m_prepared.cend();
    QSqlQuery query = prepared ? sharedQuery(*found) : newQuery();
    if (!prepared)
        query.setForwardOnly(true);
    bool ok = false;
    if (params.isEmpty()) {
        ok = query.exec(sql); // not prepared: some statements (BEGIN, COMMIT) cannot be
    } else if (prepared || query.prepare(sql)) {
        if (keep && !prepared) {
            // The whole set is dropped, not one entry: with 64 kept, the next new text leaves just
            // itself. A query a caller still holds shares its result and outlives the clearing.
            if (m_prepared.size() >= MaxPrepared)
                m_prepared.clear();
            m_prepared.insert(sql, sharedQuery(query));
        }
        for (qsizetype i = 0; i < params.size(); ++i)
            query.bindValue(int(i), params[i]);
        ok = query.exec();
    }
    if (ok)
        return query;
    // A failed statement is not reused; the next call with this text prepares it anew.
    m_prepared.remove(sql);
    // Inside a transaction a repeat is ruled out, since the failure may have undone the statements
    // before it. The repeat goes through exec as a whole, so retryStatement is asked again if that
    // fails too.
    if (!m_inTransaction && retryStatement(query.lastError())) {
        query = QSqlQuery();
        return exec(sql, params, use);
    }
    failStatement(query.lastError(), &query);
}

void Backend::failStatement(const QSqlError& error, QSqlQuery* failed)
{
    // Comes first because a statement stopped by a cancel is not an error to report as one.
    raiseIfStopped(failed);
    // A failed statement ends the transaction (PostgreSQL refuses everything after it
    // anyway); ending it before the statement is freed lets the driver free it.
    if (m_inTransaction && !linkLost(error))
        rollback();
    if (failed)
        *failed = QSqlQuery();
    // Decided before the general raise, which would mark the link as suspect and forget the table
    // descriptions.
    if (recordBusy(error))
        raiseBusy(reasonOf(error));
    raise(QStringLiteral("ошибка запроса"), error);
}

void Backend::raiseBusy(const QString& reason)
{
    // The server answered: the link is fine, and nothing about the table has changed.
    throw RecordBusy(scrub(QStringLiteral("%1: запись занята другим пользователем, повторите "
                                          "попытку позже: %2")
                               .arg(where(), reason)));
}

// The cancel mode has no effect here, as exec blocks until the statement ends. For a statement
// returning rows, all are counted but only the last one's values are kept.
Backend::LongResult Backend::runLong(const QString& sql, const QVariantList& params,
                                     bool returnsRows, OnCancel)
{
    QSqlQuery query = exec(sql, params);
    LongResult result;
    if (!returnsRows) {
        // Qt gives -1 when the driver cannot tell the count.
        result.rows = query.numRowsAffected();
        return result;
    }
    while (query.next()) {
        ++result.rows;
        result.returned.clear();
        for (int i = 0; i < query.record().count(); ++i)
            result.returned << query.value(i);
    }
    return result;
}

void Backend::requireIdle()
{
    // The connection is not free before the statement it waits for has ended.
    if (m_awaiting)
        throw Error(QStringLiteral("%1: соединение занято выполнением предыдущего запроса; "
                                   "повторите после его завершения")
                        .arg(where()));
}

// While the flag is set, an event handler that calls exec is refused, rollback does nothing and
// alive answers true without touching the link.
bool Backend::awaitStatement(const std::function<bool(int ms)>& waitEnded,
                             const std::function<void()>& stop)
{
    m_awaiting = true;
    // Clears the flag on an exception as well; left set, it would make every later statement be
    // refused.
    const auto done = qScopeGuard([this] { m_awaiting = false; });
    return AwaitPumping(waitEnded, stop);
}

void Backend::pumpInside(EventPump& pump)
{
    m_awaiting = true;
    // The flag goes to false, not back to an earlier value, so a guarded call ending inside
    // another would lift the outer guard too.
    const auto done = qScopeGuard([this] { m_awaiting = false; });
    pump.pump();
}

void Backend::beginWrite()
{
    beginRead();
}

void Backend::beginRead()
{
    begin(QStringLiteral("BEGIN"));
}

void Backend::begin(const QString& statement)
{
    if (!statement.isEmpty())
        exec(statement);
    // Set only after the statement succeeded: a failed BEGIN throws above and leaves nothing to
    // roll back.
    m_inTransaction = true;
}

void Backend::commit()
{
    // The flag stays set while COMMIT runs, so exec does not repeat a failed COMMIT and
    // failStatement still rolls back if the link is there.
    runLong(QStringLiteral("COMMIT"), {}, false, OnCancel::Finish);
    m_inTransaction = false;
}

void Backend::rollback() noexcept
{
    // The statement under way is the transaction owner's; it rolls back once that ends.
    if (!m_inTransaction || m_awaiting)
        return;
    // Cleared before the statement runs, so the transaction counts as ended whatever ROLLBACK
    // answers.
    m_inTransaction = false;
    if (m_broken || !isOpen())
        return;
    // Runs on a query of its own, not through exec, whose exceptions would end the program in a
    // noexcept function.
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("ROLLBACK")) && linkLost(query.lastError()))
        m_broken = true;
}

QString Backend::scrub(const QString& text) const
{
    QString result = text;
    for (const QString& secret : secretsOf(m_settings))
        result = withoutSecret(result, secret);
    return result;
}

bool Backend::alive()
{
    // A call under way has the link: whoever asks meets requireIdle next.
    if (m_awaiting)
        return true;
    if (m_broken || !isOpen())
        return false;
    // The check costs a round trip, so it is made only after a failure. Inside a transaction it is
    // put off, and m_suspect stays set for the next call after it.
    if (!m_suspect || m_inTransaction)
        return true;
    // Bypasses exec, which would throw where a plain yes or no is wanted.
    QSqlQuery query = newQuery();
    if (query.exec(QStringLiteral("SELECT 1")))
        m_suspect = false;
    else
        m_broken = true;
    return !m_broken;
}

void Backend::raise(const QString& what, const QSqlError& error)
{
    const bool lost = linkLost(error);
    raiseStatementFailure(what, reasonOf(error), lost);
}

void Backend::raiseStatementFailure(const QString& what, const QString& reason, bool lost)
{
    m_suspect = true;
    if (lost) {
        m_broken = true;
        m_inTransaction = false;
    }
    // Tests m_broken, not lost: the rollback in failStatement may have found the link gone
    // although the statement's own error did not show it.
    if (m_broken)
        raise(what, QStringLiteral("связь с сервером потеряна (%1)").arg(reason));
    raise(what, reason);
}

void Backend::requireOneRecord(const TableInfo& table, int rows)
{
    // Only 0 and counts above 1 raise; a negative, unknown count passes.
    if (rows == 0)
        raise(QStringLiteral("запись таблицы «%1» больше не существует").arg(table.name),
              QStringLiteral("0 строк"));
    if (rows > 1)
        raise(QStringLiteral("запись таблицы «%1» нельзя определить однозначно").arg(table.name),
              QStringLiteral("несколько строк"));
}

// Cuts the source into pieces of ChunkSize: 2,621,440 bytes go as chunks 0, 1 and 2 at offsets 0,
// 1,048,576 and 2,097,152, the last of 524,288 bytes. Exactly size bytes are sent, even if the
// file has grown since.
void Backend::sendChunks(QFile& source, qint64 size, const BlobProgress& progress,
                         const ChunkSender& send)
{
    // Forgotten first, so an upload that throws midway leaves no digest of an earlier one behind.
    m_sentDigest.clear();
    std::optional<Sha256> digest;
    // The column name is a dummy: only whether the backend has an expression at all matters here.
    if (m_hashCheck && !storedHashSql(QStringLiteral("x")).isEmpty())
        digest.emplace();
    std::vector<char> buffer(std::size_t(std::min(size, ChunkSize)));
    qint64 index = 0;
    for (qint64 done = 0; done < size; ++index) {
        const qint64 n = std::min(ChunkSize, size - done);
        readChunk(source, buffer.data(), n);
        send(index, done, buffer.data(), n);
        if (digest)
            digest->add(buffer.data(), n);
        done += n;
        if (progress)
            progress(done, size);
    }
    if (digest)
        m_sentDigest = digest->result();
}

QString Backend::storedLengthSql(const QString& quotedColumn) const
{
    return QStringLiteral("octet_length(%1)").arg(quotedColumn);
}

QString Backend::storedHeadSql(const QString& quotedColumn) const
{
    // SUBSTRING counts from 1, so this takes bytes 1 and 2. When exactValueSql wraps the
    // expression, the value read has to go through storedHead to become bytes again.
    const QString head = QStringLiteral("SUBSTRING(%1, 1, 2)").arg(quotedColumn);
    const QString exact = exactValueSql(head);
    return exact.isEmpty() ? head : exact;
}

QByteArray Backend::storedHead(const QVariant& read) const
{
    return exactValue(read).toByteArray();
}

QString Backend::storedHashSql(const QString&) const
{
    return {};
}

TableInfo Backend::describe(const QString& table, bool anew)
{
    const auto found = m_described.constFind(table);
    // With anew the lookup is passed over, but the fresh description still replaces the kept one
    // below.
    if (!anew && found != m_described.cend())
        return *found;
    TableInfo info = tableInfo(table);
    if (keepsDescriptions())
        m_described.insert(table, info);
    return info;
}

void Backend::raise(const QString& what, const QString& reason)
{
    // A table changed by someone else shows itself as an error first.
    m_described.clear();
    // The three texts are filled in by one arg call, so a "%1" inside a driver's message is not
    // taken for a placeholder.
    throw Error(scrub(QStringLiteral("%1: %2: %3").arg(where(), what, reason)));
}

std::unique_ptr<Backend> createBackend(const UdlSettings& settings)
{
    switch (settings.kind) {
    case ProviderKind::Sqlite:
        return std::make_unique<SqliteBackend>(settings);
    case ProviderKind::PostgreSql:
        return std::make_unique<PgBackend>(settings);
    case ProviderKind::SqlServer:
    case ProviderKind::Odbc:
        return std::make_unique<OdbcBackend>(settings);
    }
    // Reached for a kind without a case above. No backend exists yet to name the database, so the
    // message names the connection file.
    throw Error(QStringLiteral("Файл подключения «%1»: неизвестный поставщик «%2»")
                    .arg(settings.origin, settings.provider));
}

QString valueText(const QVariant& value)
{
    if (value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float:
        // Gives 0.1 as "0.1", not as a long run of digits.
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QTime: {
        const QTime t = value.toTime();
        // Milliseconds appear only when there are some: 08:30 gives "08:30:00", a quarter of a
        // second later "08:30:00.250".
        return t.toString(t.msec() ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        return dt.toString(dt.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                            : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    default:
        return value.toString();
    }
}

bool sameValue(const QVariant& a, const QVariant& b)
{
    // Settled before the comparison of contents, so that a null and an empty text stay different.
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    return a == b;
}

QString sizeText(qint64 bytes)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    QString text = russian.toString(bytes) + QStringLiteral(" байт");
    if (bytes < 1000)
        return text;
    static const char* const units[] = {"КБ", "МБ", "ГБ", "ТБ"};
    // 1,000,000,000 bytes are 976,562.5 КБ, which the loop turns into 953.67 МБ, shown as "954
    // МБ".
    double value = double(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1,000 of a unit and more is shown in the next: "0,99 ГБ", never "1 023 МБ".
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // The limits lie where rounding would add a digit: 9.996 would become "10,00" with two
    // decimals, so it gets one and reads "10,0"; 99.96 likewise reads "100".
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    return text + QStringLiteral(" (%1 %2)")
                      .arg(russian.toString(value, 'f', decimals), QString::fromUtf8(units[unit]));
}

void writeChunk(QIODevice& sink, const char* data, qint64 size)
{
    // A write cut short (the device filled up) carries no error of its own: writing the
    // rest meets the failure and its reason.
    while (size > 0) {
        const qint64 n = sink.write(data, size);
        // Zero counts as a failure too, or the loop would repeat the same write without end.
        if (n <= 0) {
            // Only a file device has a name and a system error to give; another sink leaves the
            // name empty and supplies its own text.
            const auto* file = qobject_cast<QFileDevice*>(&sink);
            throw Error(QStringLiteral("Не удалось записать файл «%1»: %2")
                            .arg(file ? file->fileName() : QString(),
                                 file ? SystemReason(*file) : sink.errorString()));
        }
        data += n;
        size -= n;
    }
}

// Returns only with all size bytes in data, which must have room for them; one read may bring
// fewer, so the loop goes on behind what has arrived.
void readChunk(QFile& source, char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 n = source.read(data + done, size - done);
        if (n < 0)
            throw Error(QStringLiteral("Не удалось прочитать файл «%1»: %2")
                            .arg(source.fileName(), SystemReason(source)));
        // End of file before the expected size. Without the throw, done would stop growing and the
        // loop would not end.
        if (n == 0)
            throw Error(
                QStringLiteral("Файл «%1» стал короче во время чтения").arg(source.fileName()));
        done += n;
    }
}

} // namespace korvalen::data
