#pragma once

// The hot standby scripts/pg-server starts beside the test PostgreSQL server: a streaming
// replica on a port of its own, read-only.

#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThread>
#include <QVariant>
#include <utility>

namespace korvalen::testing {

// The standby's port; empty when the run has none.
inline QString standbyPort()
{
    return qEnvironmentVariable("KORVALEN_TEST_PG_STANDBY_PORT");
}

// What a test without a standby says as it skips.
inline const char* noStandby()
{
    return "KORVALEN_TEST_PG_STANDBY_PORT not set: no standby for this run (scripts/test starts "
           "one)";
}

// A Data Link init string of the primary with the standby's port in place of the primary's
// (Data Source=host:port, or PORT= inside an ODBC string).
inline QString onStandby(QString initString)
{
    const QString port = qEnvironmentVariable("KORVALEN_TEST_PG_PORT");
    for (const auto& [before, after] : {std::pair{QStringLiteral(":"), QStringLiteral(";")},
                                        std::pair{QStringLiteral("PORT="), QStringLiteral(";")}})
        initString.replace(before + port + after, before + standbyPort() + after);
    return initString;
}

// Whether the standby has replayed, within 30 s, everything primary (a connection to the
// primary) has written so far.
inline bool standbyCaughtUp(const QSqlDatabase& primary)
{
    QSqlQuery at(primary);
    if (!at.exec(QStringLiteral("SELECT pg_current_wal_lsn()::text")) || !at.next())
        return false;
    const QString lsn = at.value(0).toString();
    const QString name = QStringLiteral("standby-check");
    bool caughtUp = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(qEnvironmentVariable("KORVALEN_TEST_PG_HOST"));
        db.setPort(standbyPort().toInt());
        db.setUserName(qEnvironmentVariable("KORVALEN_TEST_PG_USER"));
        db.setPassword(qEnvironmentVariable("KORVALEN_TEST_PG_PASSWORD"));
        db.setDatabaseName(qEnvironmentVariable("KORVALEN_TEST_PG_DB"));
        const QDeadlineTimer deadline(30000);
        while (!caughtUp && !deadline.hasExpired() && db.open()) {
            QSqlQuery q(db);
            caughtUp =
                q.exec(
                    QStringLiteral("SELECT pg_last_wal_replay_lsn() >= '%1'::pg_lsn").arg(lsn)) &&
                q.next() && q.value(0).toBool();
            if (!caughtUp)
                QThread::msleep(50);
        }
    }
    QSqlDatabase::removeDatabase(name);
    return caughtUp;
}

} // namespace korvalen::testing
