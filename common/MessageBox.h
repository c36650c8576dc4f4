#pragma once

#include <QString>

#include <functional>

namespace korvalen {

// Every message box of the program goes through here. The GUI installs a presenter
// that shows a real QMessageBox; tests install one that records what was shown.
// All of the program's boxes have a single OK button, so there is nothing to answer.
class MessageBox
{
public:
    enum class Icon { None, Error, Warning, Information };

    struct Message
    {
        QString text;
        QString caption;
        Icon icon = Icon::None;
    };

    using Presenter = std::function<void(const Message&)>;

    static void show(const QString& text, const QString& caption, Icon icon = Icon::None);

    // Installs the presenter and returns the previous one. An empty presenter
    // restores the default, which writes the message to stderr.
    static Presenter setPresenter(Presenter presenter);
};

} // namespace korvalen
