// The web view module: Qt WebEngine behind three plain functions, so that only a process that
// opens the embedded browser ever loads the engine.
#include "webview_module.h"

#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

// Holds the profile and the view; the view (and its page) goes before the profile.
class WebBrowserHost : public QWidget {
public:
    WebBrowserHost(QWidget* parent, qm_webview_trust_fn trust) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new QWebEngineView(this);
        layout->addWidget(view);
        profile = new QWebEngineProfile(this);  // no storage name: off the record
        auto* page = new QWebEnginePage(profile, view);
        QObject::connect(page, &QWebEnginePage::certificateError, page,
                         [trust](const QWebEngineCertificateError& error) {
                             QWebEngineCertificateError e = error;
                             if (trust && trust(e.certificateChain(), e.url().host()))
                                 e.acceptCertificate();
                             else
                                 e.rejectCertificate();
                         });
        view->setPage(page);
    }
    ~WebBrowserHost() override
    {
        delete view;
        view = nullptr;
    }
    QWebEngineView* view = nullptr;
    QWebEngineProfile* profile = nullptr;
};

}  // namespace

extern "C" {

Q_DECL_EXPORT QWidget* qm_webview_create(QWidget* parent, qm_webview_trust_fn trust)
{
    return new WebBrowserHost(parent, trust);
}

Q_DECL_EXPORT void qm_webview_navigate(QWidget* host, const QUrl& url)
{
    static_cast<WebBrowserHost*>(host)->view->setUrl(url);
}

Q_DECL_EXPORT void qm_webview_run_script(QWidget* host, const QString& script)
{
    static_cast<WebBrowserHost*>(host)->view->page()->runJavaScript(script);
}
}
