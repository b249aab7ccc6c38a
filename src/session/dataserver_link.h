#pragma once
// The session window's use of the data server link, apart from the window so it can be used and
// tested on its own: the components' settings, the addressing rule, the two calls and the texts
// of the result messages.
#include "net/rtcclient.h"

#include <QString>

#include <stdexcept>

namespace qm {

// The data server's TCP port, held as text like the connection's setting.
inline constexpr const char* kDataServerPort = "96";

// Gives the three components the settings the link relies on: one plain-HTTP connection that
// connects and reconnects by itself, the module on "/cloudapi" with automatic sessions, fast
// compression, encryption with key size 8 and `secureKey`, and 2 reposts. An error escaping a
// result handler is shown in an error box.
void SetUpDataServerComponents(TRtcHttpClient* httpClient, TRtcClientModule* clientModule,
                               const QString& secureKey);

// Before each call: a connection that is not up takes the desktop host's address and port 96;
// a connected one keeps the address it has.
void ApplyDataServerAddress(TRtcHttpClient* httpClient, const QString& serverIp);

// initUser(user_name, export_dir), synchronously. Returns the result value (exception, integer or
// another kind); throws RtcCallError when the call could not be completed.
RtcValue CallInitUser(TRtcHttpClient* httpClient, TRtcClientModule* clientModule, const QString& serverIp,
                      const QString& userName, const QString& exportDir);

// A document that cannot be read: raised before anything is posted.
class UploadOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Posts uploadDoc(file_name, user_name, file) for the file at `docPath` with `result` as its
// result handler; returns at once with the document's size in bytes. Throws UploadOpenError when
// the file cannot be read.
qint64 PostUploadDoc(TRtcHttpClient* httpClient, TRtcClientModule* clientModule, TRtcResult* result,
                     const QString& serverIp, const QString& docPath, const QString& userName);

// "Server-side exception:\r<text>" for an exception result; empty for any other result.
QString ServerExceptionMessage(const RtcValue& result);
// "SERVER CALL ABORTED ON: <function>\rResponse:<code> <status text>".
QString ServerCallAbortedMessage(const RtcCallData& data, int statusCode, const QString& statusText);

}  // namespace qm
