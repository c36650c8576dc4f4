#pragma once

#include <QString>

// What the upload and download routines need of the window that runs them. The
// main window's status bar and the data module's file dialogs implement these;
// tests pass scripted stand-ins. The progress target is any QObject with integer
// properties "Min", "Max" and "Position" (the main window's progress bar).

class StatusPanels
{
public:
    virtual ~StatusPanels() = default;
    virtual void setPanelText(int panel, const QString& text) = 0;
    virtual QString panelText(int panel) const = 0;
};

class FileDialog
{
public:
    virtual ~FileDialog() = default;
    // Shows the dialog; true when the user confirmed a file name.
    virtual bool execute() = 0;
    // The file name chosen last; it persists between executions, as the dialog does.
    virtual QString fileName() const = 0;
    virtual void setFileName(const QString& name) = 0;
    // Filter in the form "Description|*.ext".
    virtual void setFilter(const QString& filter) = 0;
    virtual QString filter() const = 0;
    // The download tells a save dialog the stored bare name before executing it. The
    // window's dialog does not offer it; a command line uses it for its default name.
    virtual void setStoredName(const QString& /*bareName*/) {}
};
