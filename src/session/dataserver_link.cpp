#include "dataserver_link.h"

#include <QFile>
#include <QFileInfo>

namespace qm {

void SetUpDataServerComponents(TRtcHttpClient* httpClient, TRtcClientModule* clientModule,
                               const QString& secureKey)
{
    httpClient->MultiThreaded = true;
    httpClient->setServerPort(QString::fromLatin1(kDataServerPort));
    httpClient->ReconnectOn.ConnectError = true;
    httpClient->ReconnectOn.ConnectLost = true;
    httpClient->ReconnectOn.ConnectFail = true;
    httpClient->AutoConnect = true;

    clientModule->Client = httpClient;
    clientModule->ModuleFileName = QStringLiteral("/cloudapi");
    clientModule->AutoSyncEvents = true;
    clientModule->AutoSessions = true;
    clientModule->AutoRepost = 2;
    clientModule->Compression = RtcCompression::cFast;
    clientModule->EncryptionKey = 8;
    clientModule->SecureKey = secureKey;
    clientModule->HyperThreading = true;
}

void ApplyDataServerAddress(TRtcHttpClient* httpClient, const QString& serverIp)
{
    if (!httpClient->isConnected()) {
        httpClient->setServerAddr(serverIp);
        httpClient->setServerPort(QString::fromLatin1(kDataServerPort));
    }
}

RtcValue CallInitUser(TRtcHttpClient* httpClient, TRtcClientModule* clientModule, const QString& serverIp,
                      const QString& userName, const QString& exportDir)
{
    ApplyDataServerAddress(httpClient, serverIp);
    clientModule->Prepare(QStringLiteral("initUser"));
    clientModule->Param().setString(QStringLiteral("user_name"), userName);
    clientModule->Param().setString(QStringLiteral("export_dir"), exportDir);
    return clientModule->Execute();
}

qint64 PostUploadDoc(TRtcHttpClient* httpClient, TRtcClientModule* clientModule, TRtcResult* result,
                     const QString& serverIp, const QString& docPath, const QString& userName)
{
    ApplyDataServerAddress(httpClient, serverIp);
    // Read it all first: a folder, an unreadable or vanished file raises before anything is posted.
    QFile file(docPath);
    if (QFileInfo(docPath).isDir() || !file.open(QIODevice::ReadOnly)) {
        throw UploadOpenError("cannot open the document for reading");
    }
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) throw UploadOpenError("cannot read the document");
    file.close();
    const qint64 size = content.size();
    clientModule->Prepare(QStringLiteral("uploadDoc"));
    clientModule->Param().setString(QStringLiteral("file_name"), QFileInfo(docPath).fileName());
    clientModule->Param().setString(QStringLiteral("user_name"), userName);
    clientModule->Param().setByteStream(QStringLiteral("file"), content);
    content = QByteArray();  // the call holds the one copy
    clientModule->Call(result);
    return size;
}

QString ServerExceptionMessage(const RtcValue& result)
{
    if (result.isType() != RtcType::Exception) return {};
    return QStringLiteral("Server-side exception:\r") + result.asException();
}

QString ServerCallAbortedMessage(const RtcCallData& data, int statusCode, const QString& statusText)
{
    return QStringLiteral("SERVER CALL ABORTED ON: ") + data.FunctionName + QStringLiteral("\r") +
           QStringLiteral("Response:") + QString::number(statusCode) + QStringLiteral(" ") + statusText;
}

}  // namespace qm
