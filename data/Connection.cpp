/*
 * Turns a connection string into a backend that is created on first use and kept for later calls.
 * setConnected does the opening and closing; backend() goes through it, while the catalog reads go
 * through withReconnect. Settings made before a backend exists wait in members and are handed over
 * when it is created.
 */
#include "data/Connection.h"

#include "common/Error.h"
#include "data/Backend.h"
#include "data/Reconnect.h"
#include "data/Udl.h"

namespace korvalen::data {

namespace {

UdlSettings settingsFor(const QString& connectionString)
{
    const QString origin = QStringLiteral("строка подключения");
    const auto pairs = splitInitString(connectionString, origin);
    const QString file = pairs.value(QStringLiteral("file name"));
    if (!file.isEmpty())
        return readUdlFile(file);
    // value() gives an empty string for a missing key too, so contains() tells "FILE NAME=" from a
    // string without that key, which is parsed as the settings themselves.
    if (pairs.contains(QStringLiteral("file name")))
        throw Error(
            QStringLiteral("В строке подключения пустое имя файла подключения (FILE NAME)"));
    return parseInitString(connectionString, origin);
}

} // namespace

Connection::Connection() = default;

Connection::~Connection() = default;

void Connection::setConnectionString(const QString& connectionString)
{
    if (connectionString == m_connectionString)
        return;
    // Closing comes first: if it throws, the old string stays paired with its backend.
    setConnected(false);
    m_connectionString = connectionString;
}

QString Connection::connectionString() const
{
    return m_connectionString;
}

void Connection::setHashCheck(bool on)
{
    m_hashCheck = on;
    if (m_backend)
        m_backend->setHashCheck(on);
}

void Connection::setConnected(bool connected)
{
    // A call that runs aside (while the window processes events) keeps its backend: an event
    // handler may not close or reopen it meanwhile.
    if (!connected) {
        if (m_backend)
            m_backend->requireIdle();
        m_backend.reset();
        return;
    }
    if (m_backend && m_backend->alive()) // also while a call runs aside (alive)
        return;
    // A backend that is no longer alive, or whose open() threw, is kept and opened again as it is;
    // the connection string and its file are read anew only after setConnected(false) has dropped
    // it.
    if (!m_backend) {
        if (m_connectionString.trimmed().isEmpty())
            throw Error(QStringLiteral("Не задана строка подключения"));
        m_backend = createBackend(settingsFor(m_connectionString));
        m_backend->setHashCheck(m_hashCheck);
        m_backend->setBatch(m_batch);
        m_backend->setReadsStoppable(m_readsStoppable);
    }
    m_backend->open();
}

bool Connection::connected() const
{
    return m_backend && m_backend->isOpen() && !m_backend->broken();
}

QStringList Connection::tableNames()
{
    return withReconnect(*this, [](Backend& b) { return b.tableNames(); });
}

QList<FieldDef> Connection::fields(const QString& table)
{
    const TableInfo info = withReconnect(*this, [&](Backend& b) { return b.tableInfo(table); });
    QList<FieldDef> result;
    for (const ColumnInfo& c : info.columns)
        result.append(FieldDef{c.name, c.kind, c.typeName, c.unique});
    return result;
}

Backend& Connection::backend()
{
    // The reference holds until setConnected(false) or a changed connection string destroys the
    // backend.
    setConnected(true);
    return *m_backend;
}

} // namespace korvalen::data
