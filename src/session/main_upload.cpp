// Document upload: files dropped on the remote desktop go to the data server's uploadDoc, one
// call each, in the drop's order; the progress window and the launcher entry follow the bytes
// written until the last answer of a batch.
#include <QMetaObject>

#include "dataserver_link.h"
#include "main_u.h"
#include "platform/droptarget.h"
#include "platform/rdp/MsRdpClient.h"
#include "progress_u.h"

void Tmain::SetUpDocumentUpload()
{
    DropFileTarget1 = new qm::TDropFileTarget(this);
    DropFileTarget1->DragTypes = qm::DROPEFFECT_COPY;
    DropFileTarget1->OnDragOver = [this](Qt::KeyboardModifiers ShiftState, QPoint APoint, int& Effect) {
        DropFileTarget1DragOver(ShiftState, APoint, Effect);
    };
    DropFileTarget1->OnDrop = [this](Qt::KeyboardModifiers ShiftState, QPoint APoint, int& Effect) {
        DropFileTarget1Drop(ShiftState, APoint, Effect);
    };
    DropFileTarget1->setTarget(MsRdpClient);

    Taskbar = std::make_unique<qm::TTaskbar>();
    Taskbar->ProgressMaxValue = 100;

    HttpClient->OnDataOut = [this](qm::TRtcHttpClient* Sender) { HttpClientDataOut(Sender); };
    ClientModule->OnResponseDone = [this](qm::TRtcHttpClient* Sender) { ClientModuleResponseDone(Sender); };
}

void Tmain::DropFileTarget1DragOver(Qt::KeyboardModifiers, QPoint, int& Effect)
{
    // A move would let the source delete its file: refused.
    if (Effect == qm::DROPEFFECT_MOVE) Effect = qm::DROPEFFECT_NONE;
}

void Tmain::DropFileTarget1Drop(Qt::KeyboardModifiers, QPoint, int& Effect)
{
    const QStringList files = DropFileTarget1->Files;
    try {
        for (const QString& file : files) DoUpload(file);
    } catch (const qm::UploadOpenError&) {
        // An item that cannot be read ends the drop's handling: the ones before it are on their
        // way, the ones after it are not sent, and the source learns that the drop failed.
        Effect = qm::DROPEFFECT_NONE;
    }
}

void Tmain::DoUpload(const QString& DocName)
{
    // Steps 1 to 3: the addressing rule, the file opened for reading and the call posted (it
    // raises before posting when the file cannot be read).
    const qint64 size = PostUploadDoc(DocName);

    if (!progressFrm) {
        progressFrm = new TprogressFrm(this);
        progressFrm->show();
        // Flush right, 50 pixels above the bottom of the client area; placed only here.
        progressFrm->move(width() - progressFrm->width(),
                          height() - progressFrm->height() - ProgressWindowBottomGap);
    }
    progressFrm->raise();
    fUploadSize += size;
    if (progressFrm->isHidden()) progressFrm->show();
    progressFrm->Image1->Start();
    Taskbar->SetProgressState(qm::TaskbarProgressState::Normal);
    Taskbar->SetProgressValue(0);
}

void Tmain::HttpClientDataOut(qm::TRtcHttpClient* Sender)
{
    // On the worker thread: only the count is taken here; the step runs on the main thread, in
    // the order of the notifications.
    const qint64 written = Sender->DataOut();
    QMetaObject::invokeMethod(
        this, [this, written] { UploadProgressStep(written); }, Qt::QueuedConnection);
}

void Tmain::UploadProgressStep(qint64 bytesWritten)
{
    const auto bytes = static_cast<uint32_t>(bytesWritten);
    if (fUploadSize == 0 || bytes == 0) return;
    fUploaded += 100.0 / (double(fUploadSize) / double(bytes));
    const int position = static_cast<int>(fUploaded);  // truncated toward zero
    if (progressFrm) progressFrm->SetPosition(position);
    Taskbar->SetProgressValue(position);
}

void Tmain::ClientModuleResponseDone(qm::TRtcHttpClient* Sender)
{
    if (!progressFrm || Sender->RequestCount() != 1) return;
    progressFrm->HideDelayed();
    fUploadSize = 0;
    fUploaded = 0;
    Taskbar->SetProgressState(qm::TaskbarProgressState::None);
    Taskbar->SetProgressValue(0);
}
