#pragma once

#include <chrono>
#include <QString>

namespace korvalen::data {

// What the SQL Server Browser (UDP port 1434 of the server's host) said about a named
// instance.
struct BrowserAnswer
{
    enum class Outcome
    {
        Port,        // the instance listens on TCP port `port`
        NoTcp,       // the instance is known but takes no TCP connections
        NoAnswer,    // no answer in time: no Browser, a firewall, or no such instance
        Refused,     // the host said nothing listens on UDP 1434
        UnknownHost, // the host name does not resolve; `detail` says why
    };
    Outcome outcome = Outcome::NoAnswer;
    int port = -1;
    QString detail;
};

// Asks the Browser of every address of the host for the instance's TCP port (SSRP's
// CLNT_UCAST_INST), sending again every half second, and waits at most `wait`.
BrowserAnswer askSqlBrowser(const QString& host, const QString& instance,
                            std::chrono::milliseconds wait);

} // namespace korvalen::data
