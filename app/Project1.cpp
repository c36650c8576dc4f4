/*
 * Prepares the application object, routes the program's message boxes to QMessageBox, and builds
 * and destroys the program's main objects. InitializeApplication() needs a living QApplication and
 * calls the two Install functions itself. Project1 creates the form first, because the settings
 * window gets a callback into it, and attaches the other two to the form once both exist.
 */
#include "app/Project1.h"

#include "app/U_Dm.h"
#include "app/Unit1.h"
#include "common/MessageBox.h"
#include "common/Paths.h"
#include "settings/U_Settings.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#ifndef KORVALEN_VERSION
// Used when the build defines no version; a definition must be a string literal, as QStringLiteral
// requires.
#define KORVALEN_VERSION "2.0.0.0"
#endif

namespace korvalen {

void InitializeApplication(QApplication& app)
{
    QApplication::setApplicationName(QStringLiteral("Korvalen"));
    QApplication::setApplicationVersion(QStringLiteral(KORVALEN_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("korvalen"));
    // Where Settings.ini, Settings.udl and temp are: next to the executable, or the user's
    // folder for an installed one.
    UseFilesFolder(ChooseFilesFolder(QCoreApplication::applicationDirPath()));
    QIcon icon;
    icon.addFile(QStringLiteral(":/korvalen/icon16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/korvalen/icon32.png"), QSize(32, 32));
    QApplication::setWindowIcon(icon);
    InstallRussianTranslation(app);
    InstallMessageBoxPresenter();
}

bool InstallRussianTranslation(QApplication& app)
{
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // Otherwise the unused translator would stay a child of app until exit.
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

namespace {
// The window a message box belongs to: the modal one that is up, else the active one.
QWidget* MessageOwner()
{
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    return QApplication::activeWindow();
}
} // namespace

void InstallMessageBoxPresenter()
{
    MessageBox::setPresenter([](const MessageBox::Message& message) {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        switch (message.icon) {
        case MessageBox::Icon::None:
            break;
        case MessageBox::Icon::Error:
            icon = QMessageBox::Critical;
            break;
        case MessageBox::Icon::Warning:
            icon = QMessageBox::Warning;
            break;
        case MessageBox::Icon::Information:
            icon = QMessageBox::Information;
            break;
        }
        QString text = message.text;
        // The pair goes first: replacing single returns first would turn "a\r\nb" into "a\n\nb",
        // with an empty line between.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
            .replace(QLatin1Char('\r'), QLatin1Char('\n'));
        QMessageBox box(icon, message.caption, text, QMessageBox::Ok, MessageOwner());
        // Without this, text that looks like HTML would be rendered as markup instead of shown as
        // written.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    });
    MessageBox::setAsker([](const MessageBox::Message& message) {
        QMessageBox box(QMessageBox::Question, message.caption, message.text,
                        QMessageBox::Yes | QMessageBox::No, MessageOwner());
        box.setTextFormat(Qt::PlainText);
        // Enter answers No unless the user moves to Yes, and only Yes returns true.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    });
}

} // namespace korvalen

Project1::Project1()
{
    m_form1 = std::make_unique<TForm1>();
    m_dm = std::make_unique<TDM>();
    // The callback holds a plain pointer to the form, so the form must outlive the settings
    // window.
    m_settings = std::make_unique<TSettings>(m_dm->ADOConnection1, m_dm->settings,
                                             [form = m_form1.get()] { form->settingsApplied(); });
    // Until this call the form has no data module and activateOnce() returns without starting its
    // sequence.
    m_form1->attach(*m_dm, *m_settings);
}

Project1::~Project1()
{
    // The settings window goes first, while the form its callback points to still exists.
    m_settings.reset();
    m_dm.reset();
    m_form1.reset();
}
