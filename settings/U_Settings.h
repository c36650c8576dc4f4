#pragma once

#include "data/TableDataset.h"

#include <QDialog>

class CheckListBox;
class QCheckBox;
class QFrame;
class QLabel;
class QTabWidget;
class QToolButton;
class TDM;
class TForm1;

// The settings window: chooses the working table, its three columns and the
// compression flag. Every choice is written to Settings.ini the moment it is made.
// Shown modally; a successful apply closes it, and so do its close box and Escape,
// keeping what was already stored.
class TSettings : public QDialog
{
    Q_OBJECT

public:
    TSettings(TDM& dm, TForm1& form);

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

    // Handlers; each may raise korvalen::Error.
    void CheckListBox1ClickCheck();
    void NameBoxClickCheck();
    void fieltrboxClickCheck();
    void DefBoxClickCheck();
    void CheckBox1Click();
    void SpeedButton1Click();
    void FormClose();

    void done(int result) override;

private:
    // Takes the toggled entry's text into value, leaves it the only possible mark
    // and writes it under key. Returns false when no entry is current.
    bool takeChoice(CheckListBox* list, QString& value, const QString& key);

    TDM& m_dm;
    TForm1& m_form;
};
