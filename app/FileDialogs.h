#pragma once

#include "transfer/TransferUi.h"

#include <functional>
#include <optional>
#include <QString>

// The data module's open and save dialogs. Each execution goes through a runner:
// the program's runner shows a real QFileDialog; tests install one that answers
// with the next file name or a cancel, so no dialog ever waits for a person.
class TFileDialog : public FileDialog
{
public:
    enum class Kind
    {
        Open,
        Save
    };

    // What the runner is asked: the dialog's kind, its filter ("Description|*.ext",
    // pairs separated by "|") and the file name it starts with.
    struct Request
    {
        Kind kind;
        QString filter;
        QString fileName;
    };
    // Returns the chosen path, or nullopt when the user cancelled.
    using Runner = std::function<std::optional<QString>(const Request&)>;

    // Installs a runner and returns the previous one; an empty runner restores the
    // real dialog.
    static Runner setRunner(Runner runner);

    // The Qt name filter for a filter in "Description|pattern" form.
    static QString qtNameFilter(const QString& filter);

    TFileDialog(Kind kind, QString filter);

    Kind kind() const { return m_kind; }
    bool execute() override;
    QString fileName() const override { return m_fileName; }
    void setFileName(const QString& name) override { m_fileName = name; }
    void setFilter(const QString& filter) override { m_filter = filter; }
    QString filter() const override { return m_filter; }

private:
    Kind m_kind;
    QString m_filter;
    QString m_fileName;
};
