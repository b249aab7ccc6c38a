#pragma once
// The info dialog: a small modal notice with an information symbol, an "Ok" button and a
// "Dont show again" box whose state goes back to the caller, who decides what to remember.
#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class TSvgImage;

class TInfoDlg : public QDialog {
    Q_OBJECT
public:
    explicit TInfoDlg(QWidget* AOwner);

    TSvgImage* SVGIconImage1;
    QLabel* Label1;
    QCheckBox* CheckBox1;
    QPushButton* Button1;
};

// Shows `Text` in a fresh dialog, modally and centred over `AOwner`; returns whether "Dont show
// again" was ticked when the dialog closed, however it was closed.
bool ShowInfoDialog(const QString& Text, QWidget* AOwner);
