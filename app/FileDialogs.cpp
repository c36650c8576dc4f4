/*
 * Runs the open and save dialogs through a replaceable function. execute() packs the kind, filter
 * and current name into a Request and passes it to the installed runner, or to runQtDialog() when
 * none is set. A chosen path becomes the name the next run starts with; a cancel leaves the old
 * one.
 */
#include "app/FileDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <utility>

namespace {

TFileDialog::Runner& runner()
{
    // One runner shared by all dialogs, built on first use and empty until setRunner() fills it.
    static TFileDialog::Runner current;
    return current;
}

std::optional<QString> runQtDialog(const TFileDialog::Request& request)
{
    QWidget* owner = QApplication::activeModalWidget();
    if (!owner)
        owner = QApplication::activeWindow();
    QFileDialog dialog(owner);
    dialog.setNameFilter(TFileDialog::qtNameFilter(request.filter));
    // A typed name need not exist; a chosen existing file is replaced without asking
    // and no extension is added.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (request.kind == TFileDialog::Kind::Save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
    }
    if (!request.fileName.isEmpty()) {
        const QFileInfo last(request.fileName);
        // For a bare name without a folder this is the current directory.
        dialog.setDirectory(last.absolutePath());
        dialog.selectFile(last.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

TFileDialog::Runner TFileDialog::setRunner(Runner r)
{
    return std::exchange(runner(), std::move(r));
}

QString TFileDialog::qtNameFilter(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList entries;
    // Takes description and pattern in pairs and drops a last part without a partner.
    // "Text|*.txt;*.csv|All|*.*" becomes "Text (*.txt *.csv);;All (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QLatin1String("*.*")) // every file, also those without a dot
                pattern = QStringLiteral("*");
        }
        entries << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    return entries.join(QStringLiteral(";;"));
}

TFileDialog::TFileDialog(Kind kind, QString filter) : m_kind(kind), m_filter(std::move(filter)) {}

bool TFileDialog::execute()
{
    const Request request{m_kind, m_filter, m_fileName};
    const std::optional<QString> chosen = runner() ? runner()(request) : runQtDialog(request);
    if (!chosen)
        return false;
    m_fileName = *chosen;
    return true;
}
