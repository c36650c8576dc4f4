#pragma once

#include "app/FileDialogs.h"
#include "data/Connection.h"
#include "data/TableDataset.h"
#include "settings/SettingsFile.h"

#include <QIcon>
#include <QList>

// The data module: created once after the main window and alive for the whole run.
// It owns the settings, the connection, the working table, the two file dialogs and the
// toolbar's images.
class TDM
{
public:
    TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // Read from Settings.ini at activation and changed by the settings window.
    korvalen::Settings settings;
    korvalen::data::Connection ADOConnection1;
    // The working table; its name is set at run time to the Table setting.
    korvalen::data::TableDataset ADOTable1{ADOConnection1};
    TFileDialog OpenDialog1;
    TFileDialog SaveDialog1;
    // Toolbar images 0..4: exit, upload, download, about, settings.
    QList<QIcon> ImageList1;
};
