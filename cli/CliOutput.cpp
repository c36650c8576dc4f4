/*
 * Turns results, messages and progress into text on the two standard streams. Records and JSON
 * summaries go to stdout, while messages, text summaries and the progress bar go to stderr, so a
 * script can read stdout alone. Whole lines pass through one helper that flushes; the bar is an
 * unfinished line that its next redraw overwrites. Printing a summary sets a flag that the failure
 * path reads, so a JSON run already summed up gets no second summary.
 */
#include "cli/CliOutput.h"

#include "common/MessageBox.h"

#include <cstdio>
#include <QJsonDocument>
#include <unistd.h>

namespace korvalen::cli {

namespace {

// Flushes after each line, so a reader on a pipe gets a record as soon as it is made.
void writeLine(FILE* stream, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString sizeText(double bytes)
{
    // The limit of 4 keeps the index inside the five units. 1536 gives "1.5 КиБ"; 500 stays "500
    // Б", without decimals.
    static const char* const units[] = {"Б", "КиБ", "МиБ", "ГиБ", "ТиБ"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    return QString::number(bytes, 'f', unit == 0 ? 0 : 1) + QLatin1Char(' ') +
           QString::fromUtf8(units[unit]);
}

} // namespace

void Output::record(const QStringList& fields, const QJsonObject& object) const
{
    if (m_json)
        writeLine(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    else
        writeLine(stdout, fields.join(QLatin1Char('\t')));
}

void Output::message(const QString& text) const
{
    writeLine(stderr, QStringLiteral("korvalen-cli: ") + MessageText(text));
}

void Output::summary(const QString& text, QJsonObject object) const
{
    m_summarized = true;
    if (m_json) {
        object.insert(QStringLiteral("summary"), true);
        if (!text.isEmpty())
            object.insert(QStringLiteral("message"), text);
        writeLine(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    } else if (!text.isEmpty()) {
        writeLine(stderr, text);
    }
}

void Output::fail(const QString& command, int exitCode, const QString& text,
                  const QString& hint) const
{
    message(hint.isEmpty() ? text : text + QLatin1Char('\n') + hint);
    if (m_json && !m_summarized)
        summary(text, QJsonObject{{QStringLiteral("command"),
                                   command.isEmpty() ? QJsonValue() : QJsonValue(command)},
                                  {QStringLiteral("exitCode"), exitCode}});
}

ProgressLine::ProgressLine() : m_tty(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine()
{
    endItem();
}

void ProgressLine::setPosition(int value)
{
    // Kept even when no redraw follows. Reaching m_max bypasses the 100 ms limit, so the full bar
    // gets drawn.
    m_position = value;
    // A few redraws a second are enough for the eye.
    if (m_tty && (!m_drawn.isValid() || m_drawn.hasExpired(100) || value == m_max))
        draw();
}

void ProgressLine::startItem(int n, int m, const QString& label, qint64 bytes)
{
    m_n = n;
    m_m = m;
    m_label = label;
    m_bytes = bytes;
    m_position = m_min;
    m_started.start();
    m_drawn.invalidate();
    if (m_tty)
        draw();
}

void ProgressLine::endItem()
{
    if (m_tty && m_shown) {
        // Returns to column 0 and erases to the end of the line, so later output does not start
        // behind the bar.
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }
    m_shown = false;
}

void ProgressLine::draw()
{
    m_drawn.start();
    // The floor of 1 avoids dividing by zero when Max equals Min; the clamp keeps the repeat
    // counts below between 0 and Width.
    const int range = std::max(1, m_max - m_min);
    const double share = std::clamp(double(m_position - m_min) / range, 0.0, 1.0);
    constexpr int Width = 20;
    // Truncated, so the bar fills only at the very end: position 99 of 0..100 gives 19 marks.
    const int filled = int(share * Width);
    QString line = QStringLiteral("\r\x1b[K");
    if (m_m > 0)
        line += QStringLiteral("файл %1 из %2 ").arg(m_n).arg(m_m);
    line += QLatin1Char('[') + QString(filled, QLatin1Char('#')) +
            QString(Width - filled, QLatin1Char('-')) + QStringLiteral("] ") +
            QString::number(int(share * 100)) + QLatin1Char('%');
    if (m_bytes > 0) {
        const double done = share * double(m_bytes);
        // At least 1 ms, since the first draw comes right after the timer starts. The rate is the
        // average since startItem: 5 MiB done in 2 s shows 2.5 МиБ/с.
        const double seconds = double(std::max<qint64>(1, m_started.elapsed())) / 1000.0;
        line += QLatin1Char(' ') + sizeText(done) + QStringLiteral(" из ") +
                sizeText(double(m_bytes)) + QStringLiteral(", ") + sizeText(done / seconds) +
                QStringLiteral("/с");
    }
    if (!m_label.isEmpty())
        line += QLatin1Char(' ') + m_label;
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
    m_shown = true;
}

} // namespace korvalen::cli
