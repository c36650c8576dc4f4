/*
 * Routes messages and questions to whichever presenter and asker are installed, and falls back to
 * a warning in the log when there is none. Both paths capitalise the text first, so the installed
 * functions receive it ready to show.
 */
#include "common/MessageBox.h"

#include <QtDebug>
#include <utility>

namespace korvalen {

namespace {
MessageBox::Presenter& presenter()
{
    // Local to the function, so that it is constructed by its first use, whatever the order of
    // static initialisation.
    static MessageBox::Presenter current;
    return current;
}

MessageBox::Asker& asker()
{
    static MessageBox::Asker current;
    return current;
}
} // namespace

QString MessageText(const QString& text)
{
    // The empty test comes first because front() needs a character.
    if (text.isEmpty() || !text.front().isLower())
        return text;
    QString shown = text;
    shown.front() = shown.front().toUpper();
    return shown;
}

void MessageBox::show(const QString& text, const QString& caption, Icon icon)
{
    const Message message{MessageText(text), caption, icon};
    if (presenter())
        presenter()(message);
    else
        qWarning().noquote() << caption + QStringLiteral(": ") + message.text;
}

MessageBox::Presenter MessageBox::setPresenter(Presenter p)
{
    return std::exchange(presenter(), std::move(p));
}

bool MessageBox::ask(const QString& text, const QString& caption)
{
    const Message message{MessageText(text), caption, Icon::None};
    if (asker())
        return asker()(message);
    qWarning().noquote() << caption + QStringLiteral(": ") + message.text;
    return false;
}

MessageBox::Asker MessageBox::setAsker(Asker a)
{
    return std::exchange(asker(), std::move(a));
}

} // namespace korvalen
