#pragma once

#include <functional>
#include <QString>

namespace korvalen {

// A message as the user reads it: it begins with a capital letter. Messages are built from
// parts that also follow a colon inside longer ones ("…: не удалось подключиться: …"), so a
// part is written in lower case and the whole is capitalised where it is shown: here for the
// boxes, and by korvalen-cli for what it prints.
QString MessageText(const QString& text);

// Every message box of the program goes through here. The GUI installs a presenter
// that shows a real QMessageBox; tests install one that records what was shown.
// The boxes have a single OK button, except the questions of ask(), which have Yes and No.
// Both show their text as MessageText gives it.
class MessageBox
{
public:
    enum class Icon
    {
        None,
        Error,
        Warning,
        Information
    };

    struct Message
    {
        QString text;
        QString caption;
        Icon icon = Icon::None;
    };

    using Presenter = std::function<void(const Message&)>;
    // Answers a question: true for Yes.
    using Asker = std::function<bool(const Message&)>;

    static void show(const QString& text, const QString& caption, Icon icon = Icon::None);

    // Installs the presenter and returns the previous one. An empty presenter
    // restores the default, which writes the message to stderr.
    static Presenter setPresenter(Presenter presenter);

    // A question with Yes and No buttons and the question icon; true when the user
    // answered Yes. Without an asker installed the answer is No.
    static bool ask(const QString& text, const QString& caption);
    static Asker setAsker(Asker asker);
};

} // namespace korvalen
