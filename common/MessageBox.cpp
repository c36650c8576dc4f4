#include "common/MessageBox.h"

#include <QtDebug>

#include <utility>

namespace korvalen {

namespace {
MessageBox::Presenter& presenter()
{
    static MessageBox::Presenter current;
    return current;
}
} // namespace

void MessageBox::show(const QString& text, const QString& caption, Icon icon)
{
    const Message message{text, caption, icon};
    if (presenter())
        presenter()(message);
    else
        qWarning().noquote() << caption + QStringLiteral(": ") + text;
}

MessageBox::Presenter MessageBox::setPresenter(Presenter p)
{
    return std::exchange(presenter(), std::move(p));
}

} // namespace korvalen
