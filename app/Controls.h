#pragma once

#include "transfer/TransferUi.h"

#include <array>
#include <QGroupBox>
#include <QListWidget>
#include <QStatusBar>
#include <QStyledItemDelegate>

class QButtonGroup;
class QLabel;

// Small controls the windows are built from, each with the behaviour the windows'
// handlers rely on.

// Gives every row of a list the same fixed height.
class ItemHeightDelegate : public QStyledItemDelegate
{
public:
    ItemHeightDelegate(int height, QObject* parent);
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int m_height;
};

// A status bar of three text panels; the last one also takes the rest of the bar.
class StatusBar : public QStatusBar, public StatusPanels
{
    Q_OBJECT

public:
    StatusBar(const std::array<int, 3>& widths, QWidget* parent);
    void setPanelText(int panel, const QString& text) override;
    QString panelText(int panel) const override;

private:
    std::array<QLabel*, 3> m_panels{};
};

// Radio buttons in a captioned frame, laid out in columns. clicked() is emitted
// when the user selects another item; selecting the selected one emits nothing,
// and setItemIndex() from code emits nothing either.
class RadioGroup : public QGroupBox
{
    Q_OBJECT

public:
    RadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent);
    int itemIndex() const; // -1 when none is selected
    // Returns true when the selection changed.
    bool setItemIndex(int index);
    QStringList items() const;

Q_SIGNALS:
    void clicked();

private:
    QButtonGroup* m_group;
    bool m_setting = false;
};

// A list whose entries carry check marks. clickCheck() is emitted, with the toggled
// entry made current first, each time the user toggles a mark (mouse or Space);
// changes made from code emit nothing.
class CheckListBox : public QListWidget
{
    Q_OBJECT

public:
    explicit CheckListBox(QWidget* parent);
    void addEntry(const QString& text);
    void clearEntries();
    bool checked(int row) const;
    void setChecked(int row, bool checked);
    QString entryText(int row) const;

Q_SIGNALS:
    void clickCheck();

private:
    bool m_updating = false;
};
