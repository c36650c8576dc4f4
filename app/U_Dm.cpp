/*
 * Sets up the data module's dialogs and toolbar images.
 */
#include "app/U_Dm.h"

namespace {
const QString AllFiles = QStringLiteral("Все файлы|*.*");
}

TDM::TDM()
    : OpenDialog1(TFileDialog::Kind::Open, AllFiles), SaveDialog1(TFileDialog::Kind::Save, AllFiles)
{
    // TForm1::attach() picks images by position, so order matters.
    for (const char* name : {"exit", "upload", "download", "about", "settings"})
        ImageList1 << QIcon(QStringLiteral(":/korvalen/toolbar/%1.png").arg(QLatin1String(name)));
}
