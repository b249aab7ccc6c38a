#include "desktopservices.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace qm {

namespace {

class QtDesktopServices final : public DesktopServices {
public:
    bool OpenUrl(const QUrl& url) override { return QDesktopServices::openUrl(url); }
    bool OpenFile(const QString& path) override
    {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }

    bool ExecuteSaveDialog(const SaveDialogRequest& request, QString* chosenPath, QWidget* parent) override
    {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.overwritePrompt);
        // Qt drops a leading dot itself.
        dialog.setDefaultSuffix(request.defaultExtension);
        dialog.selectFile(request.fileName);
        for (;;) {
            if (dialog.exec() != QDialog::Accepted) return false;
            const QStringList files = dialog.selectedFiles();
            if (files.isEmpty()) return false;
            const QString chosen = files.first();
            if (request.pathMustExist && !QFileInfo(QFileInfo(chosen).absolutePath()).isDir()) {
                QMessageBox::warning(
                    &dialog, dialog.windowTitle(),
                    QFileDialog::tr("The folder %1 does not exist.").arg(QFileInfo(chosen).absolutePath()));
                continue;
            }
            *chosenPath = chosen;
            return true;
        }
    }
};

DesktopServices*& Installed()
{
    static DesktopServices* installed = nullptr;
    return installed;
}

}  // namespace

DesktopServices& Desktop()
{
    static QtDesktopServices desktop;
    DesktopServices* installed = Installed();
    return installed ? *installed : desktop;
}

void SetDesktopServicesForTests(DesktopServices* services)
{
    Installed() = services;
}

}  // namespace qm
