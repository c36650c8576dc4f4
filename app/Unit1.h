#pragma once

#include "data/TableDataset.h"

#include <functional>
#include <optional>
#include <QList>
#include <QString>
#include <QWidget>

class CheckListBox;
class FileDialog;
class FilterValueList;
class ProgressBar;
class QComboBox;
class QTimer;
class QToolBar;
class QToolButton;
class RadioGroup;
class StatusBar;
class TDM;
class TSettings;
namespace korvalen {
struct Settings;
}

// The content filter of the list: none, file-name column not null, or null. Its
// column is the current Def at every reload.
extern korvalen::data::Filter ContentFilter;

// Panel 0 after the user cancelled a transfer.
QString TransferCancelledText();
// Panel 0 after an upload (or a download) that failed.
QString TransferFailedText(bool upload);

// "Таблица:<table>; Фильтр:<filter column>", the text of status panel 1.
QString TablePanelText(const korvalen::Settings& settings);

// The main window.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Connects the window to the data module and the settings window, which are
    // created after it.
    void attach(TDM& dm, TSettings& settings);

    QToolBar* ToolBar1 = nullptr;
    QToolButton* ToolButton4 = nullptr; // exit
    QToolButton* ToolButton1 = nullptr; // upload
    QToolButton* ToolButton2 = nullptr; // download
    QToolButton* ToolButton9 = nullptr; // cancel the running transfer (also Escape)
    QToolButton* ToolButton8 = nullptr; // settings
    QToolButton* ToolButton6 = nullptr; // about
    RadioGroup* RadioGroup1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    ProgressBar* ProgressBar1 = nullptr;
    StatusBar* StatusBar1 = nullptr;
    QTimer* Timer1 = nullptr;

    // The filter value picked last in the list; empty until one is picked.
    QString FilterValue;

    // Handlers. Each may raise korvalen::Error; the window runs them through the
    // default exception display.
    void FormActivate();
    void Timer1Timer();
    void Reloadcombobox();
    void RadioGroup1Click();
    void ComboBox1Change();
    void ToolButton1Click();
    void ToolButton2Click();
    void ToolButton9Click();
    void ToolButton8Click();
    void ToolButton6Click();
    void ToolButton4Click();

    // Names the working table for the next list load and starts it. A load that is
    // running meanwhile keeps reading its own table to the end; the next one uses this.
    void useTable(const QString& table);
    // The settings window's apply: the list of the chosen table, named on panel 1.
    void settingsApplied();

    bool activated() const { return m_activated; }
    // True while an upload or download runs.
    bool transferring() const { return m_activity == Activity::Transferring; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // What the window is doing, one thing at a time: whatever would start another meanwhile
    // waits for its end (Pending) or is refused.
    enum class Activity
    {
        Idle,
        LoadingList,  // the list pumps events while its records are read
        Transferring, // an upload or a download
        ReadingTip    // the picked value's record, for the combo box's tool tip
    };
    // How the window is left once the running transfer ends; exit wins over the close box.
    enum class Leave
    {
        Stay,
        Close,
        Quit
    };
    // What the running activity leaves to be done at its end.
    struct Pending
    {
        bool reload = false;                   // a reload asked for meanwhile
        std::optional<QString> table;          // the working table the next load opens
        Leave leave = Leave::Stay;             // exit or the close box during a transfer
        QList<std::function<void()>> commands; // given during a tip read, run after it
    };
    // Marks the activity until the returned guard goes, which restores the one before.
    auto doing(Activity activity);

    // The buttons, each running its handler through the default exception display.
    void createToolBar();
    void activateOnce();
    void loadList();
    void comboTextEdited(const QString& text);
    // A file dropped onto the window is uploaded into the picked value, as the upload
    // command does with that file chosen, once the user has confirmed it.
    void uploadDropped(const QList<QUrl>& urls);
    // The combo box's tool tip: what the picked value's record stores (bare name, size,
    // whether compressed), read from the server without the content.
    void showStoredFile();
    QString storedFileText();
    // The tool tip's read waits on the server with the window live, and it is only
    // informational: a command that would use the connection meanwhile stops the read and
    // runs once it has unwound. True when command was put off so.
    bool afterTipRead(std::function<void()> command);
    void runAfterTipRead();
    // source stands in for the open dialog (a file dropped onto the window).
    void transferCommand(bool upload, FileDialog* source = nullptr);
    // How a transfer ended, as far as the window's notes go.
    enum class TransferEnd
    {
        Failed,    // and said so
        Cancelled, // by the user, during the transfer
        Done,
        WrittenAsStored, // a download wrote the content as stored (not inflated)
    };
    // The transfer itself, for value.
    TransferEnd transfer(bool upload, const QString& value, FileDialog* source);
    // Closes the window or quits, when that was asked for during the transfer.
    void leaveAsAsked();
    // A command that would touch the working table while a transfer runs is refused.
    bool refusedWhileTransferring();
    // Until a list has loaded (a failed start, settings left incomplete), exit, settings
    // and about stay available, so that fixing Settings.udl or the settings recovers the
    // run, and panel 0 says what is missing; upload and download wait for a list.
    void offerRecovery();
    QString missingText() const;
    korvalen::Settings& settings() const;

    TDM* m_dm = nullptr;
    TSettings* m_settings = nullptr;
    FilterValueList* m_values = nullptr; // ComboBox1's entries
    bool m_activated = false;
    bool m_activating = false; // the activation sequence runs (it offers recovery at its end)
    bool m_shown = false;
    bool m_deletion = false; // the edit being made removes text (Backspace, Delete, cut)
    Activity m_activity = Activity::Idle;
    Pending m_pending;
    bool m_listLoaded = false; // a list has loaded since the start
    bool m_tipUnread = false;  // the picked value's record could not be read for the tool tip
    QString m_transferNote;    // a transfer's note kept on panel 0 after the reload that followed
};
