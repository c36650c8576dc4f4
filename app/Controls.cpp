/*
 * Implements the small widgets the windows use. The radio group and the check list tell a user's
 * action from a change made by code with a flag: a setter raises m_setting or m_updating, Qt's
 * change signal still arrives during the call, and the connected lambda sees the flag and emits
 * nothing. Items are addressed by zero-based position throughout.
 */
#include "app/Controls.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QRadioButton>

ItemHeightDelegate::ItemHeightDelegate(int height, QObject* parent)
    : QStyledItemDelegate(parent), m_height(height)
{}

QSize ItemHeightDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The width stays as the base class computed it.
    size.setHeight(m_height);
    return size;
}

StatusBar::StatusBar(const std::array<int, 3>& widths, QWidget* parent) : QStatusBar(parent)
{
    setSizeGripEnabled(false);
    for (std::size_t i = 0; i < m_panels.size(); ++i) {
        m_panels[i] = new QLabel(this);
        m_panels[i]->setTextFormat(Qt::PlainText);
        // The last panel takes the rest of the bar, as a status bar's last panel does.
        const bool last = i + 1 == m_panels.size();
        if (last)
            m_panels[i]->setMinimumWidth(widths[i]);
        else
            m_panels[i]->setFixedWidth(widths[i]);
        addWidget(m_panels[i], last ? 1 : 0);
    }
}

void StatusBar::setPanelText(int panel, const QString& text)
{
    // at() throws for a panel outside 0..2; a negative number becomes a huge index in the cast and
    // throws too.
    m_panels.at(static_cast<std::size_t>(panel))->setText(text);
}

QString StatusBar::panelText(int panel) const
{
    return m_panels.at(static_cast<std::size_t>(panel))->text();
}

RadioGroup::RadioGroup(const QString& caption, const QStringList& items, int columns,
                       QWidget* parent)
    : QGroupBox(caption, parent), m_group(new QButtonGroup(this))
{
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(6, 0, 6, 2);
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        m_group->addButton(button, i);
        // Fills row by row: with 3 columns, item 4 goes to row 1, column 1. columns must not be
        // zero.
        layout->addWidget(button, i / columns, i % columns);
    }
    // A switch toggles two buttons, the old one off and the new one on; testing on leaves one
    // clicked() per switch.
    connect(m_group, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on && !m_setting)
            Q_EMIT clicked();
    });
}

int RadioGroup::itemIndex() const
{
    return m_group->checkedId();
}

bool RadioGroup::setItemIndex(int index)
{
    if (index == itemIndex())
        return false;
    m_setting = true;
    if (QAbstractButton* button = m_group->button(index)) {
        button->setChecked(true);
    } else if (QAbstractButton* current = m_group->checkedButton()) {
        // An exclusive group does not let its checked button be unchecked, so exclusivity is
        // lifted for this one call.
        m_group->setExclusive(false);
        current->setChecked(false);
        m_group->setExclusive(true);
    }
    m_setting = false;
    return true;
}

QStringList RadioGroup::items() const
{
    QStringList texts;
    for (QAbstractButton* button : m_group->buttons())
        texts << button->text();
    return texts;
}

CheckListBox::CheckListBox(QWidget* parent) : QListWidget(parent)
{
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setUniformItemSizes(true);
    // A view does not own its delegate; the parent deletes it.
    setItemDelegate(new ItemHeightDelegate(13, this));
    connect(this, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (m_updating)
            return;
        m_updating = true;
        setCurrentItem(item);
        m_updating = false;
        Q_EMIT clickCheck();
    });
}

void CheckListBox::addEntry(const QString& text)
{
    m_updating = true;
    // The constructor inserts the item at once, so the two calls below already raise itemChanged
    // and need the flag.
    auto* item = new QListWidgetItem(text, this);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    m_updating = false;
}

void CheckListBox::clearEntries()
{
    m_updating = true;
    clear();
    m_updating = false;
}

bool CheckListBox::checked(int row) const
{
    // The row must exist: item() returns null for one out of range.
    return item(row)->checkState() == Qt::Checked;
}

void CheckListBox::setChecked(int row, bool on)
{
    m_updating = true;
    item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    m_updating = false;
}

QString CheckListBox::entryText(int row) const
{
    return item(row)->text();
}
