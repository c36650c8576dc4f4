#pragma once

#include "data/TableDataset.h"
#include "settings/SettingsFile.h"

#include <functional>
#include <optional>
#include <QByteArray>
#include <QDialog>
#include <QList>

class CheckListBox;
class QCheckBox;
class QFrame;
class QLabel;
class QTabWidget;
class QToolButton;

// The settings window: chooses the working table, its three columns and the
// compression flag. Every choice is written to Settings.ini the moment it is made.
// Shown modally; a successful apply closes it. Its close box and Escape close it too,
// and put the five settings, in memory and in Settings.ini, back as they were when it
// opened.
class TSettings : public QDialog
{
    Q_OBJECT

public:
    // What a successful apply asks of the main window: to load the list of the chosen table
    // and name it on the status bar.
    using Applied = std::function<void()>;

    // connection: the program's; values: the settings the program holds (the data module's).
    TSettings(korvalen::data::Connection& connection, korvalen::Settings& values, Applied applied);

    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* Label1 = nullptr;
    CheckListBox* CheckListBox1 = nullptr; // tables and views
    QFrame* Panel3 = nullptr;
    QLabel* Label3 = nullptr;
    CheckListBox* fieltrbox = nullptr; // filter column
    QLabel* Label2 = nullptr;
    CheckListBox* NameBox = nullptr; // BLOB column
    QLabel* Label4 = nullptr;
    CheckListBox* DefBox = nullptr; // file-name column
    QWidget* TabSheet2 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QFrame* Panel2 = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    // Used only to name the table whose columns are listed.
    korvalen::data::TableDataset ADOTable1;

    // Refills the table list from the database, unchecked.
    void AllTables();
    // Refills the three column lists from the table named in ADOTable1.
    void ShowFields();
    // Checks and makes current every entry whose text is value (case-sensitive).
    static void FindItem(const QString& value, CheckListBox* list);
    static int CheckedCount(const CheckListBox* list);

    // Reads Settings.ini into the data module's settings (a missing key keeps the current
    // value; the flag defaults to true) and shows the flag in CheckBox1. True when the four
    // names are all set.
    bool LoadSettings();

    // Marks the stored table and, when the database has it, its stored columns.
    void MarkStoredChoices();
    // Why the stored settings cannot be worked with (a table or column the database
    // does not have, a column of the wrong kind, a file-name column an upload would
    // damage), or empty. Reads the table list of the window and the table's columns.
    QString StoredChoiceProblem();

    // Handlers; each may raise korvalen::Error.
    void CheckListBox1ClickCheck();
    void NameBoxClickCheck();
    void fieltrboxClickCheck();
    void DefBoxClickCheck();
    void CheckBox1Click();
    void SpeedButton1Click();
    void FormClose();

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The settings as the window found them, put back when it is left without applying.
    struct Snapshot
    {
        korvalen::Settings settings;
        std::optional<QByteArray> ini; // no value: there was no file
    };
    void restore(const Snapshot& snapshot);
    // Refuses the toggled entry of the filter or file-name list when it would make a
    // damaging file-name column; the entry ends unmarked and nothing is stored.
    bool refusedFileNameChoice(CheckListBox* list, const QString& filter, const QString& def);
    QString checkedEntry(const CheckListBox* list) const;

    // Takes the toggled entry's text into value, leaves it the only possible mark
    // and writes it under key. Returns false when no entry is current.
    bool takeChoice(CheckListBox* list, QString& value, korvalen::SettingKey key);

    korvalen::Settings& m_values;
    Applied m_applied;
    std::optional<Snapshot> m_snapshot;
    // The columns ShowFields listed last.
    QList<korvalen::data::FieldDef> m_fields;
};
