#pragma once

#include <QProgressBar>

// The main window's progress bar. The transfer routines drive it by property name:
// "Min", "Max" and "Position", the integer properties the progress target exposes.
class ProgressBar : public QProgressBar
{
    Q_OBJECT
    Q_PROPERTY(int Min READ minimum WRITE setMinimum)
    Q_PROPERTY(int Max READ maximum WRITE setMaximum)
    Q_PROPERTY(int Position READ value WRITE setPosition)

public:
    explicit ProgressBar(QWidget* parent = nullptr);

    // Like setValue, but a value outside the range is clamped instead of ignored.
    void setPosition(int position);
};
