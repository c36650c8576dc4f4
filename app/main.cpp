/*
 * Sets up the application before Project1 exists, then shows its window and runs the event loop.
 */
#include "app/Project1.h"
#include "app/Unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    korvalen::InitializeApplication(app);
    Project1 project;
    project.Form1().show();
    project.Form1().activateWindow();
    return app.exec();
}
