#pragma once

// Starts tds_recorder.py (a TDS responder that records what the client sends) on a free
// loopback port with the rules given, and reads back what it recorded.

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <stdexcept>

namespace korvalen::testing {

class WireRecorder
{
public:
    // rules: {"rules": [...], "blobs": {...}} as tds_recorder.py describes them.
    explicit WireRecorder(const QJsonObject& rules)
    {
        const QString rulesPath = m_dir.filePath(QStringLiteral("rules.json"));
        QFile f(rulesPath);
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(rules).toJson()) < 0)
            throw std::runtime_error("cannot write the recorder's rules");
        f.close();
        m_process.setProgram(QStandardPaths::findExecutable(QStringLiteral("python3")));
        m_process.setArguments({QStringLiteral(KORVALEN_SOURCE_DIR "/tests/data/tds_recorder.py"),
                                rulesPath, logPath()});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("python3 does not start: " +
                                     m_process.errorString().toStdString());
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000))
                throw std::runtime_error("the recorder did not say its port");
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("port "))
            throw std::runtime_error("the recorder said " + line.toStdString());
        m_port = line.mid(5).toInt();
    }
    ~WireRecorder()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    WireRecorder(const WireRecorder&) = delete;
    WireRecorder& operator=(const WireRecorder&) = delete;

    int port() const { return m_port; }
    // Lets a held answer go (a rule's "hold").
    void release() { m_process.write("release\n"); }
    // Whether a statement's answer is held now or was (read without parsing the whole log).
    bool held() const
    {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return false;
        while (!f.atEnd()) {
            if (f.readLine().startsWith(R"({"kind": "hold")"))
                return true;
        }
        return false;
    }
    QString folder() const { return m_dir.path(); }

    // Every request recorded so far, in order.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> result;
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return result;
        while (!f.atEnd()) {
            const QByteArray line = f.readLine().trimmed();
            if (!line.isEmpty())
                result << QJsonDocument::fromJson(line).object();
        }
        return result;
    }

    // The requests so far once one of this kind is among them: the recorder writes what it
    // notes after the client has gone (a TLS handshake the client gave up) a moment later.
    QList<QJsonObject> requestsWith(const QString& kind, int waitMs = 10000) const
    {
        QDeadlineTimer deadline(waitMs);
        for (;;) {
            const QList<QJsonObject> all = requests();
            for (const QJsonObject& r : all) {
                if (r.value(QStringLiteral("kind")).toString() == kind)
                    return all;
            }
            if (deadline.hasExpired())
                return all;
            QThread::msleep(10);
        }
    }

private:
    QString logPath() const { return m_dir.filePath(QStringLiteral("log.jsonl")); }

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

} // namespace korvalen::testing
