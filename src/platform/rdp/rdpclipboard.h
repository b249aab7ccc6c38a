#pragma once
// The clipboard shared with the remote desktop (FreeRDP's clipboard channel): Unicode text, HTML
// and images, both ways. Lives on the main thread with the local clipboard; the channel's
// callbacks come on FreeRDP's threads and only hand work over. Large items are encoded and
// decoded away from the main thread, so the window never waits on them.
#include <QObject>
#include <QPointer>

#include <memory>

struct _cliprdr_client_context;
class QMimeData;

namespace qm::rdp {

class RdpClipboard : public QObject {
    Q_OBJECT
public:
    explicit RdpClipboard(QObject* parent = nullptr);
    ~RdpClipboard() override;

    // Channel thread: the channel came up or went away.
    void Attach(_cliprdr_client_context* context);
    void Detach();

    struct Shared;  // what the channel's callbacks and the workers share with us

signals:
    // The remote clipboard's content has been placed on the local clipboard (for the tests).
    void RemoteContentPlaced();

private:
    void AnnounceLocal();
    void PlaceRemote(QMimeData* data);
    void Answer(uint32_t formatId);

    std::shared_ptr<Shared> shared_;
    QPointer<QMimeData> placed_;  // what we put on the local clipboard last
};

}  // namespace qm::rdp
