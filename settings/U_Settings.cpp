/*
 * Builds the settings dialog and keeps three things in step: the marks in its lists, the shared
 * settings in m_values, and Settings.ini. AllTables has to fill the table list before
 * MarkStoredChoices or StoredChoiceProblem can find a table in it, and ShowFields follows each
 * change of table. A toggled entry goes through its handler into takeChoice, which updates memory
 * and then the file. Because choices are stored at once, showEvent takes a snapshot that done()
 * puts back unless the choices were applied.
 */
#include "settings/U_Settings.h"

#include "app/Controls.h"
#include "common/Error.h"
#include "common/Guard.h"
#include "common/MessageBox.h"
#include "settings/SettingsFile.h"

#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QSaveFile>
#include <QShowEvent>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

using korvalen::FileNameColumnProblem;
using korvalen::guard;
using korvalen::MessageBox;
using korvalen::SettingKey;
using korvalen::SettingsFilePath;
using korvalen::data::FieldDef;
using korvalen::data::FieldKind;

namespace {

const QString ErrorCaption = QStringLiteral("Ошибка");

// The result points into the caller's list, so it is valid only while that list lives unchanged.
// Names match exactly, including case.
const FieldDef* findField(const QList<FieldDef>& fields, const QString& name)
{
    for (const FieldDef& f : fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

QLabel* stripLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFixedHeight(17);
    return label;
}

} // namespace

// Builds and connects the widgets only; the lists stay empty until AllTables and ShowFields run.
// values is held by reference and must outlive the window.
TSettings::TSettings(korvalen::data::Connection& connection, korvalen::Settings& values,
                     Applied applied)
    : ADOTable1(connection), m_values(values), m_applied(std::move(applied))
{
    setWindowTitle(QStringLiteral("Настройки"));
    // No minimize or maximize box; the close box lets a user leave without applying.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFixedSize(586, 446);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    PageControl1 = new QTabWidget(this);
    layout->addWidget(PageControl1, 1);

    // Made without a parent, because addTab hands the page to the tab widget, which then owns it.
    TabSheet1 = new QWidget;
    PageControl1->addTab(TabSheet1, QStringLiteral("Таблица"));
    auto* page1 = new QVBoxLayout(TabSheet1);
    page1->setContentsMargins(0, 0, 0, 0);
    page1->setSpacing(0);
    Panel1 = new QFrame(TabSheet1);
    Panel1->setFixedHeight(17);
    auto* panel1Layout = new QHBoxLayout(Panel1);
    panel1Layout->setContentsMargins(4, 0, 4, 0);
    Label1 = new QLabel(QStringLiteral("Выберите рабочую таблицу"), Panel1);
    panel1Layout->addWidget(Label1);
    page1->addWidget(Panel1);

    auto* lists = new QHBoxLayout;
    lists->setSpacing(0);
    page1->addLayout(lists, 1);
    CheckListBox1 = new CheckListBox(TabSheet1);
    lists->addWidget(CheckListBox1, 1);

    Panel3 = new QFrame(TabSheet1);
    Panel3->setFixedWidth(185);
    auto* columns = new QVBoxLayout(Panel3);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    Label3 = stripLabel(QStringLiteral("Выберите поле фильтр"), Panel3);
    fieltrbox = new CheckListBox(Panel3);
    fieltrbox->setFixedHeight(107);
    Label2 = stripLabel(QStringLiteral("Выберите поле хранения файла"), Panel3);
    NameBox = new CheckListBox(Panel3);
    NameBox->setFixedHeight(109);
    Label4 = stripLabel(QStringLiteral("Выберите поле имени файла"), Panel3);
    DefBox = new CheckListBox(Panel3);
    // The order here is the order on screen, each label directly above its list. The casts give
    // the braced list a single element type. DefBox is added separately because it alone takes the
    // stretch, and so the height left over.
    for (QWidget* w : {static_cast<QWidget*>(Label3), static_cast<QWidget*>(fieltrbox),
                       static_cast<QWidget*>(Label2), static_cast<QWidget*>(NameBox),
                       static_cast<QWidget*>(Label4)})
        columns->addWidget(w);
    columns->addWidget(DefBox, 1);
    lists->addWidget(Panel3);

    TabSheet2 = new QWidget;
    PageControl1->addTab(TabSheet2, QStringLiteral("Прочее"));
    auto* page2 = new QVBoxLayout(TabSheet2);
    CheckBox1 =
        new QCheckBox(QStringLiteral("Архивировать файл перед экспортом в базу"), TabSheet2);
    page2->addWidget(CheckBox1);
    page2->addStretch(1);

    Panel2 = new QFrame(this);
    Panel2->setFixedHeight(24);
    auto* panel2Layout = new QHBoxLayout(Panel2);
    panel2Layout->setContentsMargins(0, 0, 0, 0);
    SpeedButton1 = new QToolButton(Panel2);
    SpeedButton1->setText(QStringLiteral("Применить"));
    SpeedButton1->setFont(QFont(QStringLiteral("Tahoma"), 10, QFont::Bold));
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    panel2Layout->addWidget(SpeedButton1);
    layout->addWidget(Panel2);

    // The handlers may raise korvalen::Error, and Qt does not support exceptions leaving a slot,
    // so each one is run through guard. A new handler should be connected the same way.
    const auto handle = [this](auto* sender, auto signal, void (TSettings::*handler)()) {
        connect(sender, signal, this, [this, handler] { guard([&] { (this->*handler)(); }); });
    };
    handle(CheckListBox1, &CheckListBox::clickCheck, &TSettings::CheckListBox1ClickCheck);
    handle(NameBox, &CheckListBox::clickCheck, &TSettings::NameBoxClickCheck);
    handle(fieltrbox, &CheckListBox::clickCheck, &TSettings::fieltrboxClickCheck);
    handle(DefBox, &CheckListBox::clickCheck, &TSettings::DefBoxClickCheck);
    // clicked, unlike toggled, is not emitted by setChecked. LoadSettings therefore calls the
    // handler itself, and restore can set the box without writing the file.
    handle(CheckBox1, &QCheckBox::clicked, &TSettings::CheckBox1Click);
    handle(SpeedButton1, &QToolButton::clicked, &TSettings::SpeedButton1Click);
}

// Only the table list is refilled; the column lists keep their entries until ShowFields runs.
void TSettings::AllTables()
{
    CheckListBox1->clearEntries();
    for (const QString& name : ADOTable1.connection().tableNames())
        CheckListBox1->addEntry(name);
}

void TSettings::ShowFields()
{
    NameBox->clearEntries();
    fieltrbox->clearEntries();
    DefBox->clearEntries();
    // Emptied before the query, so if fields() raises, m_fields is as empty as the three lists and
    // does not describe the previous table.
    m_fields.clear();
    m_fields = ADOTable1.connection().fields(ADOTable1.tableName());
    for (const FieldDef& field : std::as_const(m_fields)) {
        // A column may land in two lists. A varchar column is offered as filter and as file name,
        // an integer key only as filter, and a BLOB only as the place for the content.
        switch (field.kind) {
        case FieldKind::String:
            fieltrbox->addEntry(field.name);
            DefBox->addEntry(field.name);
            break;
        case FieldKind::Blob:
            NameBox->addEntry(field.name);
            break;
        case FieldKind::Other:
            fieltrbox->addEntry(field.name);
            break;
        }
    }
}

// Marks are only added: entries already checked stay checked, and a value that is not listed
// changes nothing. If several entries match, all are checked and the last becomes current.
void TSettings::FindItem(const QString& value, CheckListBox* list)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->entryText(row) == value) {
            list->setChecked(row, true);
            list->setCurrentRow(row);
        }
    }
}

int TSettings::CheckedCount(const CheckListBox* list)
{
    int count = 0;
    for (int row = 0; row < list->count(); ++row)
        count += list->checked(row) ? 1 : 0;
    return count;
}

bool TSettings::LoadSettings()
{
    // Read into a local first, so a file refused with an error leaves m_values as it was. The flag
    // is kept apart because the check box's handler takes it over below. With a fresh, unchecked
    // box and a file without the key, flag is true, so the box is checked and the key is written.
    const korvalen::Settings read = korvalen::ReadSettingsFile(SettingsFilePath(), m_values);
    const bool flag = read.FlagCompress;
    m_values.Table = read.Table;
    m_values.columns = read.columns;
    // Changing the check box's state runs its click handler, which writes the flag
    // back and takes it over; an unchanged state writes nothing.
    if (CheckBox1->isChecked() != flag) {
        CheckBox1->setChecked(flag); // emits no click: the handler runs here
        CheckBox1Click();
    }
    return m_values.complete();
}

// Needs the table list filled by AllTables. When no table is marked, it stops before touching
// ADOTable1, since there is no table to list columns for.
void TSettings::MarkStoredChoices()
{
    const korvalen::Settings& s = m_values;
    FindItem(s.Table, CheckListBox1);
    if (CheckedCount(CheckListBox1) == 0)
        return;
    ADOTable1.setTableName(s.Table);
    ShowFields();
    FindItem(s.Fields(), NameBox);
    FindItem(s.Filtr(), fieltrbox);
    FindItem(s.Def(), DefBox);
}

QString TSettings::StoredChoiceProblem()
{
    bool listed = false;
    for (int row = 0; row < CheckListBox1->count() && !listed; ++row)
        listed = CheckListBox1->entryText(row) == m_values.Table;
    if (!listed)
        return QStringLiteral("В базе данных нет таблицы или представления «%1»")
            .arg(m_values.Table);
    // Asked from the database rather than taken from m_fields, which holds the columns of the
    // table listed last and may be empty or belong to another table.
    const QList<FieldDef> fields = ADOTable1.connection().fields(m_values.Table);
    // The roles are checked in this order and the first problem found is the one returned. An
    // empty kind skips the type test, so the filter column only has to exist. name is a reference
    // into m_values, which does not change during the loop.
    const struct
    {
        const QString& name;
        std::optional<FieldKind> kind;
        const char* wrongKind;
    } roles[] = {
        {m_values.Filtr(), std::nullopt, nullptr},
        {m_values.Fields(), FieldKind::Blob, "не BLOB: в нём нельзя хранить файл"},
        {m_values.Def(), FieldKind::String,
         "не строкового типа (varchar): в нём нельзя хранить имя файла"},
    };
    for (const auto& role : roles) {
        const FieldDef* field = findField(fields, role.name);
        if (!field)
            return QStringLiteral("В таблице «%1» нет поля «%2»").arg(m_values.Table, role.name);
        if (role.kind && field->kind != *role.kind)
            return QStringLiteral("Поле «%1» таблицы «%2» %3")
                .arg(role.name, m_values.Table, QString::fromUtf8(role.wrongKind));
    }
    return FileNameColumnProblem(fields, m_values.Table, m_values.Filtr(), m_values.Def());
}

// Gives the first marked entry, or an empty string when none is marked.
QString TSettings::checkedEntry(const CheckListBox* list) const
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->checked(row))
            return list->entryText(row);
    }
    return {};
}

// filter and def are the names as they would be after the toggle, so the check runs before
// anything is stored. With "Interval" marked as filter, marking "Interval" in DefBox makes def
// equal to filter: the mark is removed, the message is shown and the caller returns without
// calling takeChoice.
bool TSettings::refusedFileNameChoice(CheckListBox* list, const QString& filter, const QString& def)
{
    const int current = list->currentRow();
    // Unmarking an entry is always taken.
    if (current < 0 || !list->checked(current))
        return false;
    const QString problem = FileNameColumnProblem(m_fields, m_values.Table, filter, def);
    if (problem.isEmpty())
        return false;
    // Only the new mark is removed. An earlier mark in the same list is still there, because
    // takeChoice, which clears the others, has not run.
    list->setChecked(current, false);
    MessageBox::show(problem, ErrorCaption);
    return true;
}

// Relies on the toggled entry being the list's current row. Memory and marks change before the
// file is written, so they are already changed if the write raises; the snapshot still covers them
// when the window is left without applying.
bool TSettings::takeChoice(CheckListBox* list, QString& value, SettingKey key)
{
    const int current = list->currentRow();
    if (current < 0)
        return false;
    // The entry's text is taken whether the toggle checked or unchecked it.
    value = list->entryText(current);
    for (int row = 0; row < list->count(); ++row) {
        if (row != current)
            list->setChecked(row, false);
    }
    korvalen::WriteSetting(SettingsFilePath(), key, value);
    return true;
}

void TSettings::CheckListBox1ClickCheck()
{
    if (!takeChoice(CheckListBox1, m_values.Table, SettingKey::Table))
        return;
    // The table must be named before ShowFields, which lists the columns of whatever ADOTable1
    // names. The refilled lists start unmarked while m_values still holds the earlier column
    // names, so SpeedButton1Click refuses until each column has been marked again.
    ADOTable1.setTableName(m_values.Table);
    ShowFields();
    if (NameBox->count() == 0)
        MessageBox::show(QStringLiteral("В таблице «%1» нет поля BLOB (bytea в PostgreSQL, "
                                        "varbinary(max) или image в SQL Server): в ней нельзя "
                                        "хранить файлы. Выберите другую таблицу")
                             .arg(m_values.Table),
                         ErrorCaption);
}

void TSettings::NameBoxClickCheck()
{
    takeChoice(NameBox, m_values.Fields(), SettingKey::Fields);
}

void TSettings::fieltrboxClickCheck()
{
    const QString def = checkedEntry(DefBox);
    // With no file-name column marked there is nothing for the filter to clash with, so the check
    // is skipped.
    if (!def.isEmpty() &&
        refusedFileNameChoice(fieltrbox, fieltrbox->entryText(fieltrbox->currentRow()), def))
        return;
    takeChoice(fieltrbox, m_values.Filtr(), SettingKey::Filtr);
}

void TSettings::DefBoxClickCheck()
{
    // Asked even when no filter is marked, because a unique column is refused as file name
    // whatever the filter is.
    if (refusedFileNameChoice(DefBox, checkedEntry(fieltrbox),
                              DefBox->entryText(DefBox->currentRow())))
        return;
    takeChoice(DefBox, m_values.Def(), SettingKey::Def);
}

void TSettings::CheckBox1Click()
{
    const bool state = CheckBox1->isChecked();
    // Written before memory is changed, so a write that raises leaves m_values.FlagCompress as it
    // was.
    korvalen::WriteFlagSetting(SettingsFilePath(), SettingKey::FlagCompress, state);
    m_values.FlagCompress = state;
}

void TSettings::SpeedButton1Click()
{
    // Marks are counted instead of testing the names in m_values, because unmarking an entry
    // leaves its name stored. A list whose only mark was removed counts 0 and is refused here.
    if (CheckedCount(CheckListBox1) < 1 || CheckedCount(NameBox) < 1 ||
        CheckedCount(fieltrbox) < 1 || CheckedCount(DefBox) < 1) {
        MessageBox::show(QStringLiteral("Произведены не все необходимые нестройки"), ErrorCaption);
        return;
    }
    // The toggles already refuse such a column, but MarkStoredChoices marks what the file named
    // without this check, so a bad stored pair can get this far.
    if (const QString problem =
            FileNameColumnProblem(m_fields, m_values.Table, m_values.Filtr(), m_values.Def());
        !problem.isEmpty()) {
        MessageBox::show(problem, ErrorCaption);
        return;
    }
    // Applied: leaving the window from here on (also while the list loads, or after a
    // load that failed) keeps these choices.
    m_snapshot.reset();
    m_applied();
    // Not reached when m_applied raises, so the window then stays open.
    accept();
}

void TSettings::FormClose()
{
    ADOTable1.close();
}

void TSettings::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, for example when a minimized window is
    // restored, and is not a new opening. A snapshot already held is kept too, since replacing it
    // would take choices made meanwhile for the original state.
    if (event->spontaneous() || m_snapshot)
        return;
    // ini without a value means no file existed, while an empty file gives an empty array. restore
    // depends on the difference: it removes the file in the first case and rewrites it in the
    // second.
    Snapshot s{m_values, std::nullopt};
    QFile file(SettingsFilePath());
    if (file.open(QIODevice::ReadOnly))
        s.ini = file.readAll();
    else if (file.exists())
        return; // unreadable: nothing could be put back
    m_snapshot = std::move(s);
}

void TSettings::restore(const Snapshot& s)
{
    m_values = s.settings;
    CheckBox1->setChecked(s.settings.FlagCompress); // from code: no click, nothing written
    const QString path = SettingsFilePath();
    QFile current(path);
    // A file that already has the old bytes is not rewritten, so leaving without a change does not
    // touch it.
    if (current.open(QIODevice::ReadOnly) && s.ini && current.readAll() == *s.ini)
        return;
    // Closed before the file is removed or replaced, which Windows refuses while a handle is open.
    current.close();
    // There was no file when the window opened, so one found now is removed.
    if (!s.ini) {
        if (current.exists() && !current.remove())
            throw korvalen::Error(QStringLiteral("Unable to write to %1").arg(path));
        return;
    }
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // write leaves the present Settings.ini whole.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(*s.ini) != s.ini->size() || !out.commit())
        throw korvalen::Error(QStringLiteral("Unable to write to %1").arg(path));
}

// accept(), reject(), Escape and the close box all end here, so this one place decides whether the
// choices stay.
void TSettings::done(int result)
{
    guard([this] { FormClose(); });
    // Left without applying: the choices made meanwhile are taken back.
    if (const auto snapshot = std::exchange(m_snapshot, std::nullopt);
        snapshot && result != QDialog::Accepted)
        guard([&] { restore(*snapshot); });
    QDialog::done(result);
}
