#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace korvalen::cli {

// What the command line prints. Records go to standard output, one line each: tab-separated
// text, or with --json one compact JSON object per line, the last line being the summary.
// Messages and the text summary go to standard error. With --json every run ends with exactly
// one summary, also a run that a usage or configuration error ends (fail).
class Output
{
public:
    explicit Output(bool json) : m_json(json) {}

    bool json() const { return m_json; }
    // One record: the text line (fields joined by tabs) or the JSON object.
    void record(const QStringList& fields, const QJsonObject& object) const;
    // A message for the user on standard error (text mode and JSON alike), capitalised.
    void message(const QString& text) const;
    // The closing summary: the text on standard error, or the object with "summary": true
    // on standard output, the text (when there is one) as its "message".
    void summary(const QString& text, QJsonObject object) const;
    // A run that ends with an error: the message on standard error, then, unless the command
    // has printed its summary already, the summary {command, exitCode, message} (command null
    // when none was recognised). hint follows the message on standard error only.
    void fail(const QString& command, int exitCode, const QString& text,
              const QString& hint = {}) const;

private:
    bool m_json;
    mutable bool m_summarized = false;
};

// The progress target of the transfers (integer properties "Min", "Max", "Position"), drawn
// as one line on standard error when it is a terminal: file n of m, percent, bytes, rate.
// When standard error is not a terminal it draws nothing.
class ProgressLine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int Min READ min WRITE setMin)
    Q_PROPERTY(int Max READ max WRITE setMax)
    Q_PROPERTY(int Position READ position WRITE setPosition)

public:
    ProgressLine();
    ~ProgressLine() override;

    int min() const { return m_min; }
    int max() const { return m_max; }
    int position() const { return m_position; }
    void setMin(int value) { m_min = value; }
    void setMax(int value) { m_max = value; }
    void setPosition(int value);

    // Starts the line for file n of m, bytes the size that moves (0 when unknown).
    void startItem(int n, int m, const QString& label, qint64 bytes);
    // Clears the line.
    void endItem();

private:
    void draw();

    bool m_tty;
    int m_min = 0;
    int m_max = 100;
    int m_position = 0;
    int m_n = 0;
    int m_m = 0;
    QString m_label;
    qint64 m_bytes = 0;
    QElapsedTimer m_started;
    QElapsedTimer m_drawn;
    bool m_shown = false;
};

} // namespace korvalen::cli
