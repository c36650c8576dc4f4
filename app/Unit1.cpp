#include "app/Unit1.h"

#include "app/Controls.h"
#include "app/FilterValueList.h"
#include "app/ProgressBar.h"
#include "app/U_Dm.h"
#include "common/Cancel.h"
#include "common/Error.h"
#include "common/Guard.h"
#include "common/MessageBox.h"
#include "common/Paths.h"
#include "common/Pump.h"
#include "data/Backend.h"
#include "settings/SettingsFile.h"
#include "settings/U_Settings.h"
#include "transfer/StoredRecords.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <algorithm>
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QScopeGuard>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

using korvalen::guard;
using korvalen::MessageBox;
using korvalen::data::Filter;

Filter ContentFilter;

namespace {
// Runs a step of a command. When another session holds what it needs, the error says so in the
// words of that step (what), the data layer's account after them.
template <typename Step> void SayingWhenBusy(const QString& what, Step&& step)
{
    try {
        std::forward<Step>(step)();
    } catch (const korvalen::RecordBusy& e) {
        throw korvalen::Error(what + QStringLiteral("\rПодробности: ") + e.message());
    }
}

// Stands in for the open dialog when the file to upload was dropped onto the window.
class DroppedFile : public FileDialog
{
public:
    explicit DroppedFile(QString path) : m_path(std::move(path)) {}
    bool execute() override { return true; }
    QString fileName() const override { return m_path; }
    void setFileName(const QString& name) override { m_path = name; }
    void setFilter(const QString&) override {}
    QString filter() const override { return {}; }

private:
    QString m_path;
};

// The content-filter option that lists what filter selects.
int ContentFilterOption(const Filter& filter)
{
    switch (filter.kind) {
    case Filter::Kind::None:
        return 0;
    case Filter::Kind::IsNotNull:
        return 1;
    case Filter::Kind::IsNull:
        return 2;
    case Filter::Kind::Equals:
        break;
    }
    return -1;
}

bool HasConnectionFile()
{
    return QFileInfo::exists(korvalen::CurrentFilesFolder().path + QStringLiteral("Settings.udl"));
}

// Before a connect from Settings.udl: the per-user folder and its temp are made when
// missing, so the user finds the folder ready, and a missing file is reported with where it
// goes and what it holds rather than as a failed connect.
void RequireConnectionFile()
{
    const korvalen::FilesFolder folder = korvalen::CurrentFilesFolder();
    korvalen::PrepareFilesFolder(folder);
    if (!HasConnectionFile())
        throw korvalen::Error(korvalen::MissingConnectionFileText(folder.path));
}
} // namespace

QString TransferCancelledText()
{
    return QStringLiteral("Передача файла отменена...");
}

QString TransferFailedText(bool upload)
{
    return upload ? QStringLiteral("Загрузка файла не удалась...")
                  : QStringLiteral("Выгрузка файла не удалась...");
}

QString TablePanelText(const korvalen::Settings& settings)
{
    return QStringLiteral("Таблица:") + settings.Table + QStringLiteral("; Фильтр:") +
           settings.Filtr();
}

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Form1"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFixedSize(559, 136);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    createToolBar();
    layout->addWidget(ToolBar1);

    RadioGroup1 = new RadioGroup(QStringLiteral("Фильтр по содержимому"),
                                 {QStringLiteral("Все"), QStringLiteral("С файлом сопоставления"),
                                  QStringLiteral("Без файла сопоставления")},
                                 3, this);
    RadioGroup1->setFixedHeight(44);
    RadioGroup1->setEnabled(false);
    connect(RadioGroup1, &RadioGroup::clicked, this,
            [this] { guard([this] { RadioGroup1Click(); }); });
    layout->addWidget(RadioGroup1);

    ComboBox1 = new QComboBox(this);
    ComboBox1->setEditable(true);
    ComboBox1->setCompleter(nullptr); // typing completes through comboTextEdited
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setFont(QFont(QStringLiteral("Tahoma"), 9, QFont::Bold));
    QPalette palette = ComboBox1->palette();
    palette.setColor(QPalette::Text, QColor(0x80, 0x00, 0x00));
    palette.setColor(QPalette::ButtonText, QColor(0x80, 0x00, 0x00));
    ComboBox1->setPalette(palette);
    ComboBox1->setItemDelegate(new ItemHeightDelegate(14, ComboBox1));
    m_values = new FilterValueList(ComboBox1);
    ComboBox1->setModel(m_values);
    // Every entry is one line of the same height: the drop-down lays out a long list without
    // asking each entry for its size.
    if (auto* view = qobject_cast<QListView*>(ComboBox1->view()))
        view->setUniformItemSizes(true);
    ComboBox1->setEnabled(false);
    ComboBox1->lineEdit()->installEventFilter(this);
    // A file dropped onto the text is an upload, as anywhere else in the window.
    ComboBox1->lineEdit()->setAcceptDrops(false);
    connect(ComboBox1, &QComboBox::activated, this,
            [this] { guard([this] { ComboBox1Change(); }); });
    connect(ComboBox1->lineEdit(), &QLineEdit::textEdited, this,
            [this](const QString& text) { guard([&] { comboTextEdited(text); }); });
    layout->addWidget(ComboBox1);
    layout->addStretch(1);

    ProgressBar1 = new ProgressBar(this);
    ProgressBar1->setFixedHeight(21);
    layout->addWidget(ProgressBar1);

    StatusBar1 = new StatusBar({200, 200, 50}, this);
    layout->addWidget(StatusBar1);

    setAcceptDrops(true);

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] {
        guard([this] { Timer1Timer(); });
        offerRecovery();
    });
    Timer1->start();
}

TForm1::~TForm1() = default;

void TForm1::createToolBar()
{
    ToolBar1 = new QToolBar(this);
    ToolBar1->setFixedHeight(29);
    ToolBar1->setMovable(false);
    ToolBar1->setIconSize(QSize(16, 16));
    ToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar1->setStyleSheet(QStringLiteral("QToolBar { border: none; } "
                                           "QToolBar::separator { width: 8px; }"));
    const auto addButton = [this](const QString& hint, void (TForm1::*handler)()) {
        QAction* action = ToolBar1->addAction(hint);
        action->setToolTip(hint);
        connect(action, &QAction::triggered, this,
                [this, handler] { guard([&] { (this->*handler)(); }); });
        return qobject_cast<QToolButton*>(ToolBar1->widgetForAction(action));
    };
    ToolButton4 = addButton(QStringLiteral("Выход"), &TForm1::ToolButton4Click);
    ToolBar1->addSeparator();
    ToolButton1 =
        addButton(QStringLiteral("Загрузка файла сопоставления к выбранному фильтр-значению"),
                  &TForm1::ToolButton1Click);
    ToolButton2 =
        addButton(QStringLiteral("Выгрузка файла сопоставления к выбранному фильтр-значению"),
                  &TForm1::ToolButton2Click);
    ToolButton9 = addButton(QStringLiteral("Отменить"), &TForm1::ToolButton9Click);
    ToolButton9->defaultAction()->setIcon(style()->standardIcon(QStyle::SP_BrowserStop));
    // Escape reaches the button from anywhere in the window, and only while it is enabled.
    ToolButton9->defaultAction()->setShortcut(QKeySequence(Qt::Key_Escape));
    ToolButton9->defaultAction()->setShortcutContext(Qt::WindowShortcut);
    ToolButton9->defaultAction()->setEnabled(false);
    ToolBar1->addSeparator();
    ToolButton8 = addButton(QStringLiteral("Настройки"), &TForm1::ToolButton8Click);
    ToolBar1->addSeparator();
    ToolButton6 = addButton(QStringLiteral("О программе"), &TForm1::ToolButton6Click);
    ToolBar1->setEnabled(false);
}

void TForm1::attach(TDM& dm, TSettings& settings)
{
    m_dm = &dm;
    m_settings = &settings;
    const std::array<std::pair<QToolButton*, int>, 5> images{
        {{ToolButton4, 0}, {ToolButton1, 1}, {ToolButton2, 2}, {ToolButton8, 4}, {ToolButton6, 3}}};
    for (const auto& [button, image] : images)
        button->defaultAction()->setIcon(dm.ImageList1.value(image));
    // However the settings window is left (apply, Escape, its close box), this window is
    // usable afterwards.
    connect(&settings, &QDialog::finished, this, [this] { offerRecovery(); });
}

bool TForm1::event(QEvent* e)
{
    if (e->type() == QEvent::WindowActivate)
        activateOnce();
    return QWidget::event(e);
}

void TForm1::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    if (m_shown)
        return;
    m_shown = true;
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    // Not every window system activates a newly shown window; the sequence runs
    // once the window is up in any case.
    QMetaObject::invokeMethod(this, &TForm1::activateOnce, Qt::QueuedConnection);
}

void TForm1::activateOnce()
{
    // Qt reports activation each time the window gets focus back (from the modal
    // settings window, a message box, another program); the sequence runs once.
    if (m_activated || !m_dm)
        return;
    m_activated = true;
    m_activating = true;
    guard([this] { FormActivate(); });
    m_activating = false;
    offerRecovery();
}

auto TForm1::doing(Activity activity)
{
    const Activity before = std::exchange(m_activity, activity);
    return qScopeGuard([this, before] { m_activity = before; });
}

void TForm1::offerRecovery()
{
    if (m_listLoaded || m_activity == Activity::LoadingList || m_activating)
        return;
    ToolBar1->setEnabled(true);
    for (QToolButton* button : {ToolButton1, ToolButton2})
        button->defaultAction()->setEnabled(false);
    // A start that named the table loads the list at the timer's tick: panel 0 says so
    // until then.
    if (!Timer1->isActive() || m_dm->ADOTable1.tableName().isEmpty())
        StatusBar1->setPanelText(0, missingText());
}

QString TForm1::missingText() const
{
    if (!m_dm->ADOConnection1.connected())
        return HasConnectionFile() ? QStringLiteral("Нет соединения с базой данных...")
                                   : QStringLiteral("Нет файла Settings.udl...");
    if (m_dm->ADOTable1.tableName().isEmpty())
        return QStringLiteral("Не выбрана рабочая таблица...");
    return QStringLiteral("Список не загружен...");
}

void TForm1::FormActivate()
{
    StatusBar1->setPanelText(0, QStringLiteral("Соединяюсь..."));
    setWindowTitle(QCoreApplication::applicationName());
    m_dm->ADOConnection1.setConnectionString(QStringLiteral("FILE NAME=") + korvalen::ExeFolder() +
                                             QStringLiteral("Settings.udl"));
    m_dm->ADOConnection1.setHashCheck(
        korvalen::ReadSettingsFile(korvalen::SettingsFilePath()).CheckHash);
    RequireConnectionFile();
    QCoreApplication::processEvents();
    StatusBar1->setPanelText(0, QStringLiteral("Загружаю список таблиц и представлений..."));
    m_settings->AllTables();
    StatusBar1->setPanelText(0, QStringLiteral("Активирую настройки приложения..."));
    m_settings->PageControl1->setCurrentIndex(0);
    if (m_settings->LoadSettings()) {
        // A hand-edited file, or a table changed since, may name what the database does
        // not have or a file-name column an upload would damage: then the settings are
        // made as at a first start.
        const QString problem = m_settings->StoredChoiceProblem();
        if (problem.isEmpty()) {
            StatusBar1->setPanelText(0, QStringLiteral("Соединяюсь с рабочим объектом БД..."));
            m_dm->ADOTable1.setTableName(settings().Table);
            StatusBar1->setPanelText(1, TablePanelText(settings()));
            return;
        }
        MessageBox::show(problem + QStringLiteral(".\rПроведите необходимые настройки"),
                         QStringLiteral("Ошибка"));
        m_settings->MarkStoredChoices();
    } else {
        MessageBox::show(QStringLiteral("Проведите необходимые настройки"),
                         QStringLiteral("Предупреждение"));
    }
    m_settings->exec();
}

void TForm1::Timer1Timer()
{
    Timer1->stop();
    // No table named (incomplete settings at a first start, or an activation that failed
    // and has said why): nothing to open, and a second report of the same failed connect
    // would tell the user nothing; applying the settings loads the list.
    if (m_dm->ADOTable1.tableName().isEmpty())
        return;
    m_dm->ADOConnection1.setConnected(true);
    if (!m_dm->ADOConnection1.connected())
        return;
    // The list load opens the working table, reading the one column it lists: a failure
    // there (a record another session holds) leaves the window as any failed load does.
    if (RadioGroup1->setItemIndex(0))
        RadioGroup1Click();
}

void TForm1::Reloadcombobox()
{
    if (afterTipRead([this] { Reloadcombobox(); }))
        return;
    // The list pumps window messages while it loads, so a reload can be asked for
    // while one runs (the timer, the settings window's apply): it is done again
    // once the running one ends instead of interleaving with it. A transfer uses the
    // working table the list is read from: a reload asked for meanwhile (a content
    // filter option) waits for its end too.
    if (m_activity == Activity::LoadingList || m_activity == Activity::Transferring) {
        m_pending.reload = true;
        return;
    }
    {
        // A load that failed before any list loaded, once the load has ended.
        const auto recover = qScopeGuard([this] { offerRecovery(); });
        const auto loading = doing(Activity::LoadingList);
        do {
            m_pending.reload = false;
            loadList();
        } while (m_pending.reload);
    }
    // What is stored may have changed (an upload): the picked value's tool tip is read anew.
    showStoredFile();
}

void TForm1::useTable(const QString& table)
{
    m_pending.table = table;
    Reloadcombobox();
}

void TForm1::settingsApplied()
{
    useTable(settings().Table);
    StatusBar1->setPanelText(1, TablePanelText(settings()));
}

korvalen::Settings& TForm1::settings() const
{
    return m_dm->settings;
}

void TForm1::loadList()
{
    const auto setControlsEnabled = [this](bool enabled) {
        ToolBar1->setEnabled(enabled);
        RadioGroup1->setEnabled(enabled);
        ComboBox1->setEnabled(enabled);
    };
    StatusBar1->setPanelText(0, QStringLiteral("Загрузка данных..."));
    setControlsEnabled(false);
    m_values->clear();
    ComboBox1->clearEditText();
    bool loaded = false;
    {
        // A failed load still hands the window back to the user, with no content-filter
        // option selected: picking any of them, the one shown before included, loads the
        // list again.
        const auto enable = qScopeGuard([&] {
            setControlsEnabled(true);
            if (!loaded)
                RadioGroup1->setItemIndex(-1);
        });
        korvalen::data::TableDataset& table = m_dm->ADOTable1;
        if (m_pending.table) {
            table.close();
            table.setTableName(*std::exchange(m_pending.table, std::nullopt));
        }
        // The settings may change while the records are read (the settings window stays
        // live): this load reads the column it started with.
        const QString filter = settings().Filtr();
        if (ContentFilter.kind != Filter::Kind::None)
            ContentFilter.column = settings().Def();
        const QStringList columns{filter};
        if (table.columns() != columns) {
            table.close();
            table.setColumns(columns);
        }
        table.setFilter(ContentFilter);
        table.setFiltered(true);
        SayingWhenBusy(
            QStringLiteral("Список фильтр-значений не загружен: другой сеанс сейчас сохраняет "
                           "файл в запись таблицы «%1», и она заблокирована до конца его "
                           "загрузки. Когда загрузка закончится, выберите вариант «Фильтр по "
                           "содержимому» — список загрузится снова")
                .arg(table.tableName()),
            [&] {
                // The entries read so far are shown whenever events are processed, and
                // those read before a failure stay listed.
                const auto show = qScopeGuard([this] { m_values->publish(); });
                korvalen::EventPump pump;
                table.open();
                table.first();
                while (!table.eof()) {
                    // A null filter value names no record a command could act on.
                    const QVariant value = table.fieldValue(filter);
                    if (!value.isNull())
                        m_values->append(korvalen::data::valueText(value));
                    if (pump.pump())
                        m_values->publish();
                    table.next();
                }
            });
        table.setFilter(Filter::none());
        table.setFiltered(false);
        loaded = true;
        m_listLoaded = true;
        // The option shown is the one the list was loaded with, also after a load that
        // failed or one no option started (the settings applied at a first start).
        RadioGroup1->setItemIndex(ContentFilterOption(ContentFilter));
        for (QToolButton* button : {ToolButton1, ToolButton2})
            button->defaultAction()->setEnabled(true);
    }
    StatusBar1->setPanelText(2, QStringLiteral("Записей: ") + QString::number(m_values->count()));
    StatusBar1->setPanelText(0, QStringLiteral("Загрузка данных завершена..."));
    // No entry is current after a load (the combo box made the first one current as
    // it was added), except the one FilterValue holds: the value the next command
    // acts on stays visible.
    ComboBox1->setCurrentIndex(FilterValue.isEmpty() ? -1 : m_values->find(FilterValue));
}

void TForm1::RadioGroup1Click()
{
    switch (RadioGroup1->itemIndex()) {
    case 0:
        ContentFilter = Filter::none();
        break;
    case 1:
        ContentFilter = Filter::isNotNull(settings().Def());
        break;
    case 2:
        ContentFilter = Filter::isNull(settings().Def());
        break;
    default:
        return;
    }
    Reloadcombobox();
}

void TForm1::ComboBox1Change()
{
    if (afterTipRead([this] { ComboBox1Change(); }))
        return;
    const int index = ComboBox1->currentIndex();
    const QString picked = index >= 0 ? ComboBox1->itemText(index) : QString();
    // Picked again, a value whose record could not be read is read anew.
    if (std::exchange(FilterValue, picked) != picked || picked.isEmpty() || m_tipUnread)
        showStoredFile();
}

void TForm1::showStoredFile()
{
    // The list load and a transfer have the connection's statements in hand; the reload
    // that follows either shows the tip.
    if (m_activity != Activity::Idle)
        return;
    m_tipUnread = false;
    QString text;
    {
        const auto reading = doing(Activity::ReadingTip);
        text = storedFileText();
    }
    ComboBox1->setToolTip(text);
    if (!m_pending.commands.isEmpty()) {
        korvalen::ClearCancelRequest(); // it was meant for the read
        QMetaObject::invokeMethod(this, &TForm1::runAfterTipRead, Qt::QueuedConnection);
    }
}

bool TForm1::afterTipRead(std::function<void()> command)
{
    if (m_activity != Activity::ReadingTip)
        return false;
    // The stop a transfer's cancel gives its running statement; the read then ends as a
    // failed one, and its tip says so.
    korvalen::RequestCancel();
    m_pending.commands.push_back(std::move(command));
    return true;
}

void TForm1::runAfterTipRead()
{
    // In the order given; one that meets a read of its own again waits for that one.
    for (const std::function<void()>& command : std::exchange(m_pending.commands, {}))
        guard(command);
}

QString TForm1::storedFileText()
{
    if (FilterValue.isEmpty() || !m_listLoaded)
        return {};
    try {
        korvalen::data::Backend& b = m_dm->ADOConnection1.backend();
        b.setReadsStoppable(true);
        const auto stoppable = qScopeGuard([&b] { b.setReadsStoppable(false); });
        const korvalen::data::TableInfo info = b.tableInfo(m_dm->ADOTable1.tableName());
        std::optional<korvalen::StoredRecord> stored;
        // The first matching record is the one the commands act on.
        const korvalen::Settings& s = settings();
        korvalen::ForEachStoredRecord(b, info, {s.Filtr(), s.Def(), s.Fields()},
                                      Filter::equals(s.Filtr(), FilterValue),
                                      [&](const korvalen::StoredRecord& r) {
                                          if (!stored)
                                              stored = r;
                                      });
        // A stop can also end the rows early, as if there were no more.
        korvalen::ThrowIfCancelRequested();
        if (!stored || !stored->hasName())
            return QStringLiteral("Нет файла");
        QString size;
        if (!stored->size.isNull())
            size = QString::number(stored->size.toLongLong()) + QStringLiteral(" байт");
        else if (b.storedLengthSql(b.quoteIdentifier(s.Fields())).isEmpty())
            size = QStringLiteral("неизвестен");
        else
            size = QStringLiteral("0 байт"); // an empty file is stored as null
        return QStringLiteral("Файл: %1\nРазмер: %2\nСжат (zlib): %3")
            .arg(korvalen::ExtractBareName(stored->nameText()), size,
                 stored->form() == QLatin1String("zlib") ? QStringLiteral("да")
                                                         : QStringLiteral("нет"));
    } catch (const korvalen::RecordBusy& e) {
        m_tipUnread = true;
        return QStringLiteral("Сведения о файле не прочитаны: другой сеанс сейчас сохраняет файл в "
                              "эту запись. Выберите значение снова, когда загрузка закончится\n") +
               e.message();
    } catch (const korvalen::Error& e) {
        m_tipUnread = true;
        return QStringLiteral("Сведения о файле не прочитаны: ") + e.message();
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == ComboBox1->lineEdit() && e->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(e);
        m_deletion = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete ||
                     key->matches(QKeySequence::Cut) ||
                     key->matches(QKeySequence::DeleteStartOfWord) ||
                     key->matches(QKeySequence::DeleteEndOfWord) ||
                     key->matches(QKeySequence::DeleteEndOfLine) ||
                     key->matches(QKeySequence::DeleteCompleteLine);
    }
    return QWidget::eventFilter(watched, e);
}

void TForm1::dragEnterEvent(QDragEnterEvent* e)
{
    // Whatever holds files is taken; what cannot be uploaded is refused with a reason.
    if (e->mimeData()->hasUrls())
        e->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* e)
{
    const QList<QUrl> urls = e->mimeData()->urls();
    e->acceptProposedAction();
    // The drag's source waits until the drop returns: the questions and the upload come
    // after it.
    QMetaObject::invokeMethod(
        this, [this, urls] { guard([&] { uploadDropped(urls); }); }, Qt::QueuedConnection);
}

void TForm1::uploadDropped(const QList<QUrl>& urls)
{
    if (afterTipRead([this, urls] { uploadDropped(urls); }))
        return;
    const auto refuse = [](const QString& text) {
        MessageBox::show(text, QStringLiteral("Ошибка"));
    };
    if (refusedWhileTransferring())
        return;
    if (!ToolButton1->defaultAction()->isEnabled() || !ToolBar1->isEnabled()) {
        refuse(QStringLiteral("Список фильтр-значений не загружен; файл не загружен"));
        return;
    }
    if (urls.size() != 1) {
        refuse(QStringLiteral("Перетащите один файл: за раз загружается только один файл"));
        return;
    }
    const QUrl& url = urls.first();
    if (!url.isLocalFile()) {
        refuse(QStringLiteral("«%1» — не файл этого компьютера; файл не загружен")
                   .arg(url.toDisplayString()));
        return;
    }
    const QString path = url.toLocalFile();
    if (QFileInfo(path).isDir()) {
        refuse(QStringLiteral("«%1» — папка; загрузить можно только файл").arg(path));
        return;
    }
    if (FilterValue.isEmpty()) {
        refuse(QStringLiteral("Не выбрано фильтр-значение"));
        return;
    }
    if (!MessageBox::ask(QStringLiteral("Загрузить файл «%1» к фильтр-значению «%2»?")
                             .arg(QDir::toNativeSeparators(path), FilterValue),
                         QStringLiteral("Подтверждение")))
        return;
    DroppedFile dropped(path);
    transferCommand(true, &dropped);
}

void TForm1::comboTextEdited(const QString& text)
{
    // Typing completes the text to the first entry it begins (regardless of case),
    // which becomes current, with the completed part selected so that the next key
    // replaces it. Text that begins no entry, or a deletion, leaves no entry current.
    QLineEdit* edit = ComboBox1->lineEdit();
    const int match = m_deletion || text.isEmpty() ? -1 : m_values->findPrefix(text);
    m_deletion = false;
    if (match >= 0) {
        const QString entry = m_values->text(match).toString();
        ComboBox1->setCurrentIndex(match);
        ComboBox1->setEditText(entry);
        edit->setSelection(int(text.size()), int(entry.size() - text.size()));
    } else if (ComboBox1->currentIndex() >= 0) {
        const int cursor = edit->cursorPosition();
        ComboBox1->setCurrentIndex(-1); // clears the text, which the user keeps
        edit->setText(text);
        edit->setCursorPosition(cursor);
    }
    ComboBox1Change();
}

void TForm1::transferCommand(bool upload, FileDialog* source)
{
    if (refusedWhileTransferring())
        return;
    if (FilterValue.isEmpty()) {
        MessageBox::show(QStringLiteral("Не выбрано фильтр-значение"), QStringLiteral("Ошибка"));
        Reloadcombobox();
        return;
    }
    const QString value = FilterValue; // the value the transfer acts on, as it starts
    const TransferEnd end = transfer(upload, value, source);
    const bool failed = end == TransferEnd::Failed;
    // An error ends the command before the reload, unless one was asked for meanwhile.
    if (!failed || m_pending.reload) {
        // A download's note that the content was written unchanged stays in sight.
        // So do the notes that the transfer was cancelled or failed, and such a note of an
        // earlier transfer that is still shown (this one stopped before its first step).
        const QString shown = StatusBar1->panelText(0);
        const bool keep = failed || end == TransferEnd::Cancelled ||
                          end == TransferEnd::WrittenAsStored ||
                          (!m_transferNote.isEmpty() && shown == m_transferNote);
        guard([this] { Reloadcombobox(); });
        m_transferNote.clear();
        if (keep) {
            StatusBar1->setPanelText(0, shown);
            m_transferNote = shown;
        }
    } else {
        showStoredFile(); // the value may have been picked while the transfer ran
    }
    // Exit and the close box wait for the transfer: its transaction has ended by now.
    leaveAsAsked();
}

TForm1::TransferEnd TForm1::transfer(bool upload, const QString& value, FileDialog* source)
{
    // The window stays live during the transfer; the commands that would start another
    // one on the same table and staging folder wait for its end.
    const auto transferring = doing(Activity::Transferring);
    // A cancel left over from an earlier transfer must not stop this one.
    korvalen::ClearCancelRequest();
    const auto setTransferring = [this](bool on) {
        for (QToolButton* button : {ToolButton1, ToolButton2, ToolButton8})
            button->defaultAction()->setEnabled(!on);
        ToolButton9->defaultAction()->setEnabled(on);
    };
    setTransferring(true);
    // Once an upload commits, a cancel could no longer undo it: the button closes
    // first, and a cancel asked for before that is still honoured.
    m_dm->ADOTable1.setBeforeCommit([this] {
        ToolButton9->defaultAction()->setEnabled(false);
        korvalen::ThrowIfCancelRequested();
    });
    const auto done = qScopeGuard([this, setTransferring] {
        m_dm->ADOTable1.setBeforeCommit({});
        setTransferring(false);
        korvalen::ClearCancelRequest();
    });
    const korvalen::Settings& s = settings();
    korvalen::TransferOutcome outcome = korvalen::TransferOutcome::Done;
    try {
        if (upload)
            SayingWhenBusy(
                QStringLiteral("Файл не загружен: запись «%1» сейчас занята другим сеансом — "
                               "он сохраняет в неё файл или выгружает его из неё. Повторите "
                               "загрузку, когда он закончит")
                    .arg(value),
                [&] {
                    outcome = korvalen::ExportFile(
                        value, s.Filtr(), s.Def(), s.Fields(), m_dm->ADOTable1, *StatusBar1,
                        source ? *source : m_dm->OpenDialog1, ProgressBar1, s.FlagCompress);
                });
        else
            SayingWhenBusy(QStringLiteral("Файл не выгружен: другой сеанс сейчас сохраняет файл в "
                                          "запись «%1», и она заблокирована до конца его загрузки. "
                                          "Повторите выгрузку, когда загрузка закончится")
                               .arg(value),
                           [&] {
                               outcome = korvalen::ImportFile(value, s.Filtr(), s.Def(), s.Fields(),
                                                              m_dm->ADOTable1, *StatusBar1,
                                                              m_dm->SaveDialog1, ProgressBar1);
                           });
    } catch (const korvalen::Cancelled&) {
        // The user asked for it: no error to show. Everything the transfer touched is as
        // it was; the list is reloaded as after any finished command.
        ProgressBar1->setPosition(0);
        StatusBar1->setPanelText(0, TransferCancelledText());
        return TransferEnd::Cancelled;
    } catch (...) {
        // The bar shows no progress of a transfer that ended, and panel 0 no step of it.
        ProgressBar1->setPosition(0);
        StatusBar1->setPanelText(0, TransferFailedText(upload));
        korvalen::ShowCurrentException();
        return TransferEnd::Failed;
    }
    switch (outcome) {
    case korvalen::TransferOutcome::DoneAsStored:
    case korvalen::TransferOutcome::DamagedAsStored:
        return TransferEnd::WrittenAsStored;
    case korvalen::TransferOutcome::Done:
    case korvalen::TransferOutcome::NotChosen:
    case korvalen::TransferOutcome::NoRecord:
    case korvalen::TransferOutcome::NoFile:
        break;
    }
    return TransferEnd::Done;
}

void TForm1::leaveAsAsked()
{
    switch (std::exchange(m_pending.leave, Leave::Stay)) {
    case Leave::Stay:
        break;
    case Leave::Close:
        close();
        break;
    case Leave::Quit:
        QCoreApplication::quit();
        break;
    }
}

bool TForm1::refusedWhileTransferring()
{
    if (!transferring())
        return false;
    MessageBox::show(QStringLiteral("Идёт передача файла; дождитесь её завершения"),
                     QStringLiteral("Предупреждение"));
    return true;
}

void TForm1::closeEvent(QCloseEvent* e)
{
    if (transferring()) {
        m_pending.leave = std::max(m_pending.leave, Leave::Close);
        e->ignore();
        return;
    }
    if (afterTipRead([this] { close(); })) {
        e->ignore();
        return;
    }
    QWidget::closeEvent(e);
}

void TForm1::ToolButton1Click()
{
    if (afterTipRead([this] { ToolButton1Click(); }))
        return;
    transferCommand(true);
}

void TForm1::ToolButton2Click()
{
    if (afterTipRead([this] { ToolButton2Click(); }))
        return;
    transferCommand(false);
}

void TForm1::ToolButton9Click()
{
    // Only a flag: the running transfer sees it at its next chunk and unwinds.
    if (transferring())
        korvalen::RequestCancel();
}

void TForm1::ToolButton8Click()
{
    if (afterTipRead([this] { ToolButton8Click(); }))
        return;
    if (refusedWhileTransferring())
        return;
    TSettings& settings = *m_settings;
    // A connection that failed (at start, or since) is made anew from Settings.udl, so a
    // corrected file takes effect here without a restart.
    if (!m_dm->ADOConnection1.connected()) {
        RequireConnectionFile();
        m_dm->ADOConnection1.setConnected(false);
    }
    settings.AllTables();
    if (settings.LoadSettings())
        settings.MarkStoredChoices();
    settings.exec();
}

void TForm1::ToolButton6Click()
{
    MessageBox::show(
        QStringLiteral("Размещение файлов в BLOB поле БД MSSQL Server\rАвтор: Дравелин\r\r") +
            korvalen::FilesFolderText(korvalen::CurrentFilesFolder()),
        QStringLiteral("О программе"));
}

void TForm1::ToolButton4Click()
{
    if (afterTipRead([this] { ToolButton4Click(); }))
        return;
    if (transferring()) {
        m_pending.leave = Leave::Quit;
        return;
    }
    QCoreApplication::quit();
}
