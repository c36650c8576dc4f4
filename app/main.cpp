#include "app/ProgressBar.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

// Placeholder entry until the main window exists: shows that the build works.
int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvalen"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Korvalen"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Korvalen 2.0.0.0"), &window));
    layout->addWidget(new ProgressBar(&window));
    window.show();
    return app.exec();
}
