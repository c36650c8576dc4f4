#pragma once

#include <memory>

class QApplication;
class TDM;
class TForm1;
class TSettings;

namespace korvalen {

// Application-wide set-up done once before the windows exist: the title
// ("Korvalen"), version, icon, the folder of the program's files (ChooseFilesFolder),
// Qt's Russian translation for the standard dialogs and the message-box presenter that
// shows real QMessageBoxes.
void InitializeApplication(QApplication& app);

// Installs Qt's own Russian translation (qtbase_ru); false when it is not installed.
bool InstallRussianTranslation(QApplication& app);

// Shows every korvalen::MessageBox as a QMessageBox owned by the active window.
void InstallMessageBoxPresenter();

} // namespace korvalen

// The program's windows, created in the order they depend on each other: the main
// window, then the data module, then the hidden settings window. They live until
// the object is destroyed, in the reverse order.
class Project1
{
public:
    Project1();
    ~Project1();
    Project1(const Project1&) = delete;
    Project1& operator=(const Project1&) = delete;

    TForm1& Form1() const { return *m_form1; }
    TDM& DM() const { return *m_dm; }
    TSettings& Settings() const { return *m_settings; }

private:
    std::unique_ptr<TForm1> m_form1;
    std::unique_ptr<TDM> m_dm;
    std::unique_ptr<TSettings> m_settings;
};
